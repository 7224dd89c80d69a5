// A stand-in for a desktop command that the platform layer starts by name, put first on PATH for
// the life of the object. POSIX only: the stand-in is a shell script.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/system.h"
#include "tests/support/tempdir.h"

// A stand-in for a desktop command, first on PATH: it writes its argument count and arguments,
// one a line, to record (renamed into place, so a reader never sees half of it).
class StubCommand {
 public:
  StubCommand(const TempDir& dir, const std::string& name) : record(dir / (name + ".args")) {
    const std::string script = dir / ("bin/" + name);
    writeTextFile(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + ".tmp' && mv '" +
                              record + ".tmp' '" + record + "'\n");
    setFileMode(script, 0755);
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "/usr/bin:/bin";
    setEnvironment("PATH", dir / "bin:" + oldPath_);
  }
  ~StubCommand() { setEnvironment("PATH", oldPath_); }

  // What the command was started with, once it has run (empty when it did not within 5 s).
  std::string arguments() const {
    for (int i = 0; i < 500 && !fileExists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return readTextFile(record);
  }

  const std::string record;

 private:
  std::string oldPath_;
};
