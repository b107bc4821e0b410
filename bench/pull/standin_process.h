// The stand-in daemon as a process of its own, so that a benchmark's process
// is the client alone.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace benchutil {

// Serves on `dir`/containerd.sock from construction until destruction; with
// `state`, keeps its blobs and snapshots there (and syncs them as a daemon
// does), else in a folder of its own that it removes. `program` is another
// server taking --socket (and --state when one is given).
class StandinProcess {
 public:
  explicit StandinProcess(const std::string& dir, const std::string& state = "",
                          const char* program = CTRIMG_STANDIN_DAEMON)
      : socket_(dir + "/containerd.sock") {
    std::filesystem::remove(socket_);
    pid_ = fork();
    if (pid_ == 0) {
      // A benchmark killed midway (say by a closed pipe) takes the daemon along.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (state.empty()) {
        execl(program, program, "--socket", socket_.c_str(), static_cast<char*>(nullptr));
      } else {
        execl(program, program, "--socket", socket_.c_str(), "--state", state.c_str(),
              static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~StandinProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace benchutil
