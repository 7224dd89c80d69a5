/*
 * Runs a program with its output sent to files in dir, then reads them back once it has ended.
 * Windows samples the child's peak while waiting; elsewhere a shell runs it under GNU time, which
 * writes the peak to a third file.
 */
#include "tests/support/peak_memory.h"

#include <cstdlib>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

#ifdef _WIN32

MeasuredRun runMeasured(const std::string& dir, const std::vector<std::string>& argv) {
  MeasuredRun run;
  int pid = startProgram(argv, dir, dir + "run.out", dir + "run.err");
  // With a pid of 0 or -1 there is nothing to wait for, so status and peakKiB stay -1.
  if (pid > 0) run.status = waitProgramMeasured(pid, &run.peakKiB);
  run.out = programOutput(dir + "run.out");
  run.err = programOutput(dir + "run.err");
  return run;
}

#else

#include <sys/wait.h>

namespace {

std::string quote(const std::string& text) {
  std::string out = "'";
  // Closes the quotes around each single quote: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

MeasuredRun runMeasured(const std::string& dir, const std::vector<std::string>& argv) {
  std::string command = "cd " + quote(dir) + " && /usr/bin/time -f %M -o " +
                        quote(dir + "peak.kib");
  for (const std::string& arg : argv) command += " " + quote(arg);
  command += " >" + quote(dir + "run.out") + " 2>" + quote(dir + "run.err");
  MeasuredRun run;
  int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = readTextFile(dir + "run.out");
  run.err = readTextFile(dir + "run.err");
  // GNU time writes "Command exited with non-zero status N" first when the program failed.
  std::string peak = readTextFile(dir + "peak.kib");
  // The search skips the final newline: in "5120\n" it starts at index 3 and finds none, so the
  // whole text is the figure.
  size_t line = peak.find_last_of('\n', peak.size() >= 2 ? peak.size() - 2 : 0);
  std::string last = line == std::string::npos ? peak : peak.substr(line + 1);
  run.peakKiB = last.empty() ? -1 : std::atol(last.c_str());
  return run;
}

#endif
