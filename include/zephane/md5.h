/* MD5 digests as uppercase text, and local date-time templates. */
#ifndef ZEPHANE_MD5_H
#define ZEPHANE_MD5_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
