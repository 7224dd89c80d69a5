/* The XML document helper with its process-wide selected node and attribute. */
#ifndef ZEPHANE_XML_H
#define ZEPHANE_XML_H

#include "zephane/export.h"

ZP_BEGIN_C

ZP_END_C

#endif
