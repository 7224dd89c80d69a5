/* DES in ECB mode with zero fill, keyed by the first eight bytes of a key string. */
#ifndef ZEPHANE_DES_H
#define ZEPHANE_DES_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
