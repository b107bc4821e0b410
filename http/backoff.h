// Patience with registries that ask for it: the answers 429 Too Many Requests
// and 503 Service Unavailable are waited out (for as long as "Retry-After"
// says, else by exponential back-off with jitter) before the request is sent
// again, and the wait holds back every other request to the same host too.
//
// The pieces: BackoffPolicy (whether and how long to wait), HostGate (one per
// host, closed for the wait; every request of that host waits at it before
// it is sent), HostGates (the gates of a pull, by host) and RequestBackoff
// (what one request has waited, against the policy's budget). The retry loop
// of RegistryClient::Send uses them; any other path that sends to a registry
// host can do the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace ctrimg::transfer {

// A wait that a registry asked for, as it begins.
struct BackoffWait {
  std::string host;  // whose requests wait (host and port)
  int status = 0;    // 429 or 503
  std::string status_text;  // "429 Too Many Requests"
  std::chrono::milliseconds wait{0};
  bool retry_after = false;  // the answer's "Retry-After" gave the wait
};

struct BackoffPolicy {
  // Off: 429 is sent again at once and 503 handed on, within the response
  // limit of the retry loop (the behaviour that a pull's fixed rules ask for).
  bool enabled = false;
  // No single wait is longer, whatever "Retry-After" says.
  std::chrono::milliseconds max_wait = std::chrono::seconds(60);
  // A request waits at most this long in all (at its host's gate, for its
  // own answers and for other requests' answers); an answer whose wait would
  // pass it is handed on as it is.
  std::chrono::milliseconds max_total = std::chrono::minutes(5);
  // Without "Retry-After", the n-th back-off answer of a request (from 0)
  // waits a random time between half and all of first * 2^n (at most
  // max_wait).
  std::chrono::milliseconds first = std::chrono::seconds(1);
  // Told of every wait as it begins, on the thread of the request that got
  // the answer; empty: nobody is told. Must be thread-safe and quick.
  std::function<void(const BackoffWait&)> on_wait;
};

// The back-off answers: 429 and 503.
bool AsksForPatience(int status);

// The wait that a "Retry-After" value asks for at `now`: delta-seconds
// ("120") or an HTTP date (IMF-fixdate, and the obsolete RFC 850 and asctime
// forms); a date in the past asks for none. Nullopt for anything else (the
// value is then treated as missing).
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The gate of one registry host. Open unless a back-off answer closed it;
// Wait blocks while it is closed. Thread-safe.
class HostGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Blocks until the gate is open or `stop` is requested, whichever comes
  // first (a closing that is extended meanwhile is waited out as well), and
  // gives how long it blocked.
  Clock::duration Wait(std::stop_token stop);
  // Keeps the gate closed until `d` from now; an existing closing that
  // lasts longer stays as it is.
  void CloseFor(Clock::duration d);
  // How long the gate stays closed from now (zero when open).
  Clock::duration Remaining() const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point open_at_ GUARDED_BY(mu_){};
};

// The gates of the hosts that a pull talks to, made at first use.
// Thread-safe; gates live as long as the set.
class HostGates {
 public:
  std::shared_ptr<HostGate> For(const std::string& host);

 private:
  Mutex mu_;
  std::map<std::string, std::shared_ptr<HostGate>> gates_ GUARDED_BY(mu_);
};

// The back-off of one request to `host` through `gate` (both must outlive
// it). With a disabled policy, every call does nothing. Besides the time
// budget, a request takes at most kMaxBackoffAnswers back-off answers, so
// that a registry that says "Retry-After: 0" again and again is not asked
// without end.
inline constexpr int kMaxBackoffAnswers = 30;
class RequestBackoff {
 public:
  RequestBackoff(const BackoffPolicy& policy, HostGate& gate, std::string host);

  // Before each attempt: waits at the host's gate; ends at once when `stop`
  // is requested (the attempt then fails as cancelled).
  void BeforeAttempt(std::stop_token stop);
  // After a back-off answer (AsksForPatience) with its status text and
  // "Retry-After" value: closes the gate for the wait, tells on_wait, and
  // gives true (send again after BeforeAttempt); false when the policy is
  // off or the wait would pass the request's budget (hand the answer on).
  bool AfterAnswer(int status, const std::string& status_text, const std::optional<std::string>& retry_after);

 private:
  const BackoffPolicy& policy_;
  HostGate& gate_;
  const std::string host_;
  HostGate::Clock::duration waited_{};
  int answers_ = 0;  // back-off answers so far
};

}  // namespace ctrimg::transfer
