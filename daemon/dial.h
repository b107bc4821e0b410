// Opening the daemon's Unix socket: single attempts and the connect policy
// around them.
//
// gRPC C++ neither reports dial failures with the texts the daemon's users
// know nor stops at the first error that retrying cannot cure, so the client
// makes the socket attempts itself and only hands a known-good path to gRPC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg {

using DialClock = std::chrono::steady_clock;

// Why one attempt failed: the dial error's text ("dial unix PATH: connect:
// connection refused", "dial unix://PATH: timeout") and whether trying again
// may help.
struct DialFailure {
  std::string text;
  bool temporary = false;
};

// Within one attempt, how often a socket file that does not exist yet is
// looked for again.
inline constexpr std::chrono::milliseconds kMissingSocketRetry{10};

// One attempt to open a Unix stream socket at `path`, ending by `deadline`.
// A missing socket file is tried again every 10 ms until the deadline, then
// reported as the attempt's time-out. The probe socket is closed before
// returning: success only proves that someone accepts connections there.
std::optional<DialFailure> DialAttempt(const std::string& path, DialClock::time_point deadline);

// The text of a failed attempt as the transport reports it:
// connection error: desc = "transport: error while dialing: TEXT".
std::string ConnectionErrorText(std::string_view dialText);

// The system's description of an errno value in the form users of the daemon
// see it: strerror's text with a lower-case first letter.
std::string ErrnoText(int err);

// The retry policy of connecting to the daemon: the first window is one
// second; later ones grow by 1.6 per failure up to three seconds and are
// jittered by 0.8-1.2. After a failed attempt the connect pauses for as long
// as that attempt's window. The transport's own reconnect back-off after a
// dropped connection uses the same first and largest window, and a probe of
// a lost connection lasts one first window.
struct ConnectPolicy {
  std::chrono::milliseconds limit{10000};
  std::chrono::milliseconds first_window{1000};
  std::chrono::milliseconds max_window{3000};
  double multiplier = 1.6;
  double jitter = 0.2;

  // The window of the attempt after `failures` failed ones; `unit` in
  // [0, 1) chooses the jitter (ignored for the first attempt).
  std::chrono::nanoseconds Window(int failures, double unit) const;
};

// Runs attempts under the policy until one succeeds, one fails with an error
// that is not temporary, or the limit is reached (the last connection error
// is returned, not a generic time-out). The error text is the connection
// error's, of no class.
Result<void> ConnectSocket(const std::string& path, const ConnectPolicy& policy,
                           DialClock::time_point limit);

}  // namespace ctrimg
