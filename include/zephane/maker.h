/* The package maker that turns a folder into a release. */
#ifndef ZEPHANE_MAKER_H
#define ZEPHANE_MAKER_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
