// The configuration reader on any file. Whatever it holds, every text kept is at most 1023
// bytes, and each key answers with the first Pair of that key among the first 64, as pugixml
// used directly reads them.
#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "engine/common/config.h"
#include "tests/fuzz/fuzz_support.h"

using engine::common::configValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch() + "config.xml";
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(fuzz::writeFile(path, bytes));

  zp_config config{};
  engine::common::loadConfigFile(&config, path.c_str());

  pugi::xml_document reference;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (reference.load_buffer(bytes.data(), bytes.size())) {
    for (pugi::xml_node child = reference.first_child().first_child(); child;
         child = child.next_sibling()) {
      if (std::strcmp(child.name(), "Pair") != 0 || pairs.size() == ZP_CONFIG_CAPACITY) continue;
      auto cut = [](const char* text) { return std::string(text, strnlen(text, 1023)); };
      pairs.emplace_back(cut(child.attribute("key").value()), cut(child.attribute("value").value()));
    }
  }
  for (const auto& [key, value] : pairs) {
    if (key.find('\0') != std::string::npos) continue;
    const char* got = configValue(&config, key.c_str());
    FUZZ_CHECK(got != nullptr);
    for (const auto& [firstKey, firstValue] : pairs) {
      if (firstKey != key) continue;
      FUZZ_CHECK(firstValue == got);
      break;
    }
  }
  engine::common::releaseConfig(&config);
  return 0;
}
