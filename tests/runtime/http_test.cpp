#include "zephane/http.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/nginx.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

// The options the library sets on its easy handle pass through here on their way to libcurl, so
// a test can see their order and values: other programs rely on both. Every option the library
// sets takes a long or a pointer, which travel alike.
namespace {
std::vector<std::pair<int, intptr_t>>* gSetOptions = nullptr;
}  // namespace

extern "C" ZP_INTERPOSE int curl_easy_setopt(void* easy, int option, ...) {
  using Setopt = int (*)(void*, int, ...);
  static const Setopt real = reinterpret_cast<Setopt>(nextSymbol("curl_easy_setopt"));
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  if (gSetOptions) gSetOptions->emplace_back(option, reinterpret_cast<intptr_t>(value));
  return real(easy, option, value);
}

namespace {

struct Destroy {
  void operator()(zp_curl* curl) const { zp_curl_destroy(curl); }
};
using Curl = std::unique_ptr<zp_curl, Destroy>;

Curl makeCurl() { return Curl(zp_curl_create(nullptr, nullptr, nullptr, nullptr)); }

std::string bodyOf(zp_curl* curl) {
  int length = zp_curl_get_buffer(curl, ZP_CURL_WRITE_BUFFER, nullptr);
  if (length <= 0) return "";
  std::string text(static_cast<size_t>(length), '\0');
  EXPECT_EQ(length, zp_curl_get_buffer(curl, ZP_CURL_WRITE_BUFFER, text.data()));
  return text;
}

std::string bytesOfSize(size_t size) {
  std::string bytes(size, '\0');
  unsigned value = 12345;
  for (char& c : bytes) c = static_cast<char>((value = value * 1103515245u + 12345u) >> 16);
  return bytes;
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(0, zp_curl_init());
    served_ = new TempDir;
    ASSERT_TRUE(writeTextFile(*served_ / "file.txt", "hello from nginx\n"));
    ASSERT_TRUE(writeTextFile(*served_ / "empty.txt", ""));
    ASSERT_TRUE(writeTextFile(*served_ / "big.bin", bytesOfSize(300000)));
    NginxOptions options;
    options.extraConfig = "    location = /old { return 302 /file.txt; }\n";
    nginx_ = new NginxServer(served_->path(), options);
    ASSERT_TRUE(nginx_->start()) << nginx_->errorLog();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete served_;
    nginx_ = nullptr;
    served_ = nullptr;
    zp_curl_cleanup();
  }
  void SetUp() override {
    ASSERT_NE(nullptr, nginx_);
    curl_ = makeCurl();
    ASSERT_NE(nullptr, curl_);
  }

  int get(const std::string& path, int hint = 0) {
    return zp_curl_get(curl_.get(), (nginx_->url() + path).c_str(), 5, 20, hint);
  }

  static TempDir* served_;
  static NginxServer* nginx_;
  TempDir dir_;
  Curl curl_;
};
TempDir* HttpTest::served_ = nullptr;
NginxServer* HttpTest::nginx_ = nullptr;

TEST_F(HttpTest, GetCollectsTheBodyAndFlushesIt) {
  ASSERT_EQ(0, get("file.txt"));
  EXPECT_EQ(200, zp_curl_get_respone_code(curl_.get()));
  EXPECT_EQ("hello from nginx\n", bodyOf(curl_.get()));

  std::string out = dir_ / "new/folders/out.txt";
  EXPECT_EQ(17, zp_curl_flush_buffer(curl_.get(), out.c_str(), ZP_CURL_WRITE_BUFFER));
  EXPECT_EQ("hello from nginx\n", readTextFile(out));

  // Bit 1 wins: selector 3 answers for the read-side buffer, which a GET leaves empty.
  EXPECT_EQ(0, zp_curl_get_buffer(curl_.get(), 3, nullptr));
  EXPECT_EQ(0, zp_curl_flush_buffer(curl_.get(), out.c_str(), 3));
  EXPECT_EQ("", readTextFile(out));
  EXPECT_EQ(-1, zp_curl_get_buffer(curl_.get(), 4, nullptr));
  ASSERT_TRUE(writeTextFile(out, "old"));
  EXPECT_EQ(-1, zp_curl_flush_buffer(curl_.get(), out.c_str(), 0));
  EXPECT_EQ("", readTextFile(out));  // created empty all the same

  zp_curl_clear_buffer(curl_.get(), ZP_CURL_READ_BUFFER);
  EXPECT_EQ(17, zp_curl_get_buffer(curl_.get(), ZP_CURL_WRITE_BUFFER, nullptr));
  zp_curl_clear_buffer(curl_.get(), 3);
  EXPECT_EQ(nullptr, curl_->body);
  EXPECT_EQ(0u, curl_->body_length);
}

TEST_F(HttpTest, EmptyBodyStaysNull) {
  ASSERT_EQ(0, get("empty.txt"));
  EXPECT_EQ(200, zp_curl_get_respone_code(curl_.get()));
  EXPECT_EQ(nullptr, curl_->body);
  EXPECT_EQ(0, zp_curl_get_buffer(curl_.get(), ZP_CURL_WRITE_BUFFER, nullptr));
  std::string out = dir_ / "sub/empty.out";
  EXPECT_EQ(0, zp_curl_flush_buffer(curl_.get(), out.c_str(), ZP_CURL_WRITE_BUFFER));
  EXPECT_TRUE(fileExists(out));
  EXPECT_EQ("", readTextFile(out));
}

TEST_F(HttpTest, TransfersAppendToTheBody) {
  ASSERT_EQ(0, get("file.txt"));
  ASSERT_EQ(0, get("file.txt"));
  EXPECT_EQ("hello from nginx\nhello from nginx\n", bodyOf(curl_.get()));
}

TEST_F(HttpTest, RedirectIsFollowedAndNotFoundReported) {
  ASSERT_EQ(0, get("old"));
  EXPECT_EQ(200, zp_curl_get_respone_code(curl_.get()));
  EXPECT_EQ("hello from nginx\n", bodyOf(curl_.get()));

  // An HTTP error is no transport failure: the code tells.
  zp_curl_clear_buffer(curl_.get(), ZP_CURL_WRITE_BUFFER);
  EXPECT_EQ(0, get("missing.txt"));
  EXPECT_EQ(404, zp_curl_get_respone_code(curl_.get()));
}

TEST_F(HttpTest, SizeHintsNeverLoseBytes) {
  const std::string big = readTextFile(*served_ / "big.bin");
  struct Case { const char* name; int hint; bool prefilled; };
  const Case cases[] = {{"smaller", 10, false},       {"exact", 300000, false},
                        {"larger", 1 << 20, false},    {"negative", -5, false},
                        {"into a filled body", 10, true}, {"exact into a filled body", 300000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Curl curl = makeCurl();
    std::string want = big;
    if (c.prefilled) {
      ASSERT_EQ(0, zp_curl_get(curl.get(), (nginx_->url() + "file.txt").c_str(), 5, 20, 0));
      want = "hello from nginx\n" + big;
    }
    ASSERT_EQ(0, zp_curl_get(curl.get(), (nginx_->url() + "big.bin").c_str(), 5, 20, c.hint));
    EXPECT_EQ(c.hint, curl->size_hint);
    EXPECT_TRUE(bodyOf(curl.get()) == want);
    EXPECT_GE(curl->body_capacity, curl->body_length);
  }
}

TEST_F(HttpTest, CallbacksSeeTheTransfer) {
  struct Seen {
    double total = 0, now = 0;
    int progressCalls = 0;
    int abortAfter = 0;
    std::string headersOut;
    zp_curl* handle = nullptr;
  } seen;
  auto progress = [](double dltotal, double dlnow, double, double, void* data) {
    auto* s = static_cast<Seen*>(data);
    s->total = dltotal;
    s->now = dlnow;
    ++s->progressCalls;
    return s->abortAfter && s->progressCalls >= s->abortAfter ? 1 : 0;
  };
  auto debug = [](int type, char* data, int size, void* debugData, zp_curl* handle) {
    auto* s = static_cast<Seen*>(debugData);
    s->handle = handle;
    if (type == 2) s->headersOut.append(data, static_cast<size_t>(size));  // CURLINFO_HEADER_OUT
    return 0;
  };
  Curl curl(zp_curl_create(progress, &seen, debug, &seen));
  ASSERT_EQ(0, zp_curl_get(curl.get(), (nginx_->url() + "big.bin").c_str(), 5, 20, 0));
  EXPECT_GT(seen.progressCalls, 0);
  EXPECT_EQ(300000, seen.total);
  EXPECT_EQ(300000, seen.now);
  EXPECT_EQ(curl.get(), seen.handle);
  EXPECT_EQ(0u, seen.headersOut.rfind("GET /big.bin HTTP/1.1\r\n", 0)) << seen.headersOut;

  // A non-zero progress answer aborts the transfer.
  seen.abortAfter = 1;
  seen.progressCalls = 0;
  EXPECT_EQ(42, zp_curl_get(curl.get(), (nginx_->url() + "big.bin").c_str(), 5, 20, 0));
}

TEST_F(HttpTest, SlowServerTimesOutWithThePartKept) {
  NginxOptions slow;
  slow.limitRate = 50000;  // six seconds for big.bin
  NginxServer nginx(served_->path(), slow);
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  EXPECT_EQ(28, zp_curl_get(curl_.get(), (nginx.url() + "big.bin").c_str(), 5, 1, 300000));
  EXPECT_GT(curl_->body_length, 0u);
  EXPECT_LT(curl_->body_length, 300000u);
  const std::string big = readTextFile(*served_ / "big.bin");
  EXPECT_TRUE(std::memcmp(big.data(), curl_->body, curl_->body_length) == 0);
}

TEST(HttpLoopbackTest, PostSendsTheBodyAndALaterGetIsAGet) {
  LoopbackServer server;
  server.setReplies({LoopbackReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  ASSERT_TRUE(server.start()) << server.error();
  Curl curl = makeCurl();
  std::string url = server.url() + "webop/log";
  {
    // The body lives only for the call, as the engine's bodies do.
    std::string body = "a=1&b=it%27s+ok";
    ASSERT_EQ(0, zp_curl_post(curl.get(), url.c_str(), body.c_str(), 5, 10, 0));
  }
  EXPECT_EQ(200, zp_curl_get_respone_code(curl.get()));
  EXPECT_EQ("ok", bodyOf(curl.get()));
  ASSERT_TRUE(server.waitForRequests(1));
  const std::string request = server.requests()[0];
  EXPECT_EQ(0u, request.rfind("POST /webop/log HTTP/1.1\r\n", 0)) << request;
  EXPECT_NE(std::string::npos, request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_NE(std::string::npos, request.find("\r\nContent-Length: 15\r\n"));
  EXPECT_EQ("\r\n\r\na=1&b=it%27s+ok", request.substr(request.size() - 19)) << request;

  ASSERT_EQ(0, zp_curl_get(curl.get(), url.c_str(), 5, 10, 0));
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_EQ(0u, server.requests()[1].rfind("GET /webop/log HTTP/1.1\r\n", 0)) << server.requests()[1];
  EXPECT_EQ("okok", bodyOf(curl.get()));
}

TEST(HttpLoopbackTest, OptionsAreSetInTheirOrderOnEveryTransfer) {
  ZP_SKIP_ON_WINDOWS("way to see the calls into the libcurl linked inside zephane.dll");
  LoopbackServer server;
  LoopbackReply ok{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  server.setReplies({ok, ok, ok});
  ASSERT_TRUE(server.start()) << server.error();
  Curl curl = makeCurl();
  const std::string url = server.url() + "x";
  const std::string body = "a=1";
  const auto handle = reinterpret_cast<intptr_t>(curl.get());
  const intptr_t any = -1;  // functions and the URL: only the option is checked
  using Options = std::vector<std::pair<int, intptr_t>>;
  // URL, read callback and data, write callback and data, verbose, debug relay and data,
  // progress on, progress relay and data, no signals, connect time-out, time-out, redirects.
  auto common = [&](int connectTimeout, int timeout) {
    return Options{{20012, any}, {10009, handle}, {20011, any}, {10001, handle}, {41, 1},
                   {20094, any}, {10095, handle}, {43, 0},      {20056, any},    {10057, handle},
                   {99, 1},      {78, connectTimeout}, {13, timeout}, {52, 1}};
  };
  Options get = {{10002, any}};
  for (const auto& o : common(5, 9)) get.push_back(o);
  // A POST puts its two options after the URL, and afterwards turns the handle back to GET, so
  // that no later transfer reads the posted text after the caller has released it.
  Options post = {{10002, any}, {47, 1}, {10015, reinterpret_cast<intptr_t>(body.c_str())}};
  for (const auto& o : common(6, 7)) post.push_back(o);
  post.push_back({10015, 0});
  post.push_back({80, 1});

  struct Case {
    const char* what;
    bool isPost;
    const Options* want;
  };
  const Case cases[] = {{"get", false, &get}, {"post", true, &post}, {"get again", false, &get}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options seen;
    gSetOptions = &seen;
    int code = c.isPost ? zp_curl_post(curl.get(), url.c_str(), body.c_str(), 6, 7, 0)
                        : zp_curl_get(curl.get(), url.c_str(), 5, 9, 0);
    gSetOptions = nullptr;
    EXPECT_EQ(0, code);
    ASSERT_EQ(c.want->size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*c.want)[i].first, seen[i].first);
      if ((*c.want)[i].second != any) {
        EXPECT_EQ((*c.want)[i].second, seen[i].second);
      }
    }
  }
}

TEST(HttpLoopbackTest, TimeOutKeepsThePartThatArrived) {
  LoopbackServer server;
  LoopbackReply stall{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nhello"};
  stall.stallAfterSend = true;
  server.setReplies({stall});
  ASSERT_TRUE(server.start()) << server.error();
  Curl curl = makeCurl();
  EXPECT_EQ(28, zp_curl_get(curl.get(), (server.url() + "pkg").c_str(), 5, 1, 100000));
  EXPECT_EQ("hello", bodyOf(curl.get()));
  EXPECT_EQ(200, zp_curl_get_respone_code(curl.get()));
}

TEST(HttpLoopbackTest, ConnectionClosedEarlyIsAFailureWithThePartKept) {
  LoopbackServer server;
  LoopbackReply cut{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"};
  server.setReplies({cut});
  ASSERT_TRUE(server.start()) << server.error();
  Curl curl = makeCurl();
  EXPECT_EQ(18, zp_curl_get(curl.get(), (server.url() + "pkg").c_str(), 5, 10, 0));  // partial file
  EXPECT_EQ("partial", bodyOf(curl.get()));
}

// A certificate for 127.0.0.1 that no authority signed and its key, made once by the openssl
// command for a hundred years: Windows has no such command to make one for the test.
constexpr char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCCATagAwIBAgIUBxYmQK1TSy7ddH44zek7bPUpfHkwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxOTE4NTQ1MVoYDzIxMjYxMTI1\n"
    "MTg1NDUxWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAARmE56zGdxLfaoAxkEGtltHDUb7GwyUpvs/TES9Vx0l4bo8/f5XLr0u\n"
    "j3dYOm9shoUmsSxYstqvjAI6z9zdFQHRo2QwYjAdBgNVHQ4EFgQUqcAxD8NQLTHW\n"
    "LPnzXnxK/xXq4OgwHwYDVR0jBBgwFoAUqcAxD8NQLTHWLPnzXnxK/xXq4OgwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0kAMEYC\n"
    "IQDLgioAnKlIXSar/22RD6V0kC1v6YCIgSfMBeROaJ4U6wIhANZ+qCFbgWx+fjU7\n"
    "xWsh6TEKe7KSqzY6JLrvzWIe+5Ms\n"
    "-----END CERTIFICATE-----\n";
constexpr char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgwE5D4St8KvrGfoph\n"
    "tLHAAX6MOEYhk7WeCzsLVNBQdHyhRANCAARmE56zGdxLfaoAxkEGtltHDUb7GwyU\n"
    "pvs/TES9Vx0l4bo8/f5XLr0uj3dYOm9shoUmsSxYstqvjAI6z9zdFQHR\n"
    "-----END PRIVATE KEY-----\n";

TEST(HttpTlsTest, CertificateChecksStayOn) {
  // libcurl leaves the check to Schannel there, and Wine's takes any certificate.
  if (underWine()) GTEST_SKIP() << "Wine's Schannel does not check certificates";
  TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  if (kOnWindows) {
    ASSERT_TRUE(writeTextFile(cert, kCertificate) && writeTextFile(key, kKey));
  } else {
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 "
                          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no openssl command";
  }
  ASSERT_TRUE(writeTextFile(dir / "www/file.txt", "secret"));
  NginxOptions options;
  options.tlsCertificate = cert;
  options.tlsKey = key;
  NginxServer nginx(dir / "www", options);
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  ASSERT_EQ(0u, nginx.url().rfind("https://", 0));
  Curl curl = makeCurl();
  // A certificate no authority signed is refused, so nothing of the body arrives.
  EXPECT_EQ(60, zp_curl_get(curl.get(), (nginx.url() + "file.txt").c_str(), 5, 10, 0));
  EXPECT_EQ(nullptr, curl->body);
}

TEST(HttpNullTest, NullHandle) {
  EXPECT_EQ(-1, zp_curl_get(nullptr, "http://127.0.0.1/", 1, 1, 0));
  EXPECT_EQ(-1, zp_curl_post(nullptr, "http://127.0.0.1/", "a", 1, 1, 0));
  EXPECT_EQ(0, zp_curl_get_respone_code(nullptr));
  EXPECT_EQ(-1, zp_curl_get_buffer(nullptr, 2, nullptr));
  EXPECT_EQ(-1, zp_curl_flush_buffer(nullptr, "x", 2));
  zp_curl_clear_buffer(nullptr, 3);
  zp_curl_destroy(nullptr);
}

TEST(HttpFlushTest, UnwritablePathFails) {
  TempDir dir;
  ASSERT_TRUE(writeTextFile(dir / "file", "x"));
  Curl curl = makeCurl();
  EXPECT_EQ(-1, zp_curl_flush_buffer(curl.get(), (dir / "file/out").c_str(), 2));
}

}  // namespace
