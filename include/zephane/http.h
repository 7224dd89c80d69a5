/* Blocking HTTP transfers whose response body is collected in memory. */
#ifndef ZEPHANE_HTTP_H
#define ZEPHANE_HTTP_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
