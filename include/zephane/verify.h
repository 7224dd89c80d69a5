/* Checking an installation against the release last installed in it.
 *
 * The release is the local copy of its package database that the last update left in the
 * installation folder, named by the "Remote" of the installation's "update.xml"; the state
 * database is its "Local". Every file of the release is read whole and digested: its own MD5
 * where the release gives it, else its package made again as the maker makes it. */
#ifndef ZEPHANE_VERIFY_H
#define ZEPHANE_VERIFY_H

#include "zephane/export.h"

ZP_BEGIN_C

/* What was found of one file. */
#define ZP_VERIFY_DIFFERS 1 /* in place, but its size or bytes are not the release's */
#define ZP_VERIFY_MISSING 2 /* the release has it; the folder has no readable file there */
#define ZP_VERIFY_EXTRA 3   /* the folder has it, the release does not (a user's own file, or one
                             * an update never removed); not counted as a difference */

/* How a check ended. */
#define ZP_VERIFY_OK 0            /* every file of the release was checked */
#define ZP_VERIFY_NOT_INSTALLED 1 /* no "update.xml" naming the databases in the folder */
#define ZP_VERIFY_NO_RELEASE_DB 2 /* the local copy of the release database cannot be read */

typedef struct zp_verify_result {
  int32_t status;     /* ZP_VERIFY_OK, ZP_VERIFY_NOT_INSTALLED or ZP_VERIFY_NO_RELEASE_DB */
  int64_t files;      /* files of the release */
  int64_t bytes;      /* their size in all */
  int64_t differing;  /* ZP_VERIFY_DIFFERS findings */
  int64_t missing;    /* ZP_VERIFY_MISSING findings */
  int64_t extra;      /* ZP_VERIFY_EXTRA findings */
  int64_t forgotten;  /* state rows removed (with forget) */
} zp_verify_result;

/* Told of each file that is not the release's (path relative to the installation folder), on the
 * calling thread, by path, extra files last. */
typedef void (*zp_verify_file_callback)(const char* path, int finding, void* context);
/* Told as files are read: files and bytes done so far, and in all. Called on the reading
 * threads, possibly several at once: the callee must allow that (atomic stores suffice). */
typedef void (*zp_verify_progress_callback)(int64_t files_done, int64_t bytes_done,
                                            int64_t files_total, int64_t bytes_total,
                                            void* context);

/* Checks the installation in local_root (ending with "/") on every core. With forget, the state
 * rows of the files that differ or are missing are removed, so that the next update fetches them
 * again. Callbacks may be NULL; context is handed to both. Fills *result (may be NULL) and returns
 * its status. Must not run while an update runs in the same folder. */
ZP_API int updateVerify(const char* local_root, bool forget, zp_verify_file_callback on_file,
                        zp_verify_progress_callback on_progress, void* context,
                        zp_verify_result* result);

ZP_END_C

#endif
