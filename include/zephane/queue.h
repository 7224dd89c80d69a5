/* A bounded ring of item pointers with its own lock that never blocks. */
#ifndef ZEPHANE_QUEUE_H
#define ZEPHANE_QUEUE_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
