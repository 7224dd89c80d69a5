// gzip inflation of any bytes, from memory and from a package file, checked against zlib used
// directly: the same content for every stream zlib finishes, never a whole stream where zlib
// finds none. The file form must write exactly the stream's content, and only for a stream that
// ends with its right trailer: any other input leaves neither the file nor its folder.
#include <zlib.h>

#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "zephane/compress.h"

namespace {

struct Reference {
  int result = Z_OK;  // zlib's last answer
  std::string out;
};

// One inflate call over all the input into cap bytes of room, as far as zlib goes.
Reference inflateOnce(std::string_view in, size_t cap) {
  Reference ref;
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) std::abort();
  ref.out.assign(cap, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(ref.out.data());
  zs.avail_out = static_cast<uInt>(cap);
  ref.result = inflate(&zs, Z_NO_FLUSH);
  ref.out.resize(zs.total_out);
  inflateEnd(&zs);
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the room: from none to more than any input here inflates to.
  const size_t caps[] = {0, 1, 7, 100, 4096, 65536, 1 << 20};
  const size_t cap = caps[data[0] % 7];

  std::string out(cap, '\0');
  int length = static_cast<int>(cap);
  int code = zp_zip_decompress_data(in.data(), static_cast<uint32_t>(in.size()),
                                    cap ? out.data() : nullptr, &length);
  if (cap > 0) {
    // A stream zlib finishes comes out the same, to the byte. On any other input the inflater
    // may see a fault some bytes before or after zlib does (isa-l decodes in larger steps), so it
    // may say "damaged" where zlib has not judged yet, or not yet where zlib has; what it gave is
    // then a start of what zlib gave, or the other way round. Neither ever passes for whole.
    Reference ref = inflateOnce(in, cap);
    const std::string ours = code == 0 ? out.substr(0, static_cast<size_t>(length)) : "";
    auto startsWith = [](const std::string& text, const std::string& start) {
      return text.compare(0, start.size(), start) == 0;
    };
    if (ref.result == Z_STREAM_END) {
      FUZZ_CHECK(code == 0);
      FUZZ_CHECK(ours == ref.out);
    } else if (ref.result == Z_OK && ref.out.size() == cap) {
      // The room ran out before zlib judged the rest: a fault just after it may already be seen.
      FUZZ_CHECK(code == 0 || code == -3);
      if (code == 0) FUZZ_CHECK(ours == ref.out);
    } else {
      FUZZ_CHECK(code == 0 || code == -3);
      if (code == 0) FUZZ_CHECK(startsWith(ours, ref.out) || startsWith(ref.out, ours));
    }
  }

  // The package form, its destination in a folder that does not exist yet.
  const std::string folder = fuzz::scratch() + "gzip/";
  const std::string package = folder + "input.pkg";
  const std::string target = folder + "sub/dir/out.bin";
  fuzz::removeTree(folder);
  std::filesystem::create_directories(folder);
  FUZZ_CHECK(fuzz::writeFile(package, in));
  // Deflate expands at most 1032 times: the whole content is checked.
  Reference whole = inflateOnce(in, 1100 * in.size() + 1024);
  bool complete = whole.result == Z_STREAM_END;
  int expected = static_cast<int>(whole.out.size());
  int result = zp_zip_decompress_file(package.c_str(), target.c_str(), expected);
  if (in.empty()) {
    FUZZ_CHECK(result == 4);
  } else if (complete) {
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(fuzz::readFile(target) == whole.out);
  } else {
    FUZZ_CHECK(result != 0);
  }
  FUZZ_CHECK(std::filesystem::exists(folder + "sub") == (result == 0));
  fuzz::removeTree(folder);
  return 0;
}
