// Runs a program and learns the most memory it held. A child's own rusage will not do: a child
// started from a large test process (posix_spawn shares its memory until exec) is charged with
// the test's resident size. GNU time starts the program from its own small process and reports
// the program's peak alone. Windows charges a child with nothing of its parent's: there the
// program's own peak working set is read while it runs.
#pragma once

#include <string>
#include <vector>

struct MeasuredRun {
  int status = -1;      // exit status, -1 when it did not exit
  long peakKiB = -1;    // maximum resident size in KiB, -1 when unknown
  std::string out, err; // what it printed
};

// Runs argv (argv[0] a path) in folder dir (ending with '/'); its output goes through files in
// dir.
MeasuredRun runMeasured(const std::string& dir, const std::vector<std::string>& argv);
