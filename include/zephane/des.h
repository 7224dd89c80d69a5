/* DES in ECB mode with zero fill, keyed by the first eight bytes of a key string.
 *
 * The key is the first min(strlen(key), 8) bytes of the key string followed by zero bytes up to
 * eight; a NULL or empty key string gives the all-zero key. The low bit of each key byte is the
 * parity bit and takes no part, so results match any conforming DES in ECB mode with the same
 * eight key bytes. The enciphered form is the plain bytes cut into 8-byte blocks, the last block
 * filled with zero bytes, each block enciphered alone; nothing else is stored. Deciphering keeps
 * the zero fill, so deciphered text may end with up to seven zero bytes.
 *
 * No state survives a call: every function may run on several threads at once, with any keys.
 * The flag is passed as false by every caller; when it is true the data functions return NULL
 * and leave the out length alone, and the file functions write an empty destination. */
#ifndef ZEPHANE_DES_H
#define ZEPHANE_DES_H

#include "zephane/export.h"

ZP_BEGIN_C

/* New buffer (free with zp_free) holding the enciphered form of len bytes of src; its length, len
 * rounded up to a multiple of 8, goes to *out_len (when out_len is not NULL). An empty input
 * (len <= 0 or src NULL) gives a buffer that is not NULL and a length of 0. */
ZP_API void* zp_encrypt_data(const void* src, int len, int* out_len, const char* key, bool flag);

/* New buffer (free with zp_free) holding len deciphered bytes; *out_len = len. A len that is not
 * a multiple of 8 (a damaged input) deciphers its last partial block as if it were filled with
 * zero bytes and returns only its first len bytes: nothing is read or written past either
 * buffer. */
ZP_API void* zp_decrypt_data(const void* src, int len, int* out_len, const char* key, bool flag);

/* Reads src whole, enciphers or deciphers it as above and writes the result to dst, making dst's
 * missing parent folders. False only when src cannot be opened (then nothing is written); an
 * empty source gives an empty destination; an unwritable destination is not reported. */
ZP_API bool zp_encrypt_file(const char* src, const char* dst, const char* key, bool flag);
ZP_API bool zp_decrypt_file(const char* src, const char* dst, const char* key, bool flag);

ZP_END_C

#endif
