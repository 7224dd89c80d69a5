/* The whole public interface of libzephane.so: the zp_* runtime library and the update engine. */
#ifndef ZEPHANE_H
#define ZEPHANE_H

#include "zephane/strings.h"
#include "zephane/queue.h"
#include "zephane/thread.h"
#include "zephane/http.h"
#include "zephane/files.h"
#include "zephane/compress.h"
#include "zephane/sqlite.h"
#include "zephane/xml.h"
#include "zephane/des.h"
#include "zephane/md5.h"
#include "zephane/config.h"
#include "zephane/launch.h"
#include "zephane/maker.h"
#include "zephane/update.h"
#include "zephane/verify.h"

#endif
