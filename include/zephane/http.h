/* Blocking HTTP transfers whose response body is collected in memory.
 *
 * One zp_curl record wraps one libcurl easy handle and may run any number of transfers, one
 * thread at a time; separate records may run on separate threads at once. A transfer appends
 * the response body to the record's body buffer and never empties it: bytes stay until
 * zp_curl_clear_buffer or zp_curl_destroy, so a caller that reuses a record clears it between
 * transfers. Options set by one transfer stay on the easy handle: a GET after a POST on the same
 * record still carries the POST options.
 *
 * The process calls zp_curl_init (libcurl's global set-up, counted) before its first transfer
 * and zp_curl_cleanup after its last; neither may run on two threads at once. Certificate checks
 * of https:// transfers are libcurl's defaults and stay on. */
#ifndef ZEPHANE_HTTP_H
#define ZEPHANE_HTTP_H

#include "zephane/export.h"

ZP_BEGIN_C

/* Selector bits of the buffer functions. */
#define ZP_CURL_READ_BUFFER 1  /* read_buffer: bytes libcurl asked to upload (stays empty here) */
#define ZP_CURL_WRITE_BUFFER 2 /* body: the received response bodies */

typedef struct zp_curl zp_curl;

/* Called during a transfer with libcurl's progress counters; a non-zero result aborts the
 * transfer (which then returns 42, CURLE_ABORTED_BY_CALLBACK). */
typedef int (*zp_curl_progress_fn)(double dltotal, double dlnow, double ultotal, double ulnow,
                                   void* progress_data);
/* Called with each piece of libcurl's verbose trace (info type as libcurl's curl_infotype);
 * installing the relay keeps libcurl from printing the trace itself. */
typedef int (*zp_curl_debug_fn)(int info_type, char* data, int size, void* debug_data,
                                zp_curl* handle);

/* Fields may be read by callers; change them only through the functions below. */
struct zp_curl {
  void* easy; /* libcurl easy handle (CURL*) */
  zp_curl_progress_fn progress_fn;
  void* progress_data;
  zp_curl_debug_fn debug_fn;
  void* debug_data;
  unsigned char* read_buffer; /* NULL while empty */
  size_t read_length;
  unsigned char* body; /* NULL while empty */
  size_t body_length;
  int64_t size_hint;    /* expected body size given to the last transfer, 0 = none */
  size_t body_capacity; /* bytes allocated for body (>= body_length) */
};

/* libcurl's global set-up with CURL_GLOBAL_ALL; returns libcurl's result code (0 = success). */
ZP_API int zp_curl_init(void);
ZP_API void zp_curl_cleanup(void);

/* A new record with empty buffers and hint 0; the callbacks may be NULL. NULL when libcurl
 * cannot make an easy handle. Release with zp_curl_destroy. */
ZP_API zp_curl* zp_curl_create(zp_curl_progress_fn progress_fn, void* progress_data,
                               zp_curl_debug_fn debug_fn, void* debug_data);
/* Frees the easy handle, both buffers and the record; NULL ignored. */
ZP_API void zp_curl_destroy(zp_curl* handle);

/* Blocking GET of url, following redirects. Time-outs in seconds (0 = libcurl's default: 300 s
 * to connect, no overall limit). size_hint is the body size the caller expects (0 = none): the
 * body buffer is allocated at that size up front when it is empty; a longer body still arrives
 * whole (the buffer then grows). Returns libcurl's result code: 0 success, 28 time-out (the part
 * of the body that arrived stays in body); -1 for a NULL handle. An HTTP error status is not a
 * failure here: ask zp_curl_get_respone_code. */
ZP_API int zp_curl_get(zp_curl* handle, const char* url, int connect_timeout, int timeout,
                       int size_hint);
/* As zp_curl_get, as a POST of the NUL-terminated body (sent as posted form fields). */
ZP_API int zp_curl_post(zp_curl* handle, const char* url, const char* post_body,
                        int connect_timeout, int timeout, int size_hint);
/* HTTP status of the last transfer's final response (0 when none arrived); 0 for NULL. */
ZP_API int zp_curl_get_respone_code(zp_curl* handle);

/* Length of the selected buffer, its bytes copied to destination when destination is not NULL
 * (pass NULL first to size it). Bit 1 wins over bit 2. -1 for a NULL handle or a selector with
 * neither bit. */
ZP_API int zp_curl_get_buffer(zp_curl* handle, int selector, void* destination);
/* Writes the selected buffer (bit 1 wins) to path, creating missing folders and replacing the
 * file. Returns the bytes written (0 for an empty buffer, which leaves an empty file), or -1 for
 * a NULL handle, a file that cannot be created, or a selector with neither bit (the file is then
 * left created and empty). */
ZP_API int zp_curl_flush_buffer(zp_curl* handle, const char* path, int selector);
/* Frees each selected buffer and sets its length to 0; NULL handle ignored. */
ZP_API void zp_curl_clear_buffer(zp_curl* handle, int selector);

ZP_END_C

#endif
