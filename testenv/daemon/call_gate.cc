/*
 * Takes a call through a fixed sequence: log it, wait out a delay, check for shutdown, answer an
 * injected status, then check the namespace header. The first step that refuses sets the
 * admission's status and skips the rest, while the log entry is already made, so refused calls are
 * logged too. Tests queue faults with InjectStatus and DelayCalls, and later calls use them up.
 * One mutex guards the log and another the faults and the shutdown flag; no method holds both at
 * once.
 */
#include "testenv/daemon/call_gate.h"

#include <algorithm>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include "base/quote.h"

namespace ctrimg::testenv::internal {
namespace {

constexpr std::size_t kMaxIdentifierLength = 76;
// This text is only quoted in the error message. The matching is done by hand below, so the two
// must be changed together.
constexpr char kIdentifierPattern[] = "^[A-Za-z0-9]+(?:[._-][A-Za-z0-9]+)*$";

// Explicit ASCII ranges keep the result independent of the locale and refuse bytes above 127.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One flag replaces a regex: "a.b" passes, "a..b" fails at the second dot, and "a-" fails at the
// end because a letter or digit is still due.
bool MatchesIdentifierPattern(std::string_view s) {
  bool need_alnum = true;  // at the start and right after a separator
  for (char c : s) {
    if (IsAlnum(c)) {
      need_alnum = false;
    } else if ((c == '.' || c == '_' || c == '-') && !need_alnum) {
      need_alnum = true;
    } else {
      return false;
    }
  }
  return !need_alnum;
}

// An absent header and an empty one both give "". The lengths are passed along because string_ref
// data need not end in a null.
std::string FirstHeader(const grpc::ServerContext* ctx, std::string_view key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

grpc::Status WithClass(grpc::StatusCode code, std::string what, std::string_view cls) {
  return grpc::Status(code, fmt::format("{}: {}", what, cls));
}

}  // namespace

grpc::Status ValidateIdentifier(std::string_view name) {
  if (name.empty()) {
    return InvalidArgument("identifier must not be empty");
  }
  // Length is checked before the pattern, so a name of 77 characters gets the length message even
  // if it also has bad characters.
  if (name.size() > kMaxIdentifierLength) {
    return InvalidArgument(fmt::format("identifier {} greater than maximum length ({} characters)",
                                       Quote(name), kMaxIdentifierLength));
  }
  if (!MatchesIdentifierPattern(name)) {
    return InvalidArgument(
        fmt::format("identifier {} must match {}", Quote(name), kIdentifierPattern));
  }
  return grpc::Status::OK;
}

grpc::Status NotFound(std::string what) {
  return WithClass(grpc::StatusCode::NOT_FOUND, std::move(what), "not found");
}
grpc::Status AlreadyExists(std::string what) {
  return WithClass(grpc::StatusCode::ALREADY_EXISTS, std::move(what), "already exists");
}
grpc::Status InvalidArgument(std::string what) {
  return WithClass(grpc::StatusCode::INVALID_ARGUMENT, std::move(what), "invalid argument");
}
grpc::Status FailedPrecondition(std::string what) {
  return WithClass(grpc::StatusCode::FAILED_PRECONDITION, std::move(what), "failed precondition");
}
grpc::Status Unavailable(std::string what) {
  return WithClass(grpc::StatusCode::UNAVAILABLE, std::move(what), "unavailable");
}

grpc::Status ValidateLabel(const std::string& key, const std::string& value) {
  const std::size_t n = key.size() + value.size();
  // The limit is inclusive: a key of 96 bytes with a value of 4000 passes, one byte more is
  // refused. The message quotes at most 64 bytes of the key.
  if (n <= kMaxLabelSize) return grpc::Status::OK;
  return InvalidArgument(
      fmt::format("label key and value length ({} bytes) greater than maximum size ({} bytes), "
                  "key: {}",
                  n, kMaxLabelSize, key.substr(0, 64)));
}

RecordedCall CallGate::MakeRecord(grpc::ServerContext* ctx, std::string_view method,
                                  const google::protobuf::Message& request) const {
  RecordedCall rc;
  rc.method = std::string(method);
  for (const auto& [k, v] : ctx->client_metadata()) {
    rc.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  rc.ns = FirstHeader(ctx, "containerd-namespace");
  rc.lease = FirstHeader(ctx, "containerd-lease");
  // New() on the base class makes an object of the request's own type. The log needs its own copy
  // because the caller may change or reuse the request; copies of the record then share this one
  // message.
  std::shared_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(*copy, &rc.request);
  while (!rc.request.empty() && rc.request.back() == ' ') rc.request.pop_back();
  rc.message = std::move(copy);
  return rc;
}

void CallGate::Record(RecordedCall rc) {
  std::lock_guard lock(log_mu_);
  // The oldest entry goes before the new one is added, so the log never exceeds its limit.
  if (log_.size() >= kMaxRecorded) log_.pop_front();
  log_.push_back(std::move(rc));
}

CallGate::Admission CallGate::Enter(grpc::ServerContext* ctx, std::string_view method,
                                    const google::protobuf::Message& request,
                                    NamespaceRule rule, std::size_t taken_bytes) {
  Admission a;
  RecordedCall rc = MakeRecord(ctx, method, request);
  rc.data_bytes = taken_bytes;
  // The namespace is copied out here because the record is moved into the log below.
  a.ns = rc.ns;
  a.stream_id = next_stream_id_.fetch_add(1);
  rc.stream_id = a.stream_id;
  Record(std::move(rc));

  // TakeDelay locks and releases the fault mutex itself, so it must be called before the wait
  // below takes that mutex.
  const std::chrono::milliseconds delay = TakeDelay(method);
  if (delay.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(fault_mu_);
    // Poll for the client's cancellation, which has no wake-up of its own here.
    while (!shutting_down_ && !ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
      // Each wait lasts at most 10 ms, which bounds how late a cancellation is noticed, while
      // Shutdown wakes it at once. The wait releases the mutex, so other calls can pass meanwhile.
      fault_cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(10)));
    }
    // A call cancelled during its delay returns before the injected statuses are looked at and
    // leaves them for a later call.
    if (ctx->IsCancelled()) {
      a.status = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      return a;
    }
  }
  {
    std::lock_guard lock(fault_mu_);
    // This also catches a shutdown that cut the delay short.
    if (shutting_down_) {
      a.status = Unavailable("daemon is shutting down");
      return a;
    }
  }
  if (TakeInjected(method, &a.status)) return a;

  if (rule == NamespaceRule::kRequired) {
    if (a.ns.empty()) {
      a.status = FailedPrecondition("namespace is required");
      return a;
    }
    grpc::Status v = ValidateIdentifier(a.ns);
    if (!v.ok()) {
      // The status code is kept and only the message gets a prefix.
      a.status = grpc::Status(v.error_code(), "namespace validation: " + v.error_message());
      return a;
    }
  }
  return a;
}

void CallGate::RecordStreamMessage(grpc::ServerContext* ctx, std::string_view method,
                                   const google::protobuf::Message& request,
                                   std::uint64_t stream_id, int index,
                                   std::size_t taken_bytes) {
  RecordedCall rc = MakeRecord(ctx, method, request);
  rc.data_bytes = taken_bytes;
  rc.stream_id = stream_id;
  rc.stream_index = index;
  Record(std::move(rc));
}

void CallGate::InjectStatus(const std::string& method, grpc::StatusCode code,
                            std::string message, int count) {
  // An entry stored with 0 would never be counted down and would answer forever, as a negative
  // count does on purpose.
  if (count == 0) return;
  std::lock_guard lock(fault_mu_);
  injected_.push_back({method, count, code, std::move(message)});
}

void CallGate::DelayCalls(const std::string& method, std::chrono::milliseconds delay, int count) {
  if (count == 0) return;
  std::lock_guard lock(fault_mu_);
  delays_.push_back({method, count, delay});
}

void CallGate::ClearFaults() {
  std::lock_guard lock(fault_mu_);
  injected_.clear();
  delays_.clear();
  fault_cv_.notify_all();
}

// The oldest entry for the method wins. With a count of 2 it answers two calls and is then erased;
// a negative count is left unchanged.
bool CallGate::TakeInjected(std::string_view method, grpc::Status* out) {
  std::lock_guard lock(fault_mu_);
  for (auto it = injected_.begin(); it != injected_.end(); ++it) {
    if (it->method != method) continue;
    *out = grpc::Status(it->code, it->message);
    if (it->remaining > 0 && --it->remaining == 0) injected_.erase(it);
    return true;
  }
  return false;
}

std::chrono::milliseconds CallGate::TakeDelay(std::string_view method) {
  std::lock_guard lock(fault_mu_);
  for (auto it = delays_.begin(); it != delays_.end(); ++it) {
    if (it->method != method) continue;
    // The delay is copied first, because erasing the entry invalidates the iterator.
    const auto d = it->delay;
    if (it->remaining > 0 && --it->remaining == 0) delays_.erase(it);
    return d;
  }
  return std::chrono::milliseconds(0);
}

// Returns copies in the order of arrival, so the caller can examine them without the lock. An
// empty method selects every call.
std::vector<RecordedCall> CallGate::Calls(std::string_view method) const {
  std::lock_guard lock(log_mu_);
  std::vector<RecordedCall> out;
  for (const auto& rc : log_) {
    if (method.empty() || rc.method == method) out.push_back(rc);
  }
  return out;
}

void CallGate::ClearCalls() {
  std::lock_guard lock(log_mu_);
  log_.clear();
}

// The flag is never set back; a gate that has been shut down stays so.
void CallGate::Shutdown() {
  std::lock_guard lock(fault_mu_);
  shutting_down_ = true;
  fault_cv_.notify_all();
}

}  // namespace ctrimg::testenv::internal
