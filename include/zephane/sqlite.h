/* The package table helper over SQLite. */
#ifndef ZEPHANE_SQLITE_H
#define ZEPHANE_SQLITE_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
