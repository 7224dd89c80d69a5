// Signed releases as a publisher and a player meet them: zpmake makes the keys and signs, nginx
// on 127.0.0.1 serves, zpupdate trusts a key and refuses whatever its publisher did not sign,
// leaving the installation byte for byte as it was.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "engine/common/statement.h"
#include "tests/engine/update/update_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/process.h"
#include "tests/support/system.h"

using namespace updatetest;

namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs a tool of the build in dir (its engine log lands there).
Ran run(const std::string& dir, const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {buildProgram(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran ran;
  ran.code = runProgram(argv, dir, dir + "out.txt", dir + "err.txt");
  ran.out = programOutput(dir + "out.txt");
  ran.err = programOutput(dir + "err.txt");
  return ran;
}

// The paths where two trees differ, "" when they are the same: a failure names files, not bytes.
std::string differences(const Tree& want, const Tree& got) {
  std::string d;
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    if (it == got.end()) d += "missing " + path + "\n";
    else if (it->second != bytes) d += "changed " + path + "\n";
  }
  for (const auto& entry : got) {
    if (!want.count(entry.first)) d += "added " + entry.first + "\n";
  }
  return d;
}

// The game's files of an installation, without the engine's own.
Tree gameFiles(const std::string& root) {
  return readTree(root, {"update.lock", "update.xml", "package.db", "local.sqlite", "release.json"});
}

// Folders named without their trailing '/': Windows' C runtime does not find one named with it.
void copyFolder(const std::string& from, const std::string& to) {
  auto folder = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return nativePath(path);
  };
  fs::remove_all(folder(to));
  fs::copy(folder(from), folder(to), fs::copy_options::recursive);
}

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx_.start()) << nginx_.errorLog();
    keyA_ = keygen("a.key");
    keyB_ = keygen("b.key");
    writeTextFile(work_ / "make.xml",
                  "<?xml version=\"1.0\"?>\n<Make>\n"
                  "\t<Pair key=\"Input\" value=\"" + input_.path() + "\"/>\n"
                  "\t<Pair key=\"Output\" value=\"" + served_.path() + "\"/>\n"
                  "\t<Pair key=\"Remote\" value=\"package.db\"/>\n"
                  "\t<Pair key=\"Require\" value=\"require.pak\"/>\n"
                  "\t<Filter step=\"require\" type=\"include\" kind=\"suffix\" value=\".req\"/>\n"
                  "</Make>\n");
  }

  std::string keygen(const std::string& name) {
    Ran ran = run(work_.path(), "zpmake", {"--keygen", work_ / name});
    EXPECT_EQ(0, ran.code) << ran.err;
    std::string key = ran.out.substr(0, ran.out.find('\n'));
    EXPECT_EQ(44u, key.size()) << ran.out;
    return key;
  }

  // Publishes input_ as release version into served_, signed by the keys given.
  void publish(const std::string& version, const std::vector<std::string>& keys,
               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-q", "--release", version, "--manifest", nginx_.url()};
    for (const std::string& k : keys) args.insert(args.end(), {"--sign", work_ / k});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(work_ / "make.xml");
    Ran ran = run(work_.path(), "zpmake", args);
    ASSERT_EQ(0, ran.code) << ran.err;
  }

  Ran update(const std::string& root, const std::vector<std::string>& keys) {
    std::vector<std::string> args;
    for (const std::string& k : keys) args.insert(args.end(), {"--trusted-key", k});
    args.insert(args.end(), {nginx_.url(), root});
    return run(work_.path(), "zpupdate", args);
  }

  // Signs what the served statement says after edit, with the secret key file given.
  void resign(const std::string& keyFile,
              const std::function<void(engine::common::Statement&)>& edit) {
    engine::common::Statement s;
    std::string why;
    ASSERT_TRUE(engine::common::readStatement(readAll(served_ / "release.json"), &s, &why)) << why;
    edit(s);
    zp::SecretKey secret{};
    std::string keyText = readAll(work_ / keyFile);
    ASSERT_TRUE(zp::base64Decode(keyText.substr(keyText.find('\n') + 1), secret.data(), 64));
    std::string text;
    ASSERT_TRUE(engine::common::writeSignedStatement(s, {secret}, &text, &why)) << why;
    writeTextFile(served_ / "release.json", text);
  }

  TempDir work_, input_, served_, install_, evil_;
  Nginx nginx_{served_.path()};
  std::string keyA_, keyB_;
};

TEST_F(SigningTest, KeygenWritesAnOwnerOnlyKeyAndNeverReplacesOne) {
  ASSERT_TRUE(fileExists(work_ / "a.key"));
  if (!kOnWindows) {  // no permission bits there
    EXPECT_EQ(0600u, fileMode(work_ / "a.key") & 0777);
  }
  EXPECT_NE(keyA_, keyB_);
  const std::string before = readAll(work_ / "a.key");
  Ran again = run(work_.path(), "zpmake", {"--keygen", work_ / "a.key"});
  EXPECT_EQ(7, again.code);
  EXPECT_NE(std::string::npos, again.err.find("exists already")) << again.err;
  EXPECT_EQ(before, readAll(work_ / "a.key"));
  Ran mixed = run(work_.path(), "zpmake", {"--keygen", work_ / "c.key", work_ / "make.xml"});
  EXPECT_EQ(2, mixed.code);
  Ran unsignedSign = run(work_.path(), "zpmake", {"--sign", work_ / "a.key", work_ / "make.xml"});
  EXPECT_EQ(2, unsignedSign.code) << "a statement vouches for update.xml: --sign needs --manifest";
}

// Each way a server on the path could change what is installed, tried after a first signed
// release is in place: every one is refused with its reason and exit 8, and the installation
// (its engine files included) stays byte for byte what it was.
TEST_F(SigningTest, WhatThePublisherDidNotSignIsRefusedAndChangesNothing) {
  const std::string root = install_ / "game/";
  writeTree(input_.path(), {{"a.txt", textBytes(5000, 1)}, {"b/c.bin", noiseBytes(70000, 2)},
                            {"d.req", textBytes(300, 3)}});
  publish("r1", {"a.key"});
  const std::string r1Statement = readAll(served_ / "release.json");
  const std::string r1Manifest = readAll(served_ / "update.xml");
  Ran first = update(root, {keyA_});
  ASSERT_EQ(0, first.code) << first.err;
  EXPECT_EQ(std::string::npos, first.err.find("not authenticated")) << first.err;
  const Tree installed = readTree(root, {"update.lock"});
  copyFolder(root, install_ / "r1-copy");

  // The next release changes one file, so that its one package is all there is to fetch.
  writeTextFile(input_ / "b/c.bin", noiseBytes(70000, 9));
  publish("r2", {"a.key"});
  TempDir pristine;
  copyFolder(served_.path(), pristine / "served");

  // A release of someone else's on another server of 127.0.0.1, to point update.xml at.
  writeTree(evil_ / "in/", {{"a.txt", "evil"}, {"b/c.bin", "evil"}, {"d.req", "evil"}});
  makeRelease(evil_ / "in/", evil_ / "out/", "r2", false);
  FaultServer evilServer(evil_ / "out/");
  ASSERT_TRUE(evilServer.start());

  struct Case {
    const char* what;
    std::function<void()> tamper;
    const char* reason;
    // Refused once planning took the release: its manifest and database copy are the new
    // release's then, but no installed file or state row changed.
    bool whileInstalling = false;
  };
  const Case cases[] = {
      {"a package replaced by other bytes of its size",
       [&] {
         for (const auto& entry : fs::directory_iterator(served_ / "r2")) {
           const std::string name = entry.path().filename().string();
           if (name.size() != 36 || fileExists(served_ / "r1/" + name)) continue;
           std::string bytes = readAll(utf8Path(entry.path()));
           for (char& c : bytes) c = char(~c);
           writeTextFile(utf8Path(entry.path()), bytes);
         }
       },
       "differs from the signed statement", true},
      {"update.xml pointed at another server",
       [&] {
         std::string manifest = readAll(served_ / "update.xml");
         const std::string mine = nginx_.url();
         manifest.replace(manifest.find(mine), mine.size(), evilServer.url());
         writeTextFile(served_ / "update.xml", manifest);
       },
       "update.xml at " },
      {"another release database",
       // Copied by hand: MinGW's copy_file fails with "File exists" even when told to overwrite.
       [&] { writeTextFile(served_ / "r2/package.db", readAll(served_ / "r1/package.db")); },
       "the release database"},
      {"an older signed release after a newer one",
       [&] {
         writeTextFile(served_ / "release.json", r1Statement);
         writeTextFile(served_ / "update.xml", r1Manifest);
       },
       "is older than the one this installation has"},
      {"an expired statement",
       [&] { resign("a.key", [](engine::common::Statement& s) { s.expires = time(nullptr) - 3600; }); },
       "expired on"},
      {"no statement", [&] { fs::remove(served_ / "release.json"); }, "(HTTP 404)"},
      {"a statement signed only by an untrusted key",
       [&] { resign("b.key", [](engine::common::Statement&) {}); },
       "no trusted key signed it"},
  };
  // The older release is refused only once the newer one has been taken.
  Ran second = update(root, {keyA_});
  ASSERT_EQ(0, second.code) << second.err;
  EXPECT_EQ(noiseBytes(70000, 9), readAll(root + "b/c.bin"));
  copyFolder(root, install_ / "r2-copy");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the r1 installation, except the rollback, which needs r2 in place.
    const bool rollback = std::string(c.reason).find("older") != std::string::npos;
    fs::remove_all(root);
    copyFolder(install_ / "r1-copy", root.substr(0, root.size() - 1));
    copyFolder(pristine / "served", served_.path());
    if (rollback) {
      ASSERT_EQ(0, update(root, {keyA_}).code);
    }
    const Tree before = readTree(root, {"update.lock"});
    c.tamper();
    Ran ran = update(root, {keyA_});
    EXPECT_EQ(8, ran.code) << ran.err;
    EXPECT_NE(std::string::npos, ran.err.find("release refused: ")) << ran.err;
    EXPECT_NE(std::string::npos, ran.err.find(c.reason)) << ran.err;
    const std::set<std::string> engineFiles = {"update.lock", "update.xml", "package.db",
                                               "release.json"};
    if (c.whileInstalling) {
      Tree kept = before;
      for (const std::string& f : engineFiles) kept.erase(f);
      EXPECT_EQ("", differences(kept, readTree(root, engineFiles)));
    } else {
      EXPECT_EQ("", differences(before, readTree(root, {"update.lock"})));
    }
    if (!rollback) {
      EXPECT_EQ("", differences(installed, before));
    }
  }
  EXPECT_EQ(0, evilServer.requests("/r2/package.db")) << "nothing of the other server was fetched";

  // Untouched, the same release installs.
  copyFolder(pristine / "served", served_.path());
  EXPECT_EQ(0, update(root, {keyA_}).code);
  EXPECT_EQ("", differences(gameFiles(install_ / "r2-copy/"), gameFiles(root)));
}

// Rotation: a statement signed by the old and the new key is taken by clients trusting either;
// without a trusted key an update works as before and says once that it is not authenticated.
TEST_F(SigningTest, RotationAndUnauthenticatedUpdates) {
  const Tree tree = {{"a.txt", textBytes(5000, 1)}, {"d.req", textBytes(300, 3)}};
  writeTree(input_.path(), tree);
  publish("r1", {"a.key", "b.key"}, {"--expires", "7"});
  for (const auto& [name, keys] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"old", {keyA_}}, {"new", {keyB_}}, {"both", {keyB_, keyA_}}}) {
    SCOPED_TRACE(name);
    Ran ran = update(install_ / name, keys);
    EXPECT_EQ(0, ran.code) << ran.err;
    EXPECT_EQ("", differences(tree, gameFiles(install_ / name + "/")));
    EXPECT_TRUE(fileExists(install_ / name + "/release.json"));
  }
  Ran plain = update(install_ / "plain", {});
  EXPECT_EQ(0, plain.code) << plain.err;
  EXPECT_EQ("", differences(tree, gameFiles(install_ / "plain/")));
  EXPECT_EQ(1, countLines(plain.err, "not authenticated")) << plain.err;
  EXPECT_FALSE(fileExists(install_ / "plain/release.json"));

  // A key that cannot be read never means "no key".
  Ran garbled = update(install_ / "old", {keyA_.substr(0, 20)});
  EXPECT_EQ(8, garbled.code);
  EXPECT_NE(std::string::npos, garbled.err.find("is not a base64 Ed25519 public key")) << garbled.err;
}

}  // namespace
