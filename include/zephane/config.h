/* The engine's configuration files, its version getters and its log.
 *
 * A configuration file is XML: a root element (any name) whose direct children named "Pair"
 * (attributes "key", "value") and "Filter" (attributes "step", "type", "kind", "value") are read
 * in document order; anything else is skipped. A missing attribute reads as "", and attribute
 * texts are cut to 1023 bytes. A missing or malformed file loads as an empty configuration.
 *
 * The engine keeps three configurations in process-wide slots: the launch configuration (see
 * launch.h), the update manifest and the package maker's configuration. openConfig hands out the
 * last two; a handle stays valid until the engine reloads or releases that slot, so a host edits
 * these files only while no update or make is running. */
#ifndef ZEPHANE_CONFIG_H
#define ZEPHANE_CONFIG_H

#include <stdio.h>

#include "zephane/export.h"
#include "zephane/xml.h"

ZP_BEGIN_C

/* openConfig's slot selectors. */
#define ZP_CONFIG_MAKE 1   /* the package maker's configuration */
#define ZP_CONFIG_UPDATE 2 /* the update manifest */

/* Filter codes; any other attribute text (also "" or another letter case) gives -1. */
#define ZP_STEP_PACKET 0   /* "packet" */
#define ZP_STEP_REQUIRE 1  /* "require" */
#define ZP_STEP_COMPRESS 2 /* "compress" */
#define ZP_STEP_EXTRACT 3  /* "extract" */
#define ZP_FILTER_INCLUDE 0 /* "include" */
#define ZP_FILTER_EXCLUDE 1 /* "exclude" */
#define ZP_KIND_SUFFIX 1   /* "suffix" */
#define ZP_KIND_PATH 2     /* "path" */

/* The number of Pairs, and of Filters, a configuration is guaranteed to keep; later ones are
 * dropped. */
#define ZP_CONFIG_CAPACITY 64

/* The default text of the cipher key of release databases, used where a configuration names
 * none with a "cipherKey" Pair. */
#define ZP_DEFAULT_CIPHER_KEY "718305573"

typedef struct zp_pair {
  zp_xml_node element; /* the Pair element in the document */
  char* key;           /* owned copy of "key" */
  char* value;         /* owned copy of "value" */
} zp_pair;

typedef struct zp_filter {
  zp_xml_node element; /* the Filter element in the document */
  int32_t step;        /* ZP_STEP_* or -1 */
  int32_t type;        /* ZP_FILTER_* or -1 */
  int32_t kind;        /* ZP_KIND_* or -1 */
  char* value;         /* owned copy of "value": a suffix such as ".dll" or a path fragment */
} zp_filter;

/* One loaded configuration file; the engine owns it. pairs and filters are zp_queue lists of
 * zp_pair and zp_filter records in document order (NULL when closed). */
typedef struct zp_config {
  zp_xml_document* document;
  struct zp_queue* pairs;
  struct zp_queue* filters;
} zp_config;

/* type ZP_CONFIG_MAKE or ZP_CONFIG_UPDATE: loads path into that slot (replacing what it held)
 * and returns the slot; any other type loads nothing and returns NULL. */
ZP_API zp_config* openConfig(const char* path, int type);
/* Sets the value of the first Pair keyed exactly key, in the record and in the document (an
 * element without a "value" attribute keeps its document unchanged). No such Pair, a NULL
 * config or one without pairs: nothing happens. */
ZP_API void configSetPairValue(zp_config* config, const char* key, const char* value);
/* Writes the document to path (tab-indented, with an XML 1.0 declaration unless it has one).
 * Failures are not reported; a NULL config or one without a document writes nothing. */
ZP_API void saveConfig(zp_config* config, const char* path);
/* Releases the records, lists and document; the slot is then empty. NULL is ignored. */
ZP_API void closeConfig(zp_config* config);

/* The loaded manifest's "launchVersionType" (0 before any), "launchVersionName" and
 * "launchVersionShortcut" (NULL when absent or once the manifest was released). The texts stay
 * the engine's. */
ZP_API int getVersionType(void);
ZP_API const char* getVersionName(void);
ZP_API const char* getVersionShortcut(void);

/* The version name the next zpMake run uses; NULL when none is set. Owned by the engine. */
ZP_API const char* makeVersion(void);
/* Replaces the version name with a copy of name and returns the copy (owned by the engine). */
ZP_API const char* makeSetVersion(const char* name);
/* Always 0: the window computes the speed it shows from the progress callback. */
ZP_API float updateSpeed(void);

/* Writes one log line: the local time as "YYYY-MM-DD hh:mm:ss ", then the printf-style message
 * (which carries its own line end), then flushes. Returns the message's length without the
 * prefix; 0 and nothing written when file is NULL. Write errors are ignored. Safe to call from
 * several threads; each line goes out in one write. */
ZP_API int writeLog(FILE* file, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

ZP_END_C

#endif
