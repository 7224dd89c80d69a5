/* The package maker: turns an input folder into a release for the content server.
 *
 * The maker configuration has the engine's configuration shape (see config.h). Pairs:
 *   "Input"      folder whose files are packaged
 *   "Output"     folder under which the release folder (named by the version) is made
 *   "Remote"     file name of the release database in the release folder
 *   "Require"    file name of the required-files archive in the release folder
 *   "cipherKey"  key text of the enciphered release database (absent: ZP_DEFAULT_CIPHER_KEY)
 * Filters decide, per file, by its full path (input folder included): a filter matches when its
 * value equals the path's suffix or occurs anywhere in the path (an empty value matches all).
 *   packet:   left out when an exclude filter matches
 *   require:  required when an include matches and no exclude does
 *   compress: gzip package unless only an exclude matches (include and exclude: compressed)
 *   extract:  for compressed packages, unless only an exclude matches; 0 for plain packages
 *
 * Release folder Output + version + "/": one package per distinct content named by the
 * package's uppercase MD5 + ".pkg", the release database, the required-files archive (when a
 * file is required) and "require/" with plain copies of the required files. The version is
 * makeVersion() or, when none is set, the local time as 14 digits "YYYYMMDDhhmmss". */
#ifndef ZEPHANE_MAKER_H
#define ZEPHANE_MAKER_H

#include "zephane/export.h"

ZP_BEGIN_C

/* After each packaged file, in the order of the folder walk: the source file's full path, the
 * sum of the package sizes so far and this file's package size. */
typedef void (*zp_make_file_callback)(const char* path, int32_t total, int32_t size);
/* Once at the end: the version name and the sum of the package sizes. */
typedef void (*zp_make_done_callback)(const char* version, int32_t total);

/* Makes a release from the maker configuration at path on the caller's thread (callbacks may be
 * NULL and are called on the caller's thread). The release database is enciphered (DES-ECB,
 * zero-filled last block) when encrypted is set. Nothing happens without an "Output" Pair. When
 * the release's work database "temp.sqlite" exists already (an interrupted run of the same
 * version) nothing is packaged or written. Afterwards the maker configuration is released and
 * makeVersion() returns NULL. Must not run while an update runs. */
ZP_API void zpMake(const char* path, zp_make_file_callback onFile, zp_make_done_callback onDone,
                   bool encrypted);

ZP_END_C

#endif
