/* MD5 digests as uppercase text, and local date-time templates.
 *
 * A digest text is the 16 bytes of the RFC 1321 digest in order, each as two uppercase
 * hexadecimal digits: always 32 characters of 0-9 and A-F. Results are new strings released with
 * zp_free. No shared state: any thread may call these at any time. */
#ifndef ZEPHANE_MD5_H
#define ZEPHANE_MD5_H

#include "zephane/export.h"

ZP_BEGIN_C

/* Digest of the string's bytes without the terminating NUL; NULL is taken as "". */
ZP_API char* zp_md5_of_string(const char* s);
/* Digest of the whole file's bytes; NULL when the file cannot be opened (or is a folder). An
 * empty file gives D41D8CD98F00B204E9800998ECF8427E. */
ZP_API char* zp_md5_of_file(const char* path);

/* The current local time through a template: Y is the year ("%4d"), M the month 1-12, D the day,
 * H the hour 0-23, F the minute and S the second (each "%02d"); every other character, lower-case
 * letters included, stands for itself. "Y-M-D H:F:S" gives "2024-05-03 14:07:09", "YMDHFS"
 * fourteen digits. All fields come from one reading of the clock. NULL for an empty or NULL
 * template. */
ZP_API char* zp_date_time(const char* format);

ZP_END_C

#endif
