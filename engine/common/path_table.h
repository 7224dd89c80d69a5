// Paths with a few short texts each, kept in one arena behind an open-addressed table. An update
// looks up every file of a release among every file of the installation; for a few hundred
// thousand files, a node and an item allocated per path would cost several times the texts.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace engine::common {

class PathTable {
 public:
  PathTable() = default;
  PathTable(const PathTable&) = delete;
  PathTable& operator=(const PathTable&) = delete;
  PathTable(PathTable&&) = default;
  PathTable& operator=(PathTable&&) = default;

  // Room for count paths without growing the table.
  void reserve(size_t count);
  // Adds path and its texts unless the path is there already (the first one stays). Neither may
  // hold a NUL. Throws std::bad_alloc.
  void add(std::string_view path, std::initializer_list<std::string_view> texts = {});
  // The first of path's texts (each ends with a NUL and is followed by the next, see next), or
  // nullptr when the path is not in the table. Valid as long as the table.
  const char* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The text that follows text in its entry.
  static const char* next(const char* text) { return text + std::strlen(text) + 1; }

  // Calls visit(std::string_view path) for every path, in no particular order; a visit that
  // returns false ends it.
  template <class Visit>
  void forEach(Visit visit) const {
    for (const char* entry : slots_) {
      if (entry != nullptr && !visit(std::string_view(entry))) return;
    }
  }

 private:
  size_t slotOf(std::string_view path) const;
  void grow();
  char* room(size_t bytes);

  std::vector<const char*> slots_;  // a power of two of them, at most half in use
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
  size_t count_ = 0;
};

}  // namespace engine::common
