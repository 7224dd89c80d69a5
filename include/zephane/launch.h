/* The launcher's launch configuration. */
#ifndef ZEPHANE_LAUNCH_H
#define ZEPHANE_LAUNCH_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
