#include "zephane/http.h"

// The progress callback is the classic double-valued one: callers get doubles.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/transfer.h"
#include "zephane/files.h"

namespace {

// The record itself is the write data (callers see it in the options), so the body goes through
// the shared body-capture rules directly rather than through a transfer's sink.
size_t writeCapture(char* data, size_t size, size_t count, void* handle) {
  return zp::MemorySink::append(static_cast<zp_curl*>(handle), data, size * count);
}

// libcurl asks this for bytes to upload. Nothing here uploads through it (POST bodies go as
// posted fields), so it answers end of data: handing back libcurl's own uninitialised buffer as
// upload bytes would send whatever memory it held.
size_t readCapture(char*, size_t, size_t, void*) { return 0; }

int progressRelay(void* handle, double dltotal, double dlnow, double ultotal, double ulnow) {
  auto* curl = static_cast<zp_curl*>(handle);
  if (!curl->progress_fn) return 0;
  return curl->progress_fn(dltotal, dlnow, ultotal, ulnow, curl->progress_data);
}

int debugRelay(CURL*, curl_infotype type, char* data, size_t size, void* handle) {
  auto* curl = static_cast<zp_curl*>(handle);
  if (!curl->debug_fn) return 0;
  int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  return curl->debug_fn(static_cast<int>(type), data, length, curl->debug_data, curl);
}

// postBody NULL: a GET. The options are set again on every transfer, in a fixed order.
int transfer(zp_curl* curl, const char* url, const char* postBody, int connectTimeout,
             int timeout, int sizeHint) {
  if (!curl) return -1;
  curl->size_hint = sizeHint;
  CURL* easy = curl->easy;
  curl_easy_setopt(easy, CURLOPT_URL, url);
  if (postBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody);
  }
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, readCapture);
  curl_easy_setopt(easy, CURLOPT_READDATA, curl);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCapture);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, curl);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, debugRelay);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, curl);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_PROGRESSFUNCTION, progressRelay);
  curl_easy_setopt(easy, CURLOPT_PROGRESSDATA, curl);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  int result = curl_easy_perform(easy);
  if (postBody) {
    // libcurl keeps the posted-fields pointer, which is the caller's only until this returns; a
    // later transfer on this handle must not read it, so the handle goes back to plain GETs.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  return result;
}

// Bit 1 wins over bit 2; NULL when neither bit is set.
bool selectBuffer(zp_curl* curl, int selector, unsigned char** data, size_t* length) {
  if (selector & ZP_CURL_READ_BUFFER) {
    *data = curl->read_buffer;
    *length = curl->read_length;
  } else if (selector & ZP_CURL_WRITE_BUFFER) {
    *data = curl->body;
    *length = curl->body_length;
  } else {
    return false;
  }
  return true;
}

}  // namespace

ZP_BEGIN_C

ZP_API int zp_curl_init(void) { return zp::CurlGlobal::acquire(); }

ZP_API void zp_curl_cleanup(void) { zp::CurlGlobal::release(); }

ZP_API zp_curl* zp_curl_create(zp_curl_progress_fn progress_fn, void* progress_data,
                               zp_curl_debug_fn debug_fn, void* debug_data) {
  zp::EasyHandle easy;
  if (!easy) return nullptr;
  auto* curl = static_cast<zp_curl*>(std::calloc(1, sizeof(zp_curl)));
  if (!curl) return nullptr;
  curl->easy = easy.release();
  curl->progress_fn = progress_fn;
  curl->progress_data = progress_data;
  curl->debug_fn = debug_fn;
  curl->debug_data = debug_data;
  return curl;
}

ZP_API void zp_curl_destroy(zp_curl* handle) {
  if (!handle) return;
  zp::EasyHandle easy(handle->easy);  // cleaned up on return
  std::free(handle->read_buffer);
  std::free(handle->body);
  std::free(handle);
}

ZP_API int zp_curl_get(zp_curl* handle, const char* url, int connect_timeout, int timeout,
                       int size_hint) {
  return transfer(handle, url, nullptr, connect_timeout, timeout, size_hint);
}

ZP_API int zp_curl_post(zp_curl* handle, const char* url, const char* post_body,
                        int connect_timeout, int timeout, int size_hint) {
  return transfer(handle, url, post_body ? post_body : "", connect_timeout, timeout, size_hint);
}

ZP_API int zp_curl_get_respone_code(zp_curl* handle) {
  if (!handle) return 0;
  long code = 0;
  if (curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return static_cast<int>(code);
}

ZP_API int zp_curl_get_buffer(zp_curl* handle, int selector, void* destination) {
  unsigned char* data = nullptr;
  size_t length = 0;
  if (!handle || !selectBuffer(handle, selector, &data, &length)) return -1;
  if (length > INT_MAX) return -1;  // lengths are 32-bit at this interface
  if (destination && data && length) std::memcpy(destination, data, length);
  return static_cast<int>(length);
}

ZP_API int zp_curl_flush_buffer(zp_curl* handle, const char* path, int selector) {
  if (!handle || !path) return -1;
  zp_folder_make(path);
  if (!zp_file_create(path)) return -1;
  unsigned char* data = nullptr;
  size_t length = 0;
  if (!selectBuffer(handle, selector, &data, &length) || length > INT_MAX) return -1;
  return zp_file_write(path, data, static_cast<int>(length));
}

ZP_API void zp_curl_clear_buffer(zp_curl* handle, int selector) {
  if (!handle) return;
  if (selector & ZP_CURL_READ_BUFFER) {
    std::free(handle->read_buffer);
    handle->read_buffer = nullptr;
    handle->read_length = 0;
  }
  if (selector & ZP_CURL_WRITE_BUFFER) {
    std::free(handle->body);
    handle->body = nullptr;
    handle->body_length = 0;
    handle->body_capacity = 0;
  }
}

ZP_END_C
