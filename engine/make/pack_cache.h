// The maker's memory of what it packed: one SQLite database in the Output folder that maps each
// input file, as it was when packed, to the package it got and the release folder holding it, so
// that a later make into the same Output links that package instead of compressing the file again.
//
// What the cache trusts, and nothing more:
//   - a file whose size, modification and change times (nanoseconds), device, inode and execute
//     bit are those recorded still has the content it had then. The change time cannot be set by
//     a program, so a tool that restores the modification time after writing (same size, same
//     second) is still seen. Stamps younger than the settling margin when the maker looked at
//     the file are never recorded: a later write within the same clock tick of the file system
//     would leave every stamp as it was.
//   - a package below Output that is a regular file of the recorded size holds the bytes it was
//     made with (packages are only ever renamed into place, never written where they lie).
//   - a required file's copy, or a required-files archive, that the maker made in a release
//     folder is unchanged while its size, times, device and inode are those recorded.
//   - the database is the publisher's own: a damaged one, one of another format version or
//     packer, or one whose tables are not exactly the cache's is refused as a whole; an entry
//     whose fields are not what a packer could have written is passed over.
// Anything else means the file is packed again. Deleting the cache is always safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/sql.h"

namespace engine::make {

// The cache's file name in the Output folder. No release may be named so (or start so): its
// folder would take the cache's place.
inline constexpr const char* kPackCacheName = ".zpmake-cache.sqlite";

// A file as stat(2) saw it (links followed).
struct FileStamp {
  int64_t size = -1;  // -1: the file could not be examined
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool executable = false;  // owner execute bit
};

// stat(2) of path into *stamp; false (stamp->size -1) when it fails.
bool stampFile(const std::string& path, FileStamp* stamp);

// A file the maker made below Output (a required file's copy, the required-files archive) as one
// text: its size, times, device and inode, links not followed; "" when it is not a regular file.
std::string madeFileStamp(const std::string& path);

// The filter outcomes and packer that shape a file's package and row, as one text compared
// whole: any difference, a new zlib included, means another package.
std::string packSettings(bool required, bool compressed, bool extract);

// What a file was packed into.
struct PackedFile {
  std::string digest;      // the package's MD5, 32 upper-case hexadecimal digits
  std::string fileDigest;  // the file's own MD5, likewise
  int64_t capacity = 0;    // the file's bytes
  int64_t usize = 0;       // the package's bytes
  bool compressed = false;
  bool extract = false;
  bool executable = false;
  std::string release;  // the release folder below Output holding <digest>.pkg
  // For a required file: madeFileStamp of its copy in that release's require/ folder, "" when
  // there is none.
  std::string requireCopy;
};

// One file's line in the cache.
struct PackCacheEntry {
  std::string relative;
  FileStamp stamp;
  std::string settings;
  PackedFile packed;
};

// The required-files archive a make left: named name in release, holding the records that
// signature stands for (see the maker's archiveSignature), and as made (madeFileStamp).
struct ArchiveEntry {
  std::string name;
  std::string signature;
  std::string release;
  std::string stamp;
};

// Whether name can be a release folder that holds packages: one path component, no control
// character, not the cache's own name.
bool isReleaseName(const std::string& name);

// The cache as read at the start of a make. Not for several threads at once.
class PackCache {
 public:
  PackCache();
  ~PackCache();
  PackCache(const PackCache&) = delete;
  PackCache& operator=(const PackCache&) = delete;

  // Opens output's cache (output ends with '/') read-only and checks it whole. false when it is
  // missing (*why empty) or refused (*why says why); find() then finds nothing.
  bool open(const std::string& output, std::string* why);

  // The entry of relative when its stamp and settings are exactly these and its fields are
  // sound; false otherwise, also on any read error.
  bool find(const std::string& relative, const FileStamp& stamp, const std::string& settings,
            PackedFile* packed);

  // The archive named name whose records are those signature stands for; false otherwise.
  bool findArchive(const std::string& name, const std::string& signature, ArchiveEntry* entry);

  // Lets the cache go; find() then finds nothing. Windows renames nothing over a file that is
  // open, so the cache is closed before writePackCache replaces it.
  void close();

 private:
  common::SqlConnection db_;
  common::SqlStatement lookup_;
  common::SqlStatement archiveLookup_;
  int progressCalls_ = 0;
};

// Replaces output's cache with exactly these entries and archive (may be NULL): written whole
// under a temporary name and renamed into place, so that a reader sees the old cache or the new
// one. No PackCache of output may be open then. false (*why) when it cannot be written; the old
// cache is then left as it was.
bool writePackCache(const std::string& output, const std::vector<PackCacheEntry>& entries,
                    const ArchiveEntry* archive, std::string* why);

}  // namespace engine::make
