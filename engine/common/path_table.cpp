/*
 * Stores each path with its texts as one run of NUL-ended strings in large blocks, and finds it
 * through a hash table of pointers with linear probing. add and find both go through slotOf, and
 * growing replaces only the pointer table, so entries never move.
 */
#include "engine/common/path_table.h"

#include <functional>

namespace engine::common {
namespace {

// Blocks of the arena; an entry longer than a quarter of one gets a block of its own, so little
// is left unused at a block's end.
constexpr size_t kBlockBytes = 256 * 1024;

bool holds(const char* entry, std::string_view path) {
  // The NUL test keeps "a/b" from matching an entry for "a/bc".
  return std::memcmp(entry, path.data(), path.size()) == 0 && entry[path.size()] == '\0';
}

size_t hashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

void PathTable::reserve(size_t count) {
  while (slots_.size() < 2 * count) grow();
}

size_t PathTable::slotOf(std::string_view path) const {
  // Works as a modulo only because the size is a power of two. The table must not be empty, and
  // the probe ends because at least half the slots are null.
  const size_t mask = slots_.size() - 1;
  size_t slot = hashOf(path) & mask;
  while (slots_[slot] != nullptr && !holds(slots_[slot], path)) slot = (slot + 1) & mask;
  return slot;
}

void PathTable::grow() {
  std::vector<const char*> old(slots_.empty() ? 16 : slots_.size() * 2, nullptr);
  old.swap(slots_);
  for (const char* entry : old) {
    // Every entry is placed anew, since its slot depends on the table's size.
    if (entry != nullptr) slots_[slotOf(entry)] = entry;
  }
}

char* PathTable::room(size_t bytes) {
  // A large entry leaves free_ and left_ alone, so small ones go on filling the current block.
  if (bytes > kBlockBytes / 4) {
    blocks_.push_back(std::make_unique<char[]>(bytes));
    return blocks_.back().get();
  }
  if (bytes > left_) {
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    free_ = blocks_.back().get();
    left_ = kBlockBytes;
  }
  char* at = free_;
  free_ += bytes;
  left_ -= bytes;
  return at;
}

void PathTable::add(std::string_view path, std::initializer_list<std::string_view> texts) {
  // Growing comes before slotOf, whose result it would invalidate. With 16 slots, the ninth path
  // makes 18 > 16 and doubles the table.
  if (2 * (count_ + 1) > slots_.size()) grow();
  size_t slot = slotOf(path);
  if (slots_[slot] != nullptr) return;
  size_t bytes = path.size() + 1;
  for (std::string_view text : texts) bytes += text.size() + 1;
  char* entry = room(bytes);
  char* cursor = entry;
  auto put = [&cursor](std::string_view text) {
    std::memcpy(cursor, text.data(), text.size());
    cursor[text.size()] = '\0';
    cursor += text.size() + 1;
  };
  put(path);
  for (std::string_view text : texts) put(text);
  slots_[slot] = entry;
  ++count_;
}

const char* PathTable::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const char* entry = slots_[slotOf(path)];
  // For path "a" with text "x" the entry is a, NUL, x, NUL, and the result points at offset 2. A
  // path added without texts also gives a non-null pointer, good for contains but not to be read.
  return entry != nullptr ? entry + path.size() + 1 : nullptr;
}

}  // namespace engine::common
