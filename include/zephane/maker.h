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
 * package's uppercase MD5 + ".pkg" (every file has one, an empty file an empty plain package),
 * the release database (its table "item", and its table "file" with each file's own MD5 and
 * owner-execute bit), the required-files archive (when a file is required) and "require/" with
 * plain copies of the required files. The version is makeVersion() or, when none is set, the
 * local time as 14 digits "YYYYMMDDhhmmss". */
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

/* What the last zpMake achieved. */
#define ZP_MAKE_OK 0          /* the release was made whole */
#define ZP_MAKE_NO_OUTPUT 1   /* the configuration names no "Output": nothing was done */
#define ZP_MAKE_INTERRUPTED 2 /* the version's work database exists already: nothing was made */
#define ZP_MAKE_NO_WORK_DB 3  /* the work database could not be created */
#define ZP_MAKE_INCOMPLETE 4  /* a file could not be read or packaged (then no release database is
                               * written), or the release database or the archive could not be
                               * written */
#define ZP_MAKE_NO_MEMORY 5   /* the run ran out of memory: the release is incomplete */
#define ZP_MAKE_EMPTY 6       /* no file to package, and makeSetAllowEmpty was not given: nothing
                               * was made */
#define ZP_MAKE_REFUSED 7     /* an input file bears a name the update keeps for itself in the
                               * installation folder, or a Filter's step, type or kind is not one
                               * the format has: nothing was made (see refused) */

typedef struct zp_make_result {
  int32_t status;         /* ZP_MAKE_* */
  int64_t files;          /* files packaged, one row each */
  int64_t failed_files;   /* files the filters kept that could not be packaged */
  int64_t source_bytes;   /* size of the packaged files */
  int64_t package_bytes;  /* size of their packages */
  bool any_required;      /* a file was required */
  bool release_database;  /* the release database was written */
  bool required_archive;  /* the required-files archive was written */
  char version[256];      /* the version made, cut to 255 bytes */
  char refused[1024];     /* with ZP_MAKE_REFUSED or ZP_MAKE_EMPTY: the input file or Filter and
                           * why; with failed_files: the first file that could not be packaged
                           * and why; cut to 1023 bytes; "" otherwise */
} zp_make_result;

/* Copies the last zpMake's result into result (all zero before any run). */
ZP_API void makeLastResult(zp_make_result* result);

/* Whether the next zpMake runs make a release when no file is to be packaged (default: no, such
 * a run refuses with ZP_MAKE_EMPTY). A release made empty on purpose is marked so in its database;
 * installations refuse an empty release without the mark, rather than remove every file. */
ZP_API void makeSetAllowEmpty(bool allow);

/* Where the maker writes its log lines (a file it creates anew on each zpMake); NULL (the
 * default): standard error. Copied. */
ZP_API void makeSetLogPath(const char* path);

/* Writes "update.xml" into the configuration's "Output" folder for the last release zpMake made,
 * whole or not at all: it names that release ("publishVersion"), base_url as "cdnURL" (a "/" is
 * added when missing), "Remote", "Require", the local state database ("Local" of the
 * configuration, default "local.sqlite") and the limits and time-outs (maxRunDownload 4,
 * connectTimeOut 15, downloadTimeOut 600, maxDownloadTime 5, unless the configuration sets them;
 * maxWaitDownload at least twice the release's files plus 64) and launchVersionType, Name and
 * Shortcut when the configuration has them. False, with a log line, when there is no such
 * release or the file cannot be written. */
ZP_API bool makeWriteManifest(const char* config_path, const char* base_url);

/* Signed releases. A publisher makes a key pair once and keeps the secret key offline; clients
 * trust its public key. Both keys are Ed25519; the public key travels as 44 base64 characters. */
#define ZP_PUBLIC_KEY_TEXT 45 /* room for a public key's base64 text and its NUL */

/* Writes a new secret key to secret_path, a new file readable by its owner alone (an existing
 * file is never replaced), and its public key's base64 text into public_key (at least
 * ZP_PUBLIC_KEY_TEXT bytes). Returns 0, or the errno of the failure: EEXIST when the file is
 * there already. */
ZP_API int makeGenerateKey(const char* secret_path, char* public_key);

/* After zpMake and makeWriteManifest: writes the release folder's package list
 * ("packages.sha256": the SHA-256 of every package) and, beside update.xml in the configuration's
 * Output folder, the signed statement "release.json": the release name, a counter above that of
 * the statement it replaces, an expiry expires_days days from now, and the SHA-256 and size of
 * update.xml, the release database, the required-files archive and the package list; signed by
 * each of the key_count secret key files. false (the cause in the maker's log) when a key cannot
 * be read or a file cannot be read or written. */
ZP_API bool makeWriteStatement(const char* config_path, const char* const* secret_key_paths,
                               int key_count, int expires_days);

ZP_END_C

#endif
