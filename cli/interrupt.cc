/*
 * Blocks the watched signals and takes them synchronously on one thread, where ordinary code such
 * as locks and a std::function may run, unlike in a signal handler. The first signal sets
 * interrupted_ and calls the stop function; the thread then waits for the destructor's SIGUSR1, a
 * second signal or the end of the grace.
 */
#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace ctrimg::cli {
namespace {

// SIGUSR1 only tells the signal thread to end with the program.
sigset_t Watched() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGUSR1);
  return s;
}

}  // namespace

Interrupts::Interrupts(std::chrono::milliseconds grace) : grace_(grace) {
  const sigset_t s = Watched();
  // Blocked before the thread starts, so that it inherits the mask sigwait needs.
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  thread_ = std::thread([this] { Run(); });
}

Interrupts::~Interrupts() {
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

void Interrupts::OnStop(std::function<void()> stop) {
  MutexLock lock(mu_);
  stop_ = std::move(stop);
}

int Interrupts::Leave() {
  // The main thread and the signal thread may both get here; the exchange lets one of them write.
  if (!told_.exchange(true)) {
    const std::string text = std::string(kInterruptedMessage) + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  return kInterruptedStatus;
}

void Interrupts::Run() {
  const sigset_t s = Watched();
  int sig = 0;
  if (sigwait(&s, &sig) != 0 || sig == SIGUSR1) return;
  // Set before stop() so that work it wakes already sees the interruption.
  interrupted_.store(true);
  std::function<void()> stop;
  {
    MutexLock lock(mu_);
    // Copied out so that stop() runs without mu_ and may itself call OnStop.
    stop = stop_;
  }
  if (!stop) std::_Exit(Leave());
  stop();
  // The program has `grace` to leave on its own; a second signal, or the
  // end of the grace, ends it here.
  const auto deadline = std::chrono::steady_clock::now() + grace_;
  // The time left is worked out anew each round, so a wait broken by EINTR doesn't extend the
  // grace.
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int got = sigtimedwait(&s, nullptr, &ts);
    if (got == SIGUSR1) return;
    if (got == SIGINT || got == SIGTERM) break;
    if (got < 0 && errno == EAGAIN) break;
  }
  std::_Exit(Leave());
}

}  // namespace ctrimg::cli
