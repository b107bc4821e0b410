/*
 * Starts a program by fork and execve and gathers what it writes to standard output and standard
 * error into one RunResult. The constructor leaves the parent with the read ends of two channels,
 * and Pump drains them with poll for both ReadUntil and Wait, so text read by an earlier ReadUntil
 * is still in Wait's result. Wait then reaps the child and sets the status; the destructor kills
 * and reaps a child not yet waited for.
 */
#include "tests/support/child_process.h"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace ctrimg::testsupport {

ChildProcess::ChildProcess(const std::string& path, Options opts) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (opts.err_on_pty) {
    // err[0] is the master, err[1] the terminal the child writes to.
    if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) return;
    fcntl(err[0], F_SETFD, FD_CLOEXEC);
    fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv, envp;
  // These pointers refer into argv_s, so it must not grow or change before execve.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A sanitizer build of the program runs with the options the test got.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* v = std::getenv(name);
    const std::string key = std::string(name) + "=";
    const bool given = std::any_of(opts.env.begin(), opts.env.end(),
                                   [&](const std::string& e) { return e.starts_with(key); });
    if (v != nullptr && !given) opts.env.push_back(key + v);
  }
  // Taken only once opts.env is complete, since a push_back may move the strings.
  for (auto& e : opts.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The test's own blocked signals must not reach the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies made by dup2 lack close-on-exec, so they survive execve while the original
    // descriptors close.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of the stream.
  close(out[1]);
  close(err[1]);
  fds_[0] = out[0];
  fds_[1] = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

bool ChildProcess::Pump(std::chrono::steady_clock::time_point deadline,
                        const std::function<bool(const RunResult&)>& done) {
  for (;;) {
    if (done && done(r_)) return true;
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll skips a negative descriptor, so a stream that has ended is no longer watched.
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds_[i], buf, sizeof buf);
      if (n <= 0) {  // a pty master gives EIO once the child's side is closed
        close(fds_[i]);
        fds_[i] = -1;
      } else {
        (i == 0 ? r_.out : r_.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
}

bool ChildProcess::ReadUntil(const std::function<bool(const RunResult&)>& done,
                             std::chrono::milliseconds limit) {
  return Pump(std::chrono::steady_clock::now() + limit, done);
}

RunResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    r_.status = 127;
    return r_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Pump(deadline, {});
  int st = 0;
  // A stream still open here means Pump gave up before the end, so the child is killed lest
  // waitpid block.
  if (fds_[0] >= 0 || fds_[1] >= 0) {
    kill(pid_, SIGKILL);
    r_.killed = true;
  }
  waitpid(pid_, &st, 0);
  // A reaped pid may be reused, so Signal and the destructor must not see it.
  pid_ = -1;
  // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137.
  r_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r_;
}

RunResult RunProgram(const std::string& path, ChildProcess::Options opts,
                     std::chrono::milliseconds limit) {
  ChildProcess p(path, std::move(opts));
  return p.Wait(limit);
}

}  // namespace ctrimg::testsupport
