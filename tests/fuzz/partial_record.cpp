// The partial-download record on any bytes: what it accepts is exactly a record the writer makes
// (so nothing else is ever sent back to a server), with a digest of 32 hex digits and a
// validator of printable ASCII.
#include <string>

#include "runtime/transfer.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string digest, validator;
  if (!zp::parsePartialRecord(text, &digest, &validator)) return 0;
  FUZZ_CHECK(zp::partialRecord(digest, validator) == text);
  FUZZ_CHECK(digest.size() == 32);
  FUZZ_CHECK(!validator.empty() && validator.size() <= 256);
  for (char c : validator) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  return 0;
}
