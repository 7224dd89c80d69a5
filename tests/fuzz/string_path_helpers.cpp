// The string and path helpers on any texts, each against a plain std::string reference: searches
// and substrings, form encoding both ways, and the path rules that keep names from the server
// inside the installation.
#include <algorithm>
#include <cctype>
#include <string>

#include "engine/update/run.h"
#include "runtime/file_kit.h"
#include "tests/fuzz/fuzz_support.h"
#include "zephane/strings.h"

namespace {

std::string take(char* s) {
  std::string out = s ? s : "(null)";
  zp_free(s);
  return out;
}

// The safe-name rule written out the long way: split at '/', look at each part.
bool referenceSafe(const std::string& name, size_t maxLength) {
  if (name.empty() || name.size() > maxLength || name[0] == '/') return false;
  size_t begin = 0;
  for (;;) {
    size_t end = std::min(name.find('/', begin), name.size());
    std::string part = name.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
      if (c == '\\' || c == ':' || c < 0x20) return false;
    }
    if (end == name.size()) return true;
    begin = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces pieces(data, size);
  std::string s = pieces.next('\0');
  std::string pattern = pieces.next('\0');
  int start = pieces.rest().empty() ? 0 : static_cast<signed char>(pieces.rest()[0]);
  char c = pattern.empty() ? 'a' : pattern[0];

  // Searches; an empty subject answers -1.
  auto want = [&](size_t at) { return s.empty() || at == std::string::npos ? -1 : int(at); };
  size_t from = static_cast<size_t>(std::max(start, 0));
  FUZZ_CHECK(zp_find_char(s.c_str(), start, c) ==
             (from > s.size() ? -1 : want(s.find(c, from))));
  FUZZ_CHECK(zp_find_last_char(s.c_str(), c) == want(s.rfind(c)));
  FUZZ_CHECK(zp_find_string(s.c_str(), start, pattern.c_str()) ==
             (from > s.size() ? -1 : want(s.find(pattern, from))));
  FUZZ_CHECK(zp_find_last_string(s.c_str(), pattern.c_str()) == want(s.rfind(pattern)));

  // Substrings from first to last, both included.
  int first = start, last = static_cast<int>(pattern.size());
  std::string sub = take(zp_sub_string(s.c_str(), first, last));
  bool possible = first >= 0 && first < last && last < static_cast<int>(s.size());
  FUZZ_CHECK(sub == (possible ? s.substr(first, last - first + 1) : "(null)"));

  // Form encoding: letters and digits only, and decoding gives the text back.
  std::string encoded = take(zp_url_encode(s.c_str()));
  FUZZ_CHECK(std::all_of(encoded.begin(), encoded.end(), [](unsigned char e) {
    return std::isalnum(e) || e == '+' || e == '%';
  }));
  FUZZ_CHECK(take(zp_url_decode(encoded.c_str())) == s);
  FUZZ_CHECK(take(zp_url_decode(s.c_str())).size() <= s.size());

  // Path rules: the safe name is the reference's; it is contained; and an installation name
  // is safe and fits the formatting limit with its temporary suffix.
  bool safe = zp::isSafeRelativePath(s.c_str(), 1023);
  FUZZ_CHECK(safe == referenceSafe(s, 1023));
  if (safe) FUZZ_CHECK(zp::isContainedRelativePath(s));
  std::string root = "/srv/" + pattern.substr(0, 40) + "/";
  if (engine::update::isSafeName(root, s.c_str())) {
    FUZZ_CHECK(referenceSafe(s, 1023));
    FUZZ_CHECK(root.size() + s.size() + 5 < 1023);
  }
  bool hex = s.size() == 32 && std::all_of(s.begin(), s.end(), [](unsigned char h) {
               return std::isxdigit(h) != 0;
             });
  FUZZ_CHECK(engine::update::isDigestText(s.c_str()) == hex);
  return 0;
}
