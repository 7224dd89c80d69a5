// The names the update engine keeps for itself inside an installation folder. A release file
// under one of them would be overwritten, deleted or mistaken for the engine's own, so the maker
// refuses such an input file and the update refuses such an item.
#pragma once

#include <string>
#include <string_view>

namespace engine::common {

// The manifest's (or maker configuration's) database and archive names; NULL or "" for none.
struct EngineFileNames {
  const char* remote = nullptr;   // the local copy of the release database
  const char* local = nullptr;    // the installation's state database
  const char* require = nullptr;  // the required-files archive, fetched beside the files
};

// What the engine uses the relative path for, or "" when the path is free for a release file.
// Covers "update.xml", "release.json" (the last signed statement accepted), the temporary release database "temp.sqlite", the three names above and
// the SQLite companions of the databases ("-journal", "-wal", "-shm"), every name ending in the
// download suffix ".zpdl", every name whose last part holds ".zptmp-" (the temporaries of
// whole-file writes) or ".zpkept" (a user's files the update moved out of a release file's way)
// and the set-aside copies of an unreadable state database.
std::string engineFileUse(std::string_view path, const EngineFileNames& names);

// The name an unreadable state database is set aside under is this suffix after its own name,
// then a time stamp.
inline constexpr const char* kSetAsideSuffix = ".unreadable-";

}  // namespace engine::common
