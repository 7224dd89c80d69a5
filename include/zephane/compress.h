/* gzip streams, single-file packages and the folder archive.
 *
 * Every stream made here is gzip (RFC 1952) from zlib's deflate with level -1 (the default), method
 * 8, window bits 31, memory level 8 and the default strategy, behind zlib's default header (no
 * name, no time stamp): the same input gives the same bytes with any build of the same zlib.
 * Decompression accepts gzip streams only; zlib-wrapped or raw deflate input is a data error.
 * Compression holds whole files in memory; the file and archive decompressors read and write in
 * steps, so their memory does not grow with the file. Sizes are 32-bit signed.
 *
 * Folder archive: records one after the other, nothing before, between or after them. A record is
 * N (4 bytes), D (4 bytes), N bytes of name, D bytes of gzip stream; integers are unsigned
 * little-endian; the name is the path relative to the packed folder with '/' between folders and
 * no NUL. Records follow the folder walk's order. Empty files are not stored.
 *
 * Nothing here keeps state: every function may run on several threads at once on different
 * files. */
#ifndef ZEPHANE_COMPRESS_H
#define ZEPHANE_COMPRESS_H

#include "zephane/export.h"

ZP_BEGIN_C

/* Deflates src_len bytes of src into dst, whose capacity is *dst_len.
 * 0: done, *dst_len holds the stream's length.
 * -1: src NULL or src_len <= 0, zlib failure, or dst filled while the stream was being finished.
 * > 0: dst filled up before all input was taken; the count of source bytes not taken.
 * *dst_len is left unchanged unless the result is 0. */
ZP_API int zp_zip_compress_data(const void* src, int src_len, void* dst, int* dst_len);

/* Inflates the gzip stream in src into dst, whose capacity is *dst_len, and stores the count
 * produced in *dst_len.
 * 0: the stream ended, or dst filled up, or src ran out before the stream's end (then the trailer
 *    was not checked and *dst_len holds what the input gave); bytes after the stream are ignored.
 * -3: data error (not gzip, damaged data, or a trailer that does not match).
 * -7: the inflater could not be set up. -8: any other inflate error. -9: the inflater's state was
 *     missing at the end.
 * *dst_len is left unchanged unless the result is 0. */
ZP_API int zp_zip_decompress_data(const void* src, uint32_t src_len, void* dst, int* dst_len);

/* Makes the single-file package of src at dst (parent folders are made). *out_size (when not NULL)
 * receives src's size, 0 when src cannot be read. The outcome is told by the result and
 * *out_result (when not NULL):
 *   true,  *out_result = length written > 0: dst holds the gzip stream.
 *   false, *out_result = 0:  the stream did not fit in twice the source's size (tiny files) or
 *                            deflate failed; dst holds the source bytes unchanged (a package
 *                            that is not compressed).
 *   false, *out_result = -1: nothing was written: src missing or empty, or dst could not be
 *                            written whole.
 * dst is replaced only once its new content is complete. */
ZP_API bool zp_zip_compress_file(const char* src, const char* dst, int* out_size, int* out_result);
/* The same entry point as zp_zip_compress_file, under a second name. */
ZP_API bool zp_zip_compress_multifile(const char* src, const char* dst, int* out_size,
                                      int* out_result);

/* Inflates the single-file package src into dst (parent folders are made once the content is
 * complete, never for a package that fails), producing at most
 * expected_size bytes. The package is read in steps, never whole.
 * 0: dst written: the whole content, or its first expected_size bytes when it is longer.
 * 1: dst could not be written whole; it keeps its earlier content.
 * 2: dst could not be created.
 * 4: src cannot be opened or is empty.
 * -3, -7, -8, -9: as zp_zip_decompress_data. -3 also for a stream that breaks off (input used up
 *     before its end) without giving more than expected_size bytes, and for a checksum that does
 *     not match; the checksum is checked whenever the content ends within expected_size plus
 *     max(expected_size, 64 MiB) bytes. dst is not touched.
 * dst is replaced only once its new content is complete, so a failure never leaves a shortened
 * or half-written file behind. */
ZP_API int zp_zip_decompress_file(const char* src, const char* dst, int expected_size);

/* Packs every non-empty file below folder (which ends with '/') into a new folder archive at
 * archive_path, in the order of zp_folder_scan; a file the walk hands over without a relative path
 * (a one-byte name directly in folder) and a file that cannot be read are left out. Every stored
 * file gets its whole stream, also a tiny one whose stream outgrows twice its size. Returns the
 * archive's size in bytes; 0 when the archive cannot be created or cannot be written whole (it is
 * then removed). */
ZP_API int zp_zip_compress_folder(const char* folder, const char* archive_path);

/* Unpacks the folder archive at archive_path below dest (which ends with '/'), making folders as
 * needed. Returns the sum of the lengths of the entries unpacked (capped at INT32_MAX); 0 when the
 * archive cannot be opened or holds nothing.
 * Never writes outside dest: a name that is absolute ('/' or '\' first), holds ':' or a NUL, or has
 * a '..' component is skipped, and so is a name longer than 1023 bytes or more than 64 folders
 * deep. At most 1048576 records are read. An entry's folders are made only once its data
 * inflated whole, so a skipped entry leaves no folder behind. An entry is written only when its stream inflates completely
 * within 64 times its compressed length; any other entry is skipped, and the reading goes on
 * with the next record. A record cut short by the end of the archive is not written and ends the
 * reading; a name length of 0 ends it too. A file is replaced only once its new content is
 * complete. */
ZP_API int zp_zip_decompress_folder(const char* archive_path, const char* dest);

ZP_END_C

#endif
