/* The update engine: manifest, planning, scheduling, download and unpack workers. */
#ifndef ZEPHANE_UPDATE_H
#define ZEPHANE_UPDATE_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
