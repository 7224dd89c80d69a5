/* The package table of a release or an installation. */
#ifndef ZEPHANE_STORE_H
#define ZEPHANE_STORE_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
