#include "daemon/client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>

#include "daemon/grpc_error.h"
#include "base/quote.h"
#include "daemon/dial.h"

namespace ctrimg {
namespace {

// Connections beside the first for the data of layer writes, one per layer
// of a pull of 8 parallel layers: one connection's transport moves about
// 1 GiB/s, below what parallel layer downloads deliver; 8 of them carry
// about twice that into the stand-in daemon.
constexpr int kBulkChannels = 8;

// gRPC percent-decodes the path of a "unix:" target, so every byte that a URI
// could give a meaning ('%', '?', '#', ...) is sent encoded.
std::string Target(std::string_view path) {
  std::string t = "unix:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      t += static_cast<char>(c);
    } else {
      t += fmt::format("%{:02X}", c);
    }
  }
  return t;
}

std::shared_ptr<grpc::Channel> NewChannel(const std::string& path) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  const ConnectPolicy policy;
  const int first = static_cast<int>(policy.first_window.count());
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, first);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, first);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(policy.max_window.count()));
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 30 * 60 * 1000);
  // The bandwidth probe widens the receive window of a content Read stream
  // while the reader is busy (an export waiting on its disk), and the daemon
  // fills it: up to 135 MiB held for a 1 GiB export, against a flat 29 MiB
  // without it, at the same speed. What else the daemon sends is small.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // Each client owns its connection: closing one never affects another that
  // talks to the same socket.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(Target(path), grpc::InsecureChannelCredentials(), args);
}

std::chrono::system_clock::time_point SystemDeadline(DialClock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - DialClock::now());
}

// Waits for the channel to become ready by `limit`. The socket accepted a
// moment ago; if the transport still fails, one attempt of our own tells a
// daemon that went away (fail now, with its dial error) from a slow start.
Result<void> AwaitReady(grpc::Channel& ch, const std::string& path, DialClock::time_point limit) {
  std::optional<std::string> last;
  for (;;) {
    grpc_connectivity_state st = ch.GetState(true);
    if (st == GRPC_CHANNEL_READY) return Ok();
    if (st == GRPC_CHANNEL_TRANSIENT_FAILURE || st == GRPC_CHANNEL_SHUTDOWN) {
      auto f = DialAttempt(path, std::min(DialClock::now() + ConnectPolicy{}.first_window, limit));
      if (f) {
        last = ConnectionErrorText(f->text);
        if (!f->temporary) return Error::New(*last);
      }
    }
    if (DialClock::now() >= limit || !ch.WaitForStateChange(st, SystemDeadline(limit))) {
      if (ch.GetState(false) == GRPC_CHANNEL_READY) return Ok();
      if (last) return Error::New(*last);
      return Error::OfClass(ErrorClass::kDeadlineExceeded);
    }
  }
}

}  // namespace

Client::Client(std::string socketPath, std::shared_ptr<const DaemonServices> services)
    : socket_path_(std::move(socketPath)), services_(std::move(services)) {}

Result<std::unique_ptr<Client>> Client::Dial(std::string_view socketPath) {
  std::string path(socketPath);
  if (path.empty()) {
    return Error::Wrap("no grpc connection or services is available",
                       Error::OfClass(ErrorClass::kUnavailable));
  }
  auto fail = [&](Error cause) { return Wrapf(std::move(cause), "failed to dial {}", Quote(path)); };
  if (path[0] != '/') {
    // "unix://" + a relative path reads as an authority followed by a path.
    std::string authority = path.substr(0, path.find('/'));
    return fail(Error::New(fmt::format(
        "failed to build resolver: invalid (non-empty) authority: {}", authority)));
  }
  const ConnectPolicy policy;
  const auto limit = DialClock::now() + policy.limit;
  if (auto r = ConnectSocket(path, policy, limit); !r.ok()) return fail(r.error());
  std::shared_ptr<grpc::Channel> ch = NewChannel(path);
  if (auto r = AwaitReady(*ch, path, limit); !r.ok()) return fail(r.error());
  // Each connects at its first stream: an operation that writes no layer
  // opens no further connection.
  std::vector<std::shared_ptr<grpc::ChannelInterface>> bulk;
  for (int i = 0; i < kBulkChannels; ++i) bulk.push_back(NewChannel(path));
  return std::unique_ptr<Client>(new Client(path, DaemonServices::On(ch, std::move(bulk))));
}

Result<std::shared_ptr<const DaemonServices>> Client::Services() const {
  MutexLock lock(mu_);
  if (closed_) return ClosingError();
  return services_;
}

Result<void> Client::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) {
      return Error::New(fmt::format("rpc error: code = {} desc = {}",
                                    GrpcCodeName(grpc::StatusCode::CANCELLED), kConnectionClosing),
                        ErrorClass::kCancelled);
    }
    closed_ = true;
    // Calls still running keep the channel alive until they end; the client
    // lets go of it now.
    services_.reset();
  }
  // Outside the lock: the stop callbacks cancel calls whose owners may be
  // waiting for it.
  closing_.request_stop();
  return Ok();
}

bool Client::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

CallFailure Client::Reconnect(const grpc::Status& status, bool may_resend) const {
  if (auto f = DialAttempt(socket_path_, DialClock::now() + ConnectPolicy{}.first_window)) {
    return {FromGrpcStatus(
        grpc::Status(grpc::StatusCode::UNAVAILABLE, ConnectionErrorText(f->text)))};
  }
  // The daemon is back while the transport still waits out its back-off.
  std::shared_ptr<const DaemonServices> services;
  {
    MutexLock lock(mu_);
    services = services_;
  }
  auto* ch = services ? dynamic_cast<grpc::Channel*>(services->channel.get()) : nullptr;
  CallFailure out{FromGrpcStatus(status)};
  if (may_resend && ch != nullptr) {
    // The transport keeps failing requests until it is ready again, so the
    // request goes again only once the new connection stands. The bulk
    // channels lost theirs too; they reconnect at their next stream.
    grpc::experimental::ChannelResetConnectionBackoff(ch);
    for (const auto& b : services->bulk) {
      if (auto* bc = dynamic_cast<grpc::Channel*>(b.get())) {
        grpc::experimental::ChannelResetConnectionBackoff(bc);
      }
    }
    out.resend =
        ch->WaitForConnected(std::chrono::system_clock::now() + ConnectPolicy{}.first_window);
  }
  return out;
}

}  // namespace ctrimg
