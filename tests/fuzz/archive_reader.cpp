// The folder archive reader on any bytes, unpacking into a fresh folder that lies alone inside a
// sandbox folder. Nothing may appear beside it, no temporary may stay, every file that appears
// holds what zlib makes of a record named to it, and every folder made leads to such a file.
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "zephane/compress.h"

namespace fs = std::filesystem;

namespace {

uint32_t le32(std::string_view p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}

// The name as the file system resolves it below the destination: empty and "." parts dropped.
// Empty when the name cannot be written: it leaves the folder, names a folder, or breaks a bound.
std::string resolved(const std::string& name) {
  if (name.empty() || name.size() > 1023 || name[0] == '/' || name[0] == '\\') return "";
  if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return "";
  if (std::count(name.begin(), name.end(), '/') + std::count(name.begin(), name.end(), '\\') > 64)
    return "";
  // ".." between either separator leaves the folder on some system.
  for (size_t begin = 0; begin <= name.size();) {
    size_t stop = std::min(name.find_first_of("/\\", begin), name.size());
    if (name.compare(begin, stop - begin, "..") == 0) return "";
    begin = stop + 1;
  }
  // '/' separates (on Windows '\' too); a name whose last part is empty or "." names a folder.
  const char* separators = fuzz::kBackslashSeparates ? "/\\" : "/";
  std::vector<std::string> parts;
  for (size_t begin = 0; begin <= name.size();) {
    size_t stop = std::min(name.find_first_of(separators, begin), name.size());
    std::string part = name.substr(begin, stop - begin);
    if (stop == name.size() && (part.empty() || part == ".")) return "";
    if (!part.empty() && part != ".") parts.push_back(part);
    begin = stop + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The content zlib gives a record: the whole stream within 64 times its stored length.
bool inflateRecord(std::string_view stream, std::string* out) {
  const size_t limit = 64 * stream.size();
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return false;
  out->assign(limit + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int r = Z_OK;
  while (r == Z_OK) r = inflate(&zs, Z_NO_FLUSH);
  out->resize(zs.total_out);
  inflateEnd(&zs);
  return r == Z_STREAM_END && out->size() <= limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sandbox = fuzz::scratch() + "archive/";
  const std::string dest = sandbox + "dest/";
  const std::string archive = sandbox + "input.pak";
  fuzz::removeTree(sandbox);
  fs::create_directories(dest);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(fuzz::writeFile(archive, bytes));

  // The reference: the last record whose name resolves to a path and whose stream inflates
  // whole is what that path may hold.
  std::map<std::string, std::vector<std::string>> contents;
  size_t at = 0;
  while (size - at >= 8) {
    uint32_t nameLen = le32(bytes.substr(at)), dataLen = le32(bytes.substr(at + 4));
    at += 8;
    if (nameLen == 0 || uint64_t{nameLen} + dataLen > size - at) break;
    std::string name(bytes.substr(at, nameLen));
    std::string_view stream = bytes.substr(at + nameLen, dataLen);
    at += size_t{nameLen} + dataLen;
    std::string path = resolved(name), content;
    if (!path.empty() && inflateRecord(stream, &content)) contents[path].push_back(content);
  }

  zp_zip_decompress_folder(archive.c_str(), dest.c_str());

  for (const auto& entry : fs::directory_iterator(sandbox)) {
    std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "dest" || name == "input.pak");
  }
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    std::string relative = fs::relative(entry.path(), dest).generic_string();
    // A temporary is a file, and may stay only where the archive itself named a file so; a
    // folder of that name is checked below like any other.
    FUZZ_CHECK(entry.is_directory() || entry.path().filename().string().rfind(".zptmp-", 0) != 0 ||
               contents.count(relative) != 0);
    FUZZ_CHECK(!entry.is_symlink());
    if (entry.is_directory()) {
      bool leads = false;
      for (const auto& [path, _] : contents) leads = leads || path.rfind(relative + "/", 0) == 0;
      FUZZ_CHECK(leads);
    } else {
      FUZZ_CHECK(entry.is_regular_file());
      auto found = contents.find(relative);
      FUZZ_CHECK(found != contents.end());
      std::string content = fuzz::readFile(entry.path().string());
      // An earlier record's content stays when a later one could not take the path.
      FUZZ_CHECK(std::find(found->second.begin(), found->second.end(), content) !=
                 found->second.end());
    }
  }
  fuzz::removeTree(sandbox);
  return 0;
}
