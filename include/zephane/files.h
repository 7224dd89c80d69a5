/* Whole-file input and output, path pieces, folder creation, removal and walks.
 *
 * Paths are narrow strings and only '/' separates folders here: a backslash is an ordinary
 * character. Folder arguments of zp_folder_remove and zp_folder_scan end with '/'. Sizes are
 * int: files handled here stay below 2 GiB. Strings and buffers returned are new heap blocks that
 * the caller releases with zp_free. The functions keep no state; callers make sure no other
 * thread writes a file that is being read or copied. */
#ifndef ZEPHANE_FILES_H
#define ZEPHANE_FILES_H

#include "zephane/export.h"

ZP_BEGIN_C

/* Creates or truncates the file; true when it now exists and is empty. Folders are not made. */
ZP_API bool zp_file_create(const char* path);
/* Reads the whole file. Returns the bytes read (0 for an empty file), or -1 when the file cannot
 * be opened, is a folder or is 2 GiB or larger. *data (when data is not NULL) receives a new block
 * with the bytes, or NULL for -1 and 0; *size (when not NULL) the count, 0 on failure. */
ZP_API int zp_file_read(const char* path, void** data, int* size);
/* Creates or truncates the file and writes length bytes of data (nothing when data is NULL or
 * length is not positive, leaving an empty file). Returns the bytes written, or -1 when the file
 * cannot be created or the system reports on closing that written data may be lost. Folders are
 * not made. */
ZP_API int zp_file_write(const char* path, const void* data, int length);
/* New string: path without its first strlen(base) bytes, or NULL when path is NULL or empty, when
 * base does not occur anywhere in path, or when fewer than 2 bytes remain. */
ZP_API char* zp_file_relative_path(const char* base, const char* path);
/* New string from the last '.' to the end, dot included; NULL when there is no '.' or it is the
 * last character. A dot in a folder name counts too: "a.b/c" gives ".b/c". */
ZP_API char* zp_file_suffix(const char* path);
/* true when path names an existing file that can be opened for reading; a folder does not
 * count. */
ZP_API bool zp_file_find(const char* path);
/* The C library's remove and rename: 0 on success. */
ZP_API int zp_file_remove(const char* path);
ZP_API int zp_file_rename(const char* old_path, const char* new_path);
/* Copies the whole source to the destination, making the destination's folders. When the
 * destination exists and overwrite is false, nothing is touched: false, *size 0. A missing
 * source gives false, *size 0. Otherwise *size (when not NULL) receives the source's size, also
 * when creating or writing the destination fails, and the result is true when every byte was
 * written. Copying a file onto itself leaves it as it is. */
ZP_API bool zp_file_copy(const char* src, const char* dest, int* size, bool overwrite);
/* New string: path up to and including its last '/'; NULL when there is none or it is the first
 * character. */
ZP_API char* zp_file_folder(const char* path);

/* Creates each folder named by a '/'-terminated prefix of path, left to right: "a/b/c" makes
 * "a/" and "a/b/", never "a/b/c", which is taken to be a file name. Empty components and drive
 * components ("C:/") are skipped; folders that exist, and failures, are passed over silently. */
ZP_API void zp_folder_make(const char* path);
/* Removes every entry below folder and then folder itself. Returns 0 when the tree and the folder
 * are gone, non-zero otherwise (entries that cannot be removed are passed over, and the folder
 * then stays). A symbolic link is removed as a link, never through: the folder it names is left
 * alone, also when folder itself is such a link. */
ZP_API int zp_folder_remove(const char* folder);

/* Called by zp_folder_scan for each file: base is the top folder of the walk, relative the
 * file's path below it with '/' between folders ("sub/dir/file.ext"), or NULL when that path is a
 * single byte. relative is freed when the callback returns. */
typedef void (*zp_folder_callback)(const char* base, const char* relative, void* context);
/* Walks the tree below folder depth-first in directory-listing order, calling callback for each
 * file; pass NULL as base at the top call. Symbolic links to folders are not followed (and not
 * reported). A folder that does not exist gives no call. The result is 0, -1 when folder cannot
 * be listed; callers may ignore it. */
ZP_API int zp_folder_scan(const char* folder, zp_folder_callback callback, const char* base,
                          void* context);

ZP_END_C

#endif
