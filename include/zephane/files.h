/* Whole-file input and output, path pieces, folder creation, removal and walks. */
#ifndef ZEPHANE_FILES_H
#define ZEPHANE_FILES_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
