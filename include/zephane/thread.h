/* A pool of POSIX worker threads with packed argument blocks and exit callbacks. */
#ifndef ZEPHANE_THREAD_H
#define ZEPHANE_THREAD_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
