// Programs a test starts: the tools of the build, system programs, and this test program itself
// as a child that runs one function and may be killed at any moment. POSIX spawns them, Windows
// creates them with CreateProcessW; neither goes through a shell, so arguments arrive exactly
// as given.
//
//   int pid = startProgram({buildProgram("zpupdate"), url, root}, dir, dir + "out.txt",
//                          dir + "err.txt");
//   ASSERT_GT(pid, 0);
//   EXPECT_EQ(0, waitProgram(pid));
#pragma once

#include <string>
#include <vector>

// A program of the build, beside the test programs: "zpmake" is <build>/bin/zpmake, or
// zpmake.exe on Windows.
std::string buildProgram(const std::string& name);

// Starts argv[0] (a path, or a name looked up in PATH) with the arguments that follow, in folder
// dir, its standard output and error going to the files out and err (made or emptied; "" keeps
// the test's own), its standard input empty. Its id, or -1 when it cannot start; 0 for a Linux
// program under Wine, which starts it without a handle to wait on or an id to end it by. The
// program inherits no other handle or descriptor of the test's.
int startProgram(const std::vector<std::string>& argv, const std::string& dir,
                 const std::string& out, const std::string& err);
// Waits for a program this process started (startProgram, startChild, forkChild): its exit code,
// or -1 when it did not exit by itself (a signal, killProgram). Once per program.
int waitProgram(int pid);
// Waits as waitProgram does and learns the most memory (resident, KiB) the program held, -1 when
// unknown. Windows reads the peak while the program runs, every few milliseconds, and once more
// at its end (which Wine no longer tells).
int waitProgramMeasured(int pid, long* peakKiB);
// Ends it at once, as SIGKILL does (Windows: TerminateProcess); waitProgram still follows.
void killProgram(int pid);
// Sends signal number to it. Windows has only Ctrl-C, for SIGINT: false for any other there.
bool signalProgram(int pid, int number);
// Runs a program to its end as startProgram does: its exit code, -1 when it did not start or did
// not exit by itself.
int runProgram(const std::vector<std::string>& argv, const std::string& dir,
               const std::string& out, const std::string& err);

// What a program wrote as text into the file at path, with its lines ending in "\n": the C
// runtime of Windows writes "\r\n" to a file in text mode.
std::string programOutput(const std::string& path);

// A function a test runs in a child process of its own, so that it can kill the child in the
// middle of its work. Register it at namespace scope of the test file:
//
//   const bool kUpdater = registerChild("updater", [](const std::vector<std::string>& args) {
//     ... return 0;
//   });
//   int pid = startChild("updater", {url, root});
//
// POSIX forks: the child is a copy of the test at that moment. Windows starts this program again
// and runs the function once Google Test is set up, before any test: the child has nothing of
// the test's state but args and the working folder (dir), so the function sets up what it needs.
using ChildMain = int (*)(const std::vector<std::string>& args);
bool registerChild(const char* name, ChildMain main);
// The child's id, or -1 when it cannot start. Its exit code is main's result.
int startChild(const char* name, const std::vector<std::string>& args, const std::string& dir);
