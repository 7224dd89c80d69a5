#include "zephane/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Callers in C release what we return with free(), so every result comes from malloc.
char* copyBytes(const char* s, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  if (n) std::memcpy(out, s, n);
  out[n] = '\0';
  return out;
}

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Where a forward search begins, or -1 when it cannot begin (empty subject, start past the end).
int searchStart(const char* s, int start, size_t* len) {
  if (!s || !*s) return -1;
  *len = std::strlen(s);
  if (start > 0 && static_cast<size_t>(start) > *len) return -1;
  return start < 1 ? 0 : start;
}

}  // namespace

ZP_BEGIN_C

ZP_API void* zp_malloc(size_t size) { return std::malloc(size); }

ZP_API void* zp_realloc(void* block, size_t size) { return std::realloc(block, size); }

ZP_API void zp_free(void* block) { std::free(block); }

// One entry point under two names: callers may compare the two function addresses. For Windows
// GCC marks an exported definition nothrow and then finds its alias lacking that; they are one
// function, so the warning has nothing to say.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-attributes"
#endif
ZP_API void zp_args_destroy(void* block) __attribute__((alias("zp_free")));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

ZP_API void* zp_memcpy(void* dest, const void* src, size_t count) {
  if (dest && src && count) std::memcpy(dest, src, count);
  return dest;
}

ZP_API void* zp_memset(void* block, int value, size_t count) {
  if (block && count) std::memset(block, value, count);
  return block;
}

ZP_API void* zp_args_deep_copy(const void* src, int size) {
  if (size < 0) return nullptr;
  void* block = std::malloc(static_cast<size_t>(size));
  if (block && src && size) std::memcpy(block, src, static_cast<size_t>(size));
  return block;
}

ZP_API void zp_swap(int* a, int* b) {
  if (!a || !b || a == b) return;
  int t = *a;
  *a = *b;
  *b = t;
}

ZP_API int zp_min(int a, int b) { return b < a ? b : a; }

ZP_API int zp_max(int a, int b) { return a < b ? b : a; }

ZP_API size_t zp_strlen(const char* s) { return s ? std::strlen(s) : 0; }

ZP_API char* zp_strcpy(const char* s) { return copyBytes(s ? s : "", zp_strlen(s)); }

ZP_API bool zp_strcmp(const char* a, const char* b) {
  size_t n = zp_strlen(a);
  if (n != zp_strlen(b)) return false;
  return n == 0 || std::memcmp(a, b, n) == 0;
}

ZP_API void zp_strfree(char** s) {
  if (!s) return;
  std::free(*s);
  *s = nullptr;
}

ZP_API char* zp_format_string(const char* format, ...) {
  char buffer[1024] = {};
  if (format) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';  // an encoding error leaves the buffer's contents unspecified
  }
  return copyBytes(buffer, std::strlen(buffer));
}

ZP_API char* zp_append_string(const char* a, const char* b, ...) {
  // Measure first so that the result is allocated once, whatever the number of parts.
  size_t total = zp_strlen(a) + zp_strlen(b);
  va_list args;
  va_start(args, b);
  for (const char* p = va_arg(args, const char*); p; p = va_arg(args, const char*)) {
    total += std::strlen(p);
  }
  va_end(args);

  char* out = static_cast<char*>(std::malloc(total + 1));
  if (!out) return nullptr;
  size_t at = 0;
  auto put = [&](const char* p) {
    size_t n = zp_strlen(p);
    if (n) std::memcpy(out + at, p, n);
    at += n;
  };
  put(a);
  put(b);
  va_start(args, b);
  for (const char* p = va_arg(args, const char*); p; p = va_arg(args, const char*)) put(p);
  va_end(args);
  out[at] = '\0';
  return out;
}

ZP_API int zp_find_char(const char* s, int start, int c) {
  size_t len = 0;
  int from = searchStart(s, start, &len);
  if (from < 0) return -1;
  const char* hit = std::strchr(s + from, c);
  return hit ? static_cast<int>(hit - s) : -1;
}

ZP_API int zp_find_first_char(const char* s, int c) { return zp_find_char(s, 0, c); }

ZP_API int zp_find_last_char(const char* s, int c) {
  if (!s || !*s) return -1;
  // strrchr gives what repeated forward searches give, character 0 included (the length).
  const char* hit = std::strrchr(s, c);
  return hit ? static_cast<int>(hit - s) : -1;
}

ZP_API int zp_find_string(const char* s, int start, const char* pattern) {
  size_t len = 0;
  int from = searchStart(s, start, &len);
  if (from < 0 || !pattern) return -1;
  const char* hit = std::strstr(s + from, pattern);
  return hit ? static_cast<int>(hit - s) : -1;
}

ZP_API int zp_find_first_string(const char* s, const char* pattern) {
  return zp_find_string(s, 0, pattern);
}

ZP_API int zp_find_last_string(const char* s, const char* pattern) {
  if (!s || !*s || !pattern) return -1;
  int len = static_cast<int>(std::strlen(s));
  int result = -1;
  // Stepping one byte past each hit lets matches overlap: "aaa" searched for "aa" gives 1.
  while (result < len) {
    const char* hit = std::strstr(s + result + 1, pattern);
    if (!hit) break;
    result = static_cast<int>(hit - s);
  }
  return result;
}

ZP_API char* zp_sub_string(const char* s, int first, int last) {
  size_t n = zp_strlen(s);
  if (first < 0 || first >= last || static_cast<size_t>(last) >= n) return nullptr;
  return copyBytes(s + first, static_cast<size_t>(last - first) + 1);
}

ZP_API char* zp_url_encode(const char* s) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = zp_strlen(s);
  char* out = static_cast<char*>(std::malloc(3 * n + 1));
  if (!out) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (isAlnum(c)) {
      out[at++] = static_cast<char>(c);
    } else if (c == ' ') {
      out[at++] = '+';
    } else {
      out[at++] = '%';
      out[at++] = kHex[c >> 4];
      out[at++] = kHex[c & 15];
    }
  }
  out[at] = '\0';
  return out;
}

ZP_API char* zp_url_decode(const char* s) {
  size_t n = zp_strlen(s);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c == '+') {
      out[at++] = ' ';
    } else if (c == '%') {
      // Up to two characters, as far as the text goes, read the way strtol reads them: a blank
      // or sign is accepted and anything that is not a digit gives 0, which ends the result.
      char pair[3] = {};
      size_t take = n - i - 1 < 2 ? n - i - 1 : 2;
      std::memcpy(pair, s + i + 1, take);
      i += take;
      char byte = static_cast<char>(std::strtol(pair, nullptr, 16) & 0xFF);
      if (byte == '\0') break;
      out[at++] = byte;
    } else {
      out[at++] = c;
    }
  }
  out[at] = '\0';
  return out;
}

ZP_END_C
