/* Heap blocks, strings, bounded formatting, URL coding and integer helpers.
 *
 * Every function here that returns a string or block hands over a new block from the C heap
 * (malloc); the caller releases it with zp_free (or zp_strfree for a variable). No function
 * returns a pointer into one of its arguments or changes an argument's bytes. Strings are
 * NUL-terminated bytes; nothing here knows about multi-byte characters. Positions are 0-based
 * byte indexes as int; -1 means "not found". None of these functions keeps state: any thread may
 * call any of them at any time. */
#ifndef ZEPHANE_STRINGS_H
#define ZEPHANE_STRINGS_H

#include "zephane/export.h"

#if defined(__GNUC__)
#define ZP_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#define ZP_SENTINEL __attribute__((sentinel))
#else
#define ZP_PRINTF_FORMAT(fmt, first)
#define ZP_SENTINEL
#endif

ZP_BEGIN_C

/* ---- Memory ---- */

/* malloc, realloc and free of the C heap, so that a caller in another module releases our blocks
 * with the allocator that made them. zp_free(NULL) does nothing. */
ZP_API void* zp_malloc(size_t size);
ZP_API void* zp_realloc(void* block, size_t size);
ZP_API void zp_free(void* block);
/* The same entry point as zp_free under a second name, for argument blocks. */
ZP_API void zp_args_destroy(void* block);

/* Copies count bytes and returns dest; copies nothing when src or dest is NULL or count is 0. */
ZP_API void* zp_memcpy(void* dest, const void* src, size_t count);
/* Fills count bytes of block with the byte value and returns block; NULL block does nothing. */
ZP_API void* zp_memset(void* block, int value, size_t count);
/* New block of size bytes holding a copy of src's first size bytes; free with zp_free. When src
 * is NULL or size is 0 the block is left uninitialised; a negative size gives NULL. */
ZP_API void* zp_args_deep_copy(const void* src, int size);

/* ---- Integers ---- */

/* Exchanges *a and *b; the same address twice leaves the value unchanged. NULL does nothing. */
ZP_API void zp_swap(int* a, int* b);
/* b when b < a, else a. */
ZP_API int zp_min(int a, int b);
/* b when a < b, else a. */
ZP_API int zp_max(int a, int b);

/* ---- Strings (NULL counts as "" wherever a length is taken) ---- */

/* Length in bytes; 0 for NULL. */
ZP_API size_t zp_strlen(const char* s);
/* New copy of s; NULL gives a new empty string. */
ZP_API char* zp_strcpy(const char* s);
/* Equality, not ordering: true when both have the same length and bytes (NULL equals ""). */
ZP_API bool zp_strcmp(const char* a, const char* b);
/* Frees *s and sets *s to NULL; a NULL s does nothing. */
ZP_API void zp_strfree(char** s);

/* printf-style formatting into a 1024-byte buffer: the new string holds at most 1023 characters
 * (longer output is cut). Never NULL; an empty or failed format gives a new empty string. */
ZP_API char* zp_format_string(const char* format, ...) ZP_PRINTF_FORMAT(1, 2);

/* New string a + b + each further string, in order. The list must end with NULL, also when only
 * a and b are given: zp_append_string(dir, name, ".xml", NULL). a and b may each be NULL (taken
 * as "") without ending the list. Always a new string, also when every part is empty. */
ZP_API char* zp_append_string(const char* a, const char* b, ...) ZP_SENTINEL;

/* Searches. Each answers -1 for a NULL or empty subject. The character is used as a byte (c is
 * converted to char); searching for character 0 finds the terminating NUL, that is the length. */

/* First c at or after start. A start below 1 searches from 0; a start equal to the length
 * searches only the terminating NUL; a start past the length gives -1. */
ZP_API int zp_find_char(const char* s, int start, int c);
ZP_API int zp_find_first_char(const char* s, int c);
ZP_API int zp_find_last_char(const char* s, int c);
/* Start of the first match of pattern at or after start; start as for zp_find_char. An empty
 * pattern matches at the search's start. A NULL pattern gives -1. */
ZP_API int zp_find_string(const char* s, int start, const char* pattern);
ZP_API int zp_find_first_string(const char* s, const char* pattern);
/* Start of the last match; matches may overlap ("aaa", "aa" gives 1). An empty pattern gives
 * the subject's length. */
ZP_API int zp_find_last_string(const char* s, const char* pattern);

/* New copy of the bytes from first to last, both included. NULL when first >= last, when last is
 * not inside s, or when first is negative: a one-character substring cannot be taken this way. */
ZP_API char* zp_sub_string(const char* s, int first, int last);

/* Form encoding: letters and digits stay, a space becomes '+', every other byte becomes '%'
 * and two uppercase hexadecimal digits. New string; NULL gives "". */
ZP_API char* zp_url_encode(const char* s);
/* Form decoding: '+' becomes a space; '%' consumes the next two characters (as far as the text
 * goes) and converts them as strtol with base 16 does (leading blanks and a sign accepted, no
 * digits give 0); the value's low 8 bits form one byte, and a byte 0 ends the result. Other
 * bytes are copied. New string no longer than s; NULL gives "". */
ZP_API char* zp_url_decode(const char* s);

ZP_END_C

#endif
