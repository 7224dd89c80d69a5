/* The engine's configuration files (Pair and Filter records), version getters and log. */
#ifndef ZEPHANE_CONFIG_H
#define ZEPHANE_CONFIG_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
