/* The update engine: manifest, planning, scheduling, download and unpack workers.
 *
 * An update runs in two halves. zpUpdate, on the caller's thread, fetches the manifest
 * "update.xml" from the base URL, brings the release's package database home, compares it with
 * the installation's state database, installs changed required files at once and queues every
 * other changed or missing file. updateStart then runs the rest on the engine's main loop thread:
 * download workers fetch packages (streamed to a temporary file beside the target, their MD5
 * checked), the main loop renames each finished package into place, records it and reports it
 * through the progress callback. The host polls updateComplete until it returns true; the first
 * true call reports the end through the finish callback, deletes files the release no longer has
 * and closes the engine log "Launcher.txt" (written in the current directory).
 *
 * Every path the server names (item paths and the manifest's "Remote", "Local", "Require") must
 * be a plain relative path below the installation folder; any other is refused and logged, and
 * nothing outside the installation folder is ever written or removed. One update at a time per
 * process. */
#ifndef ZEPHANE_UPDATE_H
#define ZEPHANE_UPDATE_H

#include "zephane/export.h"

ZP_BEGIN_C

/* States of a download task. */
#define ZP_TASK_PENDING 0 /* waiting to be started */
#define ZP_TASK_RUNNING 1 /* a download worker is transferring it */
#define ZP_TASK_DONE 2    /* its package is complete and checked, waiting to be installed */
#define ZP_TASK_FAILED 3  /* the attempt failed */

/* Told after each installed file (its local path, bytes installed so far, bytes queued in all)
 * and after each failed attempt (its local path, 0, the task's attempt counter). Runs on the
 * engine's main loop thread, one call at a time. */
typedef void (*zp_progress_callback)(const char* local_path, int done, int total);
/* Told once when the update has ended: the release name ("publishVersion") and the bytes that
 * were queued. Runs on the thread that calls updateComplete. */
typedef void (*zp_finish_callback)(const char* release, int total);

/* First half of an update. base_url ends with "/" (it is joined unchanged), local_root is the
 * installation folder ending with "/". encrypted: the release database is DES-enciphered with the
 * launch configuration's "cipherKey". Returns the bytes queued for the main loop (0 when nothing
 * is to be fetched, also when the release database could not be read or the state database not
 * opened; see updatePlanStatus), or -1 when the manifest could not be fetched or memory ran out
 * (nothing else is done then, and updateStart starts nothing). */
ZP_API int zpUpdate(const char* base_url, const char* local_root, zp_progress_callback progress,
                    bool encrypted);

/* Starts the main loop thread (the pooled one when the launch configuration has "newDown", else
 * one download thread per task). Does nothing when the last zpUpdate loaded no manifest. */
ZP_API void updateStart(zp_finish_callback finish);

/* false while the main loop runs; the first call after it has ended joins it, calls the finish
 * callback, removes stale files, releases the manifest and closes the log, and returns true, as
 * does every later call. Call from one thread at a time. */
ZP_API bool updateComplete(void);

/* Waits up to milliseconds for the main loop to end, returning at once when it does: true when
 * it has ended (updateComplete then finishes without waiting), false when the time passed or no
 * main loop was started. Lets a host sleep until the end instead of polling for it. */
ZP_API bool updateWait(int milliseconds);

/* What the last zpUpdate achieved, for hosts that must tell "nothing to do" from a failure. */
#define ZP_PLAN_OK 0               /* the release was compared with the installation */
#define ZP_PLAN_NO_MANIFEST 1      /* update.xml could not be fetched (zpUpdate gave -1) */
#define ZP_PLAN_NO_STATE_DB 2      /* the local state database could not be opened */
#define ZP_PLAN_NO_RELEASE_DB 3    /* the release database could not be fetched or read */
#define ZP_PLAN_BAD_MANIFEST 4     /* "Remote" or "Local" is not a safe file name */
#define ZP_PLAN_NOT_WRITABLE 5     /* a file in the installation folder could not be written */
#define ZP_PLAN_NO_MEMORY 6        /* memory ran out; nothing was started */
#define ZP_PLAN_BUSY 7             /* another update holds the installation folder (zpUpdate
                                    * gave -1); updateLastFailure's path names its lock file */
#define ZP_PLAN_UNTRUSTED 8        /* a key is trusted and the release's signed statement, or a
                                    * file it vouches for, was refused (see updateRefusal);
                                    * nothing was installed or removed */
ZP_API int updatePlanStatus(void);

/* How the last main loop went. */
#define ZP_RUN_IDLE 0     /* no main loop has been started since the last zpUpdate */
#define ZP_RUN_RUNNING 1  /* the main loop runs */
#define ZP_RUN_COMPLETE 2 /* every queued file was installed */
#define ZP_RUN_STOPPED 3  /* updateStop ended it; what was installed is recorded */
#define ZP_RUN_FAILED 4   /* a failure that more attempts cannot mend ended it (updateLastFailure) */
ZP_API int updateRunStatus(void);

/* Ends the running update soon and cleanly: no task is started any more, running transfers are
 * abandoned, what was installed stays recorded, and nothing is removed. The main loop then ends
 * as ZP_RUN_STOPPED and updateComplete finishes the update as usual (the finish callback is
 * called). Any thread; does nothing when no main loop runs. */
ZP_API void updateStop(void);

/* What went wrong in the last update, for a host that shows or prints the cause. */
#define ZP_FAIL_NONE 0
#define ZP_FAIL_MANIFEST 1     /* update.xml could not be fetched (see the transfer fields) */
#define ZP_FAIL_BAD_MANIFEST 2 /* update.xml names unsafe database files */
#define ZP_FAIL_STATE_DB 3     /* the installation's state database could not be opened */
#define ZP_FAIL_RELEASE_DB 4   /* the release database could not be fetched or read */
#define ZP_FAIL_NOT_WRITABLE 5 /* a file in the installation folder could not be written
                                * (system_error: ENOSPC for a full disk, EACCES, EROFS ...) */
#define ZP_FAIL_DOWNLOADS 6    /* one package failed too many attempts in a row */
#define ZP_FAIL_BUSY 7         /* another update holds the installation folder */
#define ZP_FAIL_UNTRUSTED 8    /* the release is not what its signed statement vouches for */
typedef struct zp_update_failure {
  int32_t kind;          /* ZP_FAIL_* */
  int32_t transfer_code; /* the failed transfer's result (libcurl's code: 6 unknown host, 7
                          * refused, 28 time-out ...), 0 when no transfer failed */
  int32_t http_status;   /* the HTTP status of the failed transfer, 0 when none arrived */
  int32_t system_error;  /* errno of the failed local operation, 0 when none */
  char url[1024];        /* what was fetched, cut to 1023 bytes; "" when no transfer failed */
  char path[1024];       /* the local file involved, cut to 1023 bytes; "" when none */
} zp_update_failure;
/* Copies what ended the last update (kind ZP_FAIL_NONE when nothing did). Reset by zpUpdate. */
ZP_API void updateLastFailure(zp_update_failure* failure);

/* Signed releases. With at least one trusted key, zpUpdate first fetches base_url +
 * "release.json", the publisher's signed statement, and refuses the release (ZP_PLAN_UNTRUSTED,
 * or ZP_FAIL_UNTRUSTED for a package) when the statement is missing or unreadable, no trusted key
 * signed it, it expired (five minutes of clock skew allowed), it is older than the statement this
 * installation last accepted (kept as "release.json" in the installation folder), or update.xml,
 * the release database, the required-files archive or a package is not the file it vouches for.
 * A refusal installs nothing and removes nothing. */

/* The trusted Ed25519 public keys, base64 texts separated by commas, copied. NULL or "" (the
 * default): the launch configuration's "trustedKeys"; none there: releases are not
 * authenticated, as before. */
ZP_API void updateSetTrustedKeys(const char* keys);
/* true when the last zpUpdate accepted its release's signed statement. */
ZP_API bool updateAuthenticated(void);
/* Why the last update refused its release, in one line; "" when it did not. Owned by the engine
 * and valid until the next zpUpdate. */
ZP_API const char* updateRefusal(void);

/* Figures of the update that runs (or last ran), counted as bytes arrive rather than as files
 * complete. Any thread, at any time; every figure only grows during one update. */
typedef struct zp_update_snapshot {
  int64_t files_in_release; /* files of the release that are the installation's to keep */
  int64_t files_queued;     /* files the update set out to fetch */
  int64_t files_done;       /* of those, installed and recorded */
  int64_t bytes_queued;     /* package bytes of the files queued */
  int64_t bytes_installed;  /* package bytes of the files installed */
  int64_t bytes_received;   /* package bytes that arrived over the network in this update */
  int64_t bytes_resumed;    /* package bytes an earlier update kept of its broken-off transfers,
                             * taken up instead of fetched again */
  double bytes_per_second;  /* arrival rate over the last few seconds */
  int32_t transfers;        /* transfers running now */
} zp_update_snapshot;
ZP_API void updateSnapshot(zp_update_snapshot* snapshot);

/* Told after each failed attempt of a package, with its local path, the task's attempt counter,
 * why it failed in a few words ("HTTP 404", "digest mismatch", "nothing received for 30 s" ...)
 * and the details (kind ZP_FAIL_NONE unless this attempt ended the update; the transfer and
 * system fields say what happened). Runs on the engine's main loop thread. NULL: none. */
typedef void (*zp_attempt_callback)(const char* local_path, int attempt, const char* reason,
                                    const zp_update_failure* why);
ZP_API void updateSetAttemptCallback(zp_attempt_callback callback);

/* Seconds a package transfer may receive nothing before it is abandoned as timed out (and
 * resumed by its next attempt). Below 1 (the default): the launch configuration's
 * "stallTimeOut", else 30. */
ZP_API void updateSetStallTimeout(int seconds);

/* Attempts one package may fail in a row before the update ends as ZP_RUN_FAILED with
 * ZP_FAIL_DOWNLOADS; below 1 (and by default): 10. */
ZP_API void updateSetAttemptBound(int attempts);

/* Settings a host may give before zpUpdate; each keeps its value for every later update until
 * it is set again. */

/* Which main loop updateStart runs. */
#define ZP_LOOP_LAUNCH 0   /* as the launch configuration says: pooled with "newDown" (default) */
#define ZP_LOOP_PER_TASK 1 /* one download thread per task */
#define ZP_LOOP_POOLED 2   /* "maxRunDownload" long-lived download workers */
ZP_API void updateSetLoop(int loop);

/* The key text of enciphered release databases, copied. NULL (the default): the launch
 * configuration's "cipherKey", else ZP_DEFAULT_CIPHER_KEY. */
ZP_API void updateSetCipherKey(const char* key);

/* Where the engine log is written, copied. NULL (the default): "Launcher.txt" in the current
 * directory. */
ZP_API void updateSetLogPath(const char* path);

/* Answers whether the machine has a way out; the main loop waits while it says no. */
typedef bool (*zp_online_check)(void);
/* NULL (the default): the system's own check, which sends no traffic. */
ZP_API void updateSetOnlineCheck(zp_online_check check);

/* CPU seconds the last main loop thread used (its own work only, not the download workers'),
 * measured when it left its loop; 0 before. For benchmarks. */
ZP_API double updateMainLoopCpuSeconds(void);
/* How often that thread slept waiting for a worker to report: each sleep costs a wake. */
ZP_API int64_t updateMainLoopSleeps(void);

ZP_END_C

#endif
