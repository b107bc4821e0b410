/*
 * Probes a Unix socket until a connection is accepted and words the failures. ConnectSocket
 * repeats DialAttempt, giving each attempt a time window from ConnectPolicy::Window. DialAttempt
 * connects without blocking, waits with poll and itself retries while the socket file is missing.
 * Deadlines are on DialClock, a steady clock, so a change of the system time does not move them.
 */
#include "daemon/dial.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>

#include "base/quote.h"

namespace ctrimg {
namespace {

// Decides whether ConnectSocket goes on after a failed attempt. ECONNREFUSED and EACCES are not
// listed, so they end it at once; ENOENT from connect is retried inside DialAttempt instead.
bool Temporary(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == EAGAIN || err == ETIMEDOUT;
}

DialFailure SysFailure(const std::string& path, std::string_view syscall, int err) {
  return {fmt::format("dial unix {}: {}: {}", path, syscall, ErrnoText(err)), Temporary(err)};
}

DialFailure Timeout(const std::string& path) {
  return {fmt::format("dial unix://{}: timeout", path), true};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Rounds up, so 0.4 ms left becomes 1 and poll does not give up early. A passed deadline gives 0,
// since a negative timeout would make poll wait without end, and the upper bound keeps the count
// within int.
int MillisUntil(DialClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DialClock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Waits for a connect in progress; gives the errno it ended with, or
// ETIMEDOUT-like nullopt when the deadline passed first.
std::optional<int> WaitConnected(int fd, DialClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    // After a signal the wait resumes with only the time still left.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return std::nullopt;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Waking up does not prove success, as a failed connect wakes poll too. SO_ERROR tells them
    // apart: 0 means connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
    return soerr;
  }
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ConnectionErrorText(std::string_view dialText) {
  return fmt::format("connection error: desc = {}",
                     Quote(fmt::format("transport: error while dialing: {}", dialText)));
}

std::optional<DialFailure> DialAttempt(const std::string& path, DialClock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A NUL inside the path would silently name another socket. The kernel
  // would take a name that fills sun_path without a terminator, but the
  // transport cannot: refusing it here fails the connect at once instead of
  // after the whole limit with no dial error to show.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return SysFailure(path, "connect", EINVAL);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto addrlen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  for (;;) {
    // Each try gets a fresh socket, closed when the iteration ends, also on success.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return SysFailure(path, "socket", errno);
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EALREADY) {
      std::optional<int> done = WaitConnected(fd.get(), deadline);
      if (!done) return Timeout(path);
      err = *done;
    }
    if (err == 0) return std::nullopt;
    if (err != ENOENT) return SysFailure(path, "connect", err);
    auto now = DialClock::now();
    if (now >= deadline) return Timeout(path);
    std::this_thread::sleep_for(std::min<DialClock::duration>(kMissingSocketRetry, deadline - now));
    // The sleep is cut to end at the deadline, so this check keeps another connect from starting
    // then.
    if (DialClock::now() >= deadline) return Timeout(path);
  }
}

std::chrono::nanoseconds ConnectPolicy::Window(int failures, double unit) const {
  if (failures <= 0) return first_window;
  double w = static_cast<double>(std::chrono::nanoseconds(first_window).count()) *
             std::pow(multiplier, failures);
  // The cap comes before the jitter. With the defaults, one failure gives 1.6 s times 0.8 to 1.2,
  // so 1.28 to 1.92 s; three give 4.096 s, cut to 3 s, which jitter can still stretch to almost
  // 3.6 s.
  w = std::min(w, static_cast<double>(std::chrono::nanoseconds(max_window).count()));
  w *= 1.0 - jitter + 2.0 * jitter * unit;
  return std::chrono::nanoseconds(static_cast<long long>(w));
}

Result<void> ConnectSocket(const std::string& path, const ConnectPolicy& policy,
                           DialClock::time_point limit) {
  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::optional<std::string> last;
  for (int failures = 0;; ++failures) {
    const auto window = policy.Window(failures, unit(rng));
    const auto start = DialClock::now();
    std::optional<DialFailure> f = DialAttempt(path, std::min(start + window, limit));
    if (!f) return Ok();
    last = ConnectionErrorText(f->text);
    if (!f->temporary) break;
    // The pause counts from the end of the attempt. With the defaults and a missing socket file,
    // the first attempt and its pause take 1 s each, so the second attempt starts after about 2 s.
    const auto resume = std::min(DialClock::now() + window, limit);
    std::this_thread::sleep_until(resume);
    if (DialClock::now() >= limit) break;
  }
  // Each round sets last before it can break, so it holds a value here.
  return Error::New(*last);
}

}  // namespace ctrimg
