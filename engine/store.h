// The package table as the engine uses it; the functions are exported in zephane/store.h.
// Item lists are made with zp_queue_create(capacity) where the capacity is the manifest's
// "maxWaitDownload" (or what the caller chooses) and emptied with freeItems before
// zp_queue_destroy.
#pragma once

#include "zephane/store.h"
