/*
 * Runs the built zpmake tool as a child process and judges it by what its caller sees: exit
 * status, standard output, standard error and the files left behind. The fixture lays out a small
 * input tree in a temporary folder; a test then usually writes make.xml beside it, runs the tool
 * from that folder and inspects the captured text and the release. Relative paths in
 * configurations and arguments therefore start at that folder. Runs within one test share it, so
 * an earlier configuration or release is still there for the next run, and some checks depend on
 * that order. The terminal test builds its own shell command, because the usual runner captures
 * into files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/common/config.h"
#include "engine/common/store.h"
#include "tests/support/process.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"
#include "zephane.h"

namespace {

using namespace engine::common;

// Makes text one literal word for a POSIX shell. Nothing can be escaped inside single quotes, so a
// quote in the text closes the string, adds an escaped quote and opens a new string: it's becomes
// 'it'\''s'. Empty text gives '', which is still a word.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What one run left behind. The status starts at -1, so a Result that was not filled in does not
// look like success.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture object for each test, so files and releases carry over between
// runs inside one test but not from one test to another.
class ZpmakeTest : public ::testing::Test {
 protected:
  // The three files are chosen to go with fullConfig: run.dll matches its require filter, pic.png
  // its compress exclusion, and a.txt neither. Their number is repeated in the tests as "3/3
  // files" and as three database rows, so adding a file here means changing those too. A failed
  // ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    tool_ = buildProgram("zpmake");
    ASSERT_TRUE(fileExists(tool_)) << "build the zpmake target first";
    ASSERT_TRUE(writeTextFile(dir_ / "in/a.txt", std::string(3000, 'a')));
    ASSERT_TRUE(writeTextFile(dir_ / "in/bin/run.dll", std::string(2000, 'r')));
    // The hex escape ends at P, which is not a hex digit; a text going on with A to F or a digit
    // would be swallowed into the escape.
    ASSERT_TRUE(writeTextFile(dir_ / "in/media/pic.png", "\x89PNG not really"));
  }

  // Runs zpmake in the test's folder with stdout and stderr going to files (not a terminal);
  // args are words apart by single spaces.
  Result zpmake(const std::string& args) {
    std::vector<std::string> argv = {tool_};
    // For "make.xml -q" (11 characters) the first space is at 8, which gives "make.xml" and at =
    // 9. The next find returns npos, min turns that into 11, "-q" is added and at = 12 ends the
    // loop. Empty args add no word, while two spaces in a row would add an empty one. There is no
    // quoting, so an argument cannot contain a space.
    for (size_t at = 0; at < args.size();) {
      size_t end = std::min(args.find(' ', at), args.size());
      argv.push_back(args.substr(at, end - at));
      at = end + 1;
    }
    Result result;
    result.status = runProgram(argv, dir_.path(), dir_ / "stdout", dir_ / "stderr");
    result.out = programOutput(dir_ / "stdout");
    result.err = programOutput(dir_ / "stderr");
    return result;
  }

  // Wraps the given elements into a whole make.xml. It returns void because ASSERT_TRUE needs
  // that, and a failure here leaves this helper but not the test that called it.
  void config(const std::string& pairs) {
    ASSERT_TRUE(writeTextFile(dir_ / "make.xml", "<?xml version=\"1.0\"?>\n<Make>\n" + pairs +
                                                     "</Make>\n"));
  }

  // Key and value go in unescaped, so they must not hold characters such as &, < or a double
  // quote.
  static std::string pair(const char* key, const char* value) {
    return std::string("<Pair key=\"") + key + "\" value=\"" + value + "\"/>\n";
  }

  // Returns bare elements without the enclosing Make, so that a test can append further pairs or
  // filters before config() closes the document.
  std::string fullConfig() const {
    return pair("Input", "in/") + pair("Output", "out/") + pair("Remote", "release.sqlite") +
           pair("Require", "require.pak") +
           "<Filter step=\"require\" type=\"include\" value=\".dll\"/>\n"
           "<Filter step=\"compress\" type=\"exclude\" value=\".png\"/>\n";
  }

  TempDir dir_;
  std::string tool_;
};

TEST_F(ZpmakeTest, HelpExplainsEveryOption) {
  Result r = zpmake("--help");
  EXPECT_EQ(0, r.status);
  // The entries with exit codes include their padding, so changing the columns of that table in
  // the help text fails here as well.
  for (const char* word : {"--version", "--encrypt", "--manifest", "Input", "Output", "Remote",
                           "Require", "cipherKey", "Filter", "temp.sqlite", "--release", "--log",
                           "--quiet", "--verbose", "--allow-empty", "update.xml", "  2  usage error",
                           "  7  "}) {
    EXPECT_NE(std::string::npos, r.out.find(word)) << word;
  }
}

TEST_F(ZpmakeTest, RefusesBadConfigurationsClearly) {
  struct Case {
    const char* name;
    std::string content;  // empty: the file is not written
    const char* args;
    int status;
    const char* message;
  };
  // The order matters: a case with empty content finds the make.xml of the case before it. The
  // option errors thus run against the configuration that lacks Remote, which alone would end with
  // 1, so their 2 shows that arguments are judged first. The "in/./pub" and "in" against "in/"
  // cases need paths compared by meaning, not as plain text.
  const Case cases[] = {
      {"missing", "", "missing.xml", 1, "cannot read the configuration missing.xml"},
      {"malformed", "<Make><Pair key=\"Output\" value=\"out/\"/>", "make.xml", 1,
       "not well-formed"},
      {"no output", "<Make>" + pair("Input", "in/") + pair("Remote", "r") + "</Make>",
       "make.xml", 1, "has no \"Output\" Pair"},
      {"no remote", "<Make>" + pair("Input", "in/") + pair("Output", "out/") + "</Make>",
       "make.xml", 1, "has no \"Remote\" Pair"},
      {"unknown option", "", "make.xml --fast", 2, "unknown option --fast"},
      {"unknown short option", "", "make.xml -x", 2, "unknown option -x"},
      {"option without its value", "", "make.xml --manifest", 2, "--manifest needs a value"},
      {"no argument", "", "", 2, "no configuration given"},
      {"bad version", "", "make.xml --version a/b", 2, "one folder name"},
      {"folder", "", "in", 1, "the configuration in is a folder"},
      {"output below a file",
       "<Make>" + pair("Input", "in/") + pair("Output", "blocker/out") + pair("Remote", "r") +
           "</Make>",
       "make.xml --release r1", 7, "cannot create the release folder blocker/out/r1/"},
      {"output inside input",
       "<Make>" + pair("Input", "in/") + pair("Output", "in/./pub") + pair("Remote", "r") +
           "</Make>",
       "make.xml", 1, "lies inside the input folder"},
      {"output is input",
       "<Make>" + pair("Input", "in") + pair("Output", "in/") + pair("Remote", "r") + "</Make>",
       "make.xml", 1, "lies inside the input folder"},
      {"remote is the work database",
       "<Make>" + pair("Input", "in/") + pair("Output", "out/") + pair("Remote", "temp.sqlite") +
           "</Make>",
       "make.xml", 1, "names temp.sqlite, which the maker uses itself"},
      {"archive inside require/",
       "<Make>" + pair("Input", "in/") + pair("Output", "out/") + pair("Remote", "r") +
           pair("Require", "require/all.pak") + "</Make>",
       "make.xml", 1, "names require/all.pak, which the maker uses itself"},
      {"remote is require",
       "<Make>" + pair("Input", "in/") + pair("Output", "out/") + pair("Remote", "same") +
           pair("Require", "same") + "</Make>",
       "make.xml", 1, "name the same file same"},
      {"required without Require",
       "<Make>" + pair("Input", "in/") + pair("Output", "out/") + pair("Remote", "r") +
           "<Filter step=\"require\" type=\"include\" value=\".dll\"/></Make>",
       "make.xml --version q", 1, "has no \"Require\" Pair"},
  };
  // A folder cannot be created below a regular file whatever the user's rights, so "output below a
  // file" fails for root too.
  ASSERT_TRUE(writeTextFile(dir_ / "blocker", "a file where a folder should be"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) {
      ASSERT_TRUE(writeTextFile(dir_ / "make.xml", c.content));
    }
    Result r = zpmake(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    // Standard output is kept for the finished release's path, so a refused run must leave it
    // empty.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(fileExists(dir_ / "out/update.xml"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "in/pub")) << "nothing made inside the input folder";
}

// A game file under a name the update keeps for itself was listed but never installed, and a
// mistyped Filter silently stopped matching; an empty input folder was published and made every
// installation delete its files. Each is refused with exit 2 naming it, and nothing is written.
TEST_F(ZpmakeTest, RefusesEngineNamesUnknownFiltersAndEmptyInput) {
  // Each case breaks one rule, either by an extra input file or by an extra filter; the empty
  // string means that the other half is unused.
  struct Case {
    const char* file;
    std::string filter;
    const char* named;
  };
  const Case cases[] = {
      {"update.xml", "", "update.xml"},
      {"release.sqlite", "", "release.sqlite"},
      {"local.sqlite-wal", "", "local.sqlite-wal"},
      {"temp.sqlite-journal", "", "temp.sqlite-journal"},
      {"require.pak", "", "require.pak"},
      {"media/pic.png.zpdl", "", "media/pic.png.zpdl"},
      {"", "<Filter step=\"requier\" type=\"include\" value=\".dll\"/>\n", "step=\"requier\""},
      {"", "<Filter step=\"require\" type=\"include\" kind=\"sufix\" value=\".dll\"/>\n",
       "kind=\"sufix\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string file = dir_ / (std::string("in/") + c.file);
    // With an empty name the path is the input folder itself, so both the write here and the
    // removal at the end of the loop have to be skipped.
    if (*c.file != '\0') {
      ASSERT_TRUE(writeTextFile(file, "x"));
    }
    config(fullConfig() + c.filter);
    Result r = zpmake("make.xml --release r1");
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.named)) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out/r1")) << "no release written";
    // Takes the offending file away again, otherwise the next case would be refused for this one's
    // reason.
    if (*c.file != '\0') std::filesystem::remove(file);
  }

  // The folder is made again after being removed, so the tool meets an input folder that exists
  // and is empty, not one that is missing. Writing the configuration anew also drops the mistyped
  // filter of the last case.
  std::filesystem::remove_all(dir_ / "in");
  std::filesystem::create_directories(dir_ / "in");
  config(fullConfig());
  Result empty = zpmake("make.xml --release e1");
  EXPECT_EQ(2, empty.status);
  EXPECT_NE(std::string::npos, empty.err.find("--allow-empty")) << empty.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out/e1"));
  Result allowed = zpmake("make.xml --release e2 --allow-empty");
  EXPECT_EQ(0, allowed.status) << allowed.err;
  // An empty release that was asked for has to carry a mark in its database, beyond merely having
  // no rows.
  EXPECT_TRUE(isMarkedEmpty((dir_ / "out/e2/release.sqlite").c_str()));
}

TEST_F(ZpmakeTest, MakesReleaseAndWorkingManifest) {
  // Neither extra pair is needed to make a release; they are here to check that such settings
  // reach update.xml with their values.
  config(fullConfig() + pair("launchVersionName", "Zephane Beta") + pair("maxRunDownload", "3"));
  Result r = zpmake("make.xml --version r1 --manifest http://127.0.0.1:8080/cdn");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("out/r1/\n", r.out);
  EXPECT_NE(std::string::npos, r.err.find("packing: 3/3 files")) << "plain lines off a terminal:\n"
                                                                  << r.err;
  // A carriage return would mean that the status line was redrawn in place, which belongs on a
  // terminal and not in a captured file.
  EXPECT_EQ(std::string::npos, r.err.find('\r'));
  EXPECT_TRUE(fileExists(dir_ / "out/r1/require.pak"));

  zp_queue* rows = zp_queue_create(100);
  ASSERT_TRUE(readItems((dir_ / "out/r1/release.sqlite").c_str(), rows));
  // The count is kept in a variable because the queue is already destroyed when maxWaitDownload is
  // compared with it below.
  int rowCount = zp_queue_size(rows);
  EXPECT_EQ(3, rowCount);
  freeItems(rows);
  zp_queue_destroy(rows);

  // The checks up to closeConfig are EXPECTs, so a failed one still lets the manifest be closed.
  zp_config* manifest = openConfig((dir_ / "out/update.xml").c_str(), ZP_CONFIG_UPDATE);
  EXPECT_STREQ("r1", configValue(manifest, "publishVersion"));
  // The address was given without a final slash and must have one in the manifest.
  EXPECT_STREQ("http://127.0.0.1:8080/cdn/", configValue(manifest, "cdnURL"));
  EXPECT_STREQ("release.sqlite", configValue(manifest, "Remote"));
  EXPECT_STREQ("require.pak", configValue(manifest, "Require"));
  EXPECT_STREQ("local.sqlite", configValue(manifest, "Local"));
  EXPECT_STREQ("Zephane Beta", configValue(manifest, "launchVersionName"));
  EXPECT_EQ(3, configNumber(manifest, "maxRunDownload"));
  // The configuration does not set maxWaitDownload, so just its lower bounds are checked: the
  // number of rows and the configured maxRunDownload. Both happen to be 3 here.
  EXPECT_GE(configNumber(manifest, "maxWaitDownload"), rowCount);
  EXPECT_GE(configNumber(manifest, "maxWaitDownload"), 3);
  EXPECT_GT(configNumber(manifest, "connectTimeOut"), 0);
  EXPECT_GT(configNumber(manifest, "downloadTimeOut"), 0);
  EXPECT_GT(configNumber(manifest, "maxDownloadTime"), 0);
  closeConfig(manifest);
}

TEST_F(ZpmakeTest, DrawsABarOnATerminal) {
  ZP_SKIP_ON_WINDOWS("pseudo-terminal to give the tool");
  // script(1) gives zpmake a pseudo-terminal for its standard output and error.
  if (runShell("command -v script >/dev/null 2>&1").status != 0) GTEST_SKIP() << "no script(1)";
  config(fullConfig());
  // A terminal wide enough for the whole status line: without a size of its own, the tool takes
  // 80 columns and cuts the line's end (the rate) when a slow moment makes it a digit longer.
  std::string inner = "stty cols 200 rows 50; " + quote(tool_) + " make.xml --version t1";
  // The tool's path is quoted twice because two shells read it: the outer one strips the quoting
  // of the whole inner command, and the one started by script strips the quoting of the path. With
  // -e, script passes on the exit status of the command, which the check below relies on; its own
  // typescript goes to /dev/null.
  std::string command = "cd " + quote(dir_.path()) + " && script -qec " + quote(inner) +
                        " /dev/null >" + quote(dir_ / "tty") + " 2>&1";
  EXPECT_EQ(0, runShell(command).status);
  // This file holds the raw terminal bytes of both streams mixed together. The carriage return
  // goes back to the first column and ESC [K clears the line, so a shorter status leaves no
  // remains of a longer one.
  std::string text = readTextFile(dir_ / "tty");
  // The status line is redrawn in place: bar, percentage, files, bytes and rate.
  EXPECT_NE(std::string::npos, text.find("\r\033[K[")) << text;
  EXPECT_NE(std::string::npos, text.find("] 100% packing: 3/3 files")) << text;
  EXPECT_NE(std::string::npos, text.find("/s")) << text;
  // Searched without its line end, since a terminal normally turns a newline into carriage return
  // and newline.
  EXPECT_NE(std::string::npos, text.find("out/t1/")) << text;
}

TEST_F(ZpmakeTest, LeftoverWorkDatabaseIsReported) {
  config(fullConfig());
  // The leftover is an empty file, so its presence alone must be enough to stop the run.
  ASSERT_TRUE(writeTextFile(dir_ / "out/r2/temp.sqlite", ""));
  Result r = zpmake("make.xml --version r2");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("out/r2/temp.sqlite")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("interrupted")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Nothing was packaged")) << r.err;
  EXPECT_FALSE(fileExists(dir_ / "out/r2/release.sqlite"));
  EXPECT_TRUE(r.out.empty());

  // Without --version the folder is named by the time stamp.
  Result stamped = zpmake("make.xml");
  ASSERT_EQ(0, stamped.status) << stamped.err;
  // "out/" is 4 characters, the stamp 14, and the closing slash and the newline 2, so 20 in all.
  ASSERT_EQ(std::string("out/").size() + 14 + 2, stamped.out.size()) << stamped.out;
  // Only the newline is cut off; the slash stays, and the file name can be appended directly.
  EXPECT_TRUE(fileExists(dir_ / stamped.out.substr(0, stamped.out.size() - 1) + "release.sqlite"));
}

// The release name has its own option now; the older "--version NAME" still names the release,
// and "--version" alone shows the program's version.
TEST_F(ZpmakeTest, ReleaseNameAndProgramVersion) {
  // A valid configuration is in place first, so when "make.xml --version" makes nothing, that is
  // not because make.xml could not be read.
  config(fullConfig());
  struct Case {
    const char* args;
    const char* out;
  };
  for (const char* args : {"--version", "make.xml --version", "--version --quiet"}) {
    SCOPED_TRACE(args);
    Result r = zpmake(args);
    EXPECT_EQ(0, r.status);
    // Searching backwards from position 0 can match at the very start only, so this tests for a
    // prefix.
    EXPECT_EQ(0u, r.out.rfind("zpmake ", 0)) << r.out;
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << "one line: " << r.out;
    // Holds only as long as this loop comes before the cases below, which do create out/.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out/")) << "nothing is made";
  }
  // Every case has its own release name, so a folder left by one run cannot stand in for the
  // result of another.
  const Case cases[] = {
      {"make.xml --release r1", "out/r1/\n"},
      {"--release=r2 make.xml", "out/r2/\n"},
      {"make.xml --version r3", "out/r3/\n"},
      {"make.xml --version=r4", "out/r4/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = zpmake(c.args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
}

TEST_F(ZpmakeTest, QuietVerboseAndLogFile) {
  config(fullConfig());
  Result quiet = zpmake("make.xml -q --release q1");
  ASSERT_EQ(0, quiet.status);
  EXPECT_EQ("out/q1/\n", quiet.out);
  EXPECT_EQ("", quiet.err);

  Result verbose = zpmake("make.xml --verbose --release v1");
  ASSERT_EQ(0, verbose.status);
  // The names are relative to the input folder, without the leading "in/".
  for (const char* name : {"packed a.txt", "packed bin/run.dll", "packed media/pic.png"}) {
    EXPECT_NE(std::string::npos, verbose.err.find(name)) << verbose.err;
  }

  // The maker's own lines go to the log file; the tool's verdict stays on standard error.
  config(pair("Input", "in/") + pair("Output", "out/") + pair("Remote", "r") +
         "<Filter step=\"require\" type=\"include\" value=\".dll\"/>\n");
  Result logged = zpmake("make.xml --release l1 --log maker.log");
  EXPECT_EQ(1, logged.status);
  EXPECT_NE(std::string::npos, logged.err.find("has no \"Require\" Pair")) << logged.err;
  // The newline put in front lets a line at the very start of the text match as well. Asking for a
  // line start also keeps "zpmake: " from counting as "make: ".
  EXPECT_EQ(std::string::npos, ("\n" + logged.err).find("\nmake: ")) << logged.err;
  // The log name was relative, so the file appears in the folder the tool was started in.
  EXPECT_NE(std::string::npos, readTextFile(dir_ / "maker.log").find("make: ")) << "the log file";
}

}  // namespace
