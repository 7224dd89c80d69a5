/*
 * Loads an XML configuration into a zp_config slot, as a parsed document plus two lists of
 * records, and answers lookups from the lists. openConfig picks a slot and loadConfigFile empties
 * it, creates both lists and has the XML loader call readConfigElement for the elements it visits.
 * Each record keeps malloc'd copies of its texts and the element it came from, so changePair can
 * update record and document together and saveConfig then writes the changed document. Loading and
 * releasing share one mutex, because the visitor finds its target through a single global slot.
 */
#include "engine/common/config.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/file_system.h"
#include "runtime/barrier.h"

#include "zephane/queue.h"
#include "zephane/strings.h"

namespace engine::common {
namespace {

// Attribute texts are cut here, the limit of the runtime's formatter that later builds paths and
// URLs from them.
constexpr size_t kMaxValueLength = 1023;
// A configuration is a page of Pairs and Filters; a file past this size is no configuration of
// ours (a manifest that never ended) and is not parsed at all.
constexpr off_t kMaxFileSize = 4 << 20;

// The loader's visitor has no context argument: loading goes through this slot, one load at a
// time.
std::mutex loadMutex;
zp_config* loadingSlot = nullptr;

// The result is malloc'd and belongs to the caller; NULL means only that memory ran out, since a
// null text is copied as an empty one. A text of 2000 bytes takes an allocation of 1024: 1023
// bytes and the NUL.
char* copyText(const char* text) {
  if (text == nullptr) text = "";
  size_t length = strnlen(text, kMaxValueLength);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// A copy of the selected element's attribute (empty when it has none), leaving the selected
// attribute as it was.
char* copyAttribute(zp_xml_node* element, const char* name) {
  // The lookup goes through the XML wrapper's current selection, which is saved here and put back
  // after the copy, so one attribute can be read after another without disturbing the visitor's
  // caller.
  zp_xml_attribute attribute = element->attribute(name);
  void* previous = zp_xml_select_attribute(attribute.attribute);
  char* copy = copyText(attribute.attribute != nullptr ? attribute.value() : "");
  zp_xml_select_attribute(previous);
  return copy;
}

// names and codes run in parallel, so a new word needs its code at the same index and a larger
// count in the caller. The comparison is exact, case included; an unknown or empty word gives -1.
int codeOf(const char* text, const char* const* names, const int* codes, int count) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(text, names[i]) == 0) return codes[i];
  }
  return -1;
}

int stepCode(const char* text) {
  static const char* const names[] = {"packet", "require", "compress", "extract"};
  static const int codes[] = {ZP_STEP_PACKET, ZP_STEP_REQUIRE, ZP_STEP_COMPRESS, ZP_STEP_EXTRACT};
  return codeOf(text, names, codes, 4);
}

int typeCode(const char* text) {
  static const char* const names[] = {"include", "exclude"};
  static const int codes[] = {ZP_FILTER_INCLUDE, ZP_FILTER_EXCLUDE};
  return codeOf(text, names, codes, 2);
}

int kindCode(const char* text) {
  static const char* const names[] = {"suffix", "path"};
  static const int codes[] = {ZP_KIND_SUFFIX, ZP_KIND_PATH};
  return codeOf(text, names, codes, 2);
}

// Accepts a record that is only partly filled: calloc leaves unset texts null, and free ignores
// null.
void freePair(zp_pair* pair) {
  if (pair == nullptr) return;
  std::free(pair->key);
  std::free(pair->value);
  std::free(pair);
}

void freeFilter(zp_filter* filter) {
  if (filter == nullptr) return;
  std::free(filter->value);
  std::free(filter);
}

// zp_strcmp is nonzero for equal texts, the reverse of std::strcmp, so its result serves directly
// as the match.
bool pairKeyEquals(void* item, const void* key) {
  return zp_strcmp(static_cast<zp_pair*>(item)->key, static_cast<const char*>(key));
}

struct PairChange {
  const char* key;
  const char* value;
};

// Runs under the pairs list's lock, so the record's value is replaced while the lock is held.
bool changePair(void* item, const void* context) {
  zp_pair* pair = static_cast<zp_pair*>(item);
  const PairChange* change = static_cast<const PairChange*>(context);
  if (!zp_strcmp(pair->key, change->key)) return false;
  const char* value = change->value != nullptr ? change->value : "";
  // The wrapper acts on whatever node and attribute are selected, so this Pair's node has to be
  // selected before its attribute is written. Both earlier selections are restored afterwards, in
  // reverse order.
  void* previousNode = zp_xml_select_node(pair->element.node);
  zp_xml_attribute attribute = pair->element.attribute("value");
  void* previousAttribute = zp_xml_select_attribute(attribute.attribute);
  if (attribute.attribute != nullptr) attribute.set_value(value);
  zp_xml_select_attribute(previousAttribute);
  zp_xml_select_node(previousNode);
  // The new text is copied before the old one is freed, so a failed allocation leaves the record
  // with its former value instead of none.
  char* copy = copyText(value);
  if (copy != nullptr) {
    std::free(pair->value);
    pair->value = copy;
  }
  return true;
}

// Both callers hold loadMutex. Records are popped and freed one by one before their list is
// destroyed, since each owns separate allocations, and the pointers are nulled so that a second
// release finds no lists.
void releaseSlot(zp_config* config) {
  if (config->pairs != nullptr) {
    while (zp_queue_size(config->pairs) > 0)
      freePair(static_cast<zp_pair*>(zp_queue_pop(config->pairs)));
    zp_queue_destroy(config->pairs);
    config->pairs = nullptr;
  }
  if (config->filters != nullptr) {
    while (zp_queue_size(config->filters) > 0) {
      freeFilter(static_cast<zp_filter*>(zp_queue_pop(config->filters)));
    }
    zp_queue_destroy(config->filters);
    config->filters = nullptr;
  }
  zp_xml_destroy_document(config->document);
  config->document = nullptr;
}

// The loader's visitor: appends a Pair or Filter record for the selected element to the slot
// being loaded; other elements are skipped.
void readConfigElement(zp_xml_node* element) {
  zp_config* slot = loadingSlot;
  // The slot is null outside a load, so a visit at any other time does nothing.
  if (slot == nullptr || element == nullptr) return;
  const char* name = element->name();
  if (std::strcmp(name, "Filter") == 0) {
    zp_filter* filter = static_cast<zp_filter*>(std::calloc(1, sizeof(zp_filter)));
    if (filter == nullptr) return;
    filter->element = *element;
    char* step = copyAttribute(element, "step");
    char* type = copyAttribute(element, "type");
    char* kind = copyAttribute(element, "kind");
    // An unknown word, a missing attribute and a failed copy all end as -1; the Filter is kept in
    // the list all the same, so users of the list have to expect that code.
    filter->step = step ? stepCode(step) : -1;
    filter->type = type ? typeCode(type) : -1;
    filter->kind = kind ? kindCode(kind) : -1;
    std::free(step);
    std::free(type);
    std::free(kind);
    filter->value = copyAttribute(element, "value");
    // The list takes the record over only when the push succeeds; otherwise it is freed here and
    // the load goes on without it.
    if (filter->value == nullptr || !zp_queue_push_back(slot->filters, filter)) freeFilter(filter);
  } else if (std::strcmp(name, "Pair") == 0) {
    zp_pair* pair = static_cast<zp_pair*>(std::calloc(1, sizeof(zp_pair)));
    if (pair == nullptr) return;
    pair->element = *element;
    pair->key = copyAttribute(element, "key");
    pair->value = copyAttribute(element, "value");
    if (pair->key == nullptr || pair->value == nullptr || !zp_queue_push_back(slot->pairs, pair)) {
      freePair(pair);
    }
  }
}

}  // namespace

void loadConfigFile(zp_config* slot, const char* path) {
  if (slot == nullptr) return;
  std::lock_guard<std::mutex> lock(loadMutex);
  releaseSlot(slot);
  // The lists must exist and loadingSlot must be set before the parse, because the visitor pushes
  // into them while zp_xml_load_file is still running.
  slot->pairs = zp_queue_create(ZP_CONFIG_CAPACITY);
  slot->filters = zp_queue_create(ZP_CONFIG_CAPACITY);
  loadingSlot = slot;
  PlatformFileStatus st;
  // A file of exactly 4194304 bytes is still parsed, one byte more is not. When the status cannot
  // be read the path goes to the loader as it is.
  bool tooLarge = path != nullptr && platformStatus(path, &st) && st.size > kMaxFileSize;
  slot->document = zp_xml_load_file(tooLarge || path == nullptr ? "" : path, readConfigElement);
  loadingSlot = nullptr;
}

void releaseConfig(zp_config* slot) {
  if (slot == nullptr) return;
  std::lock_guard<std::mutex> lock(loadMutex);
  releaseSlot(slot);
}

const char* configValue(const zp_config* config, const char* key) {
  if (config == nullptr || config->pairs == nullptr) return nullptr;
  void* found = nullptr;
  // A negative result and a null item both count as not found, so the caller sees one answer,
  // NULL, for a missing key.
  if (zp_queue_find(config->pairs, key, pairKeyEquals, &found) < 0 || found == nullptr) {
    return nullptr;
  }
  return static_cast<zp_pair*>(found)->value;
}

int configNumber(const zp_config* config, const char* key) {
  const char* text = configValue(config, key);
  if (text == nullptr) return 0;
  // "12abc" gives 12 and "3000000000" gives 2147483647. strtoll stops at the limits of long long
  // by itself, so even longer digit strings still reach the right clamp below.
  long long number = std::strtoll(text, nullptr, 10);
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<int>(number);
}

}  // namespace engine::common

using namespace engine::common;
using zp::guard;
using zp::guardVoid;

// Any type other than the two named gives NULL and loads nothing. Opening the same type again
// reloads the same slot, which ends the records and texts of the earlier open. A non-null result
// does not tell that the file was read.
ZP_API zp_config* openConfig(const char* path, int type) {
  return guard<zp_config*>(nullptr, [&]() -> zp_config* {
    zp_config* slot = type == ZP_CONFIG_MAKE     ? makeSlot()
                      : type == ZP_CONFIG_UPDATE ? manifestSlot()
                                                 : nullptr;
    if (slot != nullptr) loadConfigFile(slot, path);
    return slot;
  });
}

ZP_API void configSetPairValue(zp_config* config, const char* key, const char* value) {
  if (config == nullptr || config->pairs == nullptr) return;
  guardVoid([&] {
    // The change lives on this stack frame, which is enough because the list calls changePair
    // during the search itself. A key without a Pair changes nothing; no Pair is added.
    PairChange change{key, value};
    zp_queue_find(config->pairs, &change, changePair, nullptr);
  });
}

ZP_API void saveConfig(zp_config* config, const char* path) {
  if (config == nullptr || config->document == nullptr || path == nullptr) return;
  // What is written is the document, not the records, which is why changePair sets the attribute
  // as well as the record's text.
  guardVoid([&] { zp_xml_save_file(path, config->document); });
}

ZP_API void closeConfig(zp_config* config) {
  guardVoid([&] { releaseConfig(config); });
}
