/* gzip streams, single-file packages and the folder archive. */
#ifndef ZEPHANE_COMPRESS_H
#define ZEPHANE_COMPRESS_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
