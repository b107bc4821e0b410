// A program under test, run as a child process with its standard output
// and standard error captured (standard error on a pipe, or on a
// pseudo-terminal for programs that draw for a terminal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ctrimg::testsupport {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  bool killed = false;  // the time limit ran out
};

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program's path
    // The whole environment, to which the sanitizers' *SAN_OPTIONS of the
    // test are added when it names none of its own.
    std::vector<std::string> env;
    bool err_on_pty = false;        // standard error is a pseudo-terminal
  };
  // Starts `path`; a failed start shows as status 127.
  ChildProcess(const std::string& path, Options opts);
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads both streams until `done` holds for what was read so far, the
  // streams end, or `limit` passes; gives whether `done` held.
  bool ReadUntil(const std::function<bool(const RunResult&)>& done,
                 std::chrono::milliseconds limit);
  void Signal(int sig);
  // Reads to the end of both streams and waits for the exit; kills the child
  // after `limit`.
  RunResult Wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  bool Pump(std::chrono::steady_clock::time_point deadline,
            const std::function<bool(const RunResult&)>& done);
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // out, err
  RunResult r_;
};

// Runs `path` to its end with the time limit (a hang is then a failure with
// killed set, not a stuck suite).
RunResult RunProgram(const std::string& path, ChildProcess::Options opts,
                     std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace ctrimg::testsupport
