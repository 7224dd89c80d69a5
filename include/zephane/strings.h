/* Heap blocks, strings, bounded formatting, URL coding and integer helpers. */
#ifndef ZEPHANE_STRINGS_H
#define ZEPHANE_STRINGS_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
