#include "http/backoff.h"

#include <algorithm>
#include <random>
#include <string>

#include <curl/curl.h>

#include "base/log.h"

namespace ctrimg::transfer {
namespace {

using std::chrono::milliseconds;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Between half and all of `d`: requests that met the same answer do not all
// come back at the same instant.
milliseconds Jittered(milliseconds d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  if (d.count() <= 1) return d;
  std::uniform_int_distribution<int64_t> half(0, d.count() / 2);
  return milliseconds(d.count() - d.count() / 2 + half(rng));
}

}  // namespace

bool AsksForPatience(int status) { return status == 429 || status == 503; }

std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything past a day is as good as a day: the cap is far below it.
    if (value.size() > 6) return milliseconds(std::chrono::hours(24));
    return milliseconds(std::chrono::seconds(std::stol(std::string(value))));
  }
  // A date needs a letter (a day or month name); this keeps "-5" or "1.5",
  // which curl's lenient parser would read as something, out.
  if (std::none_of(value.begin(), value.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) {
    return std::nullopt;
  }
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto when = std::chrono::system_clock::from_time_t(at);
  if (when <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(when - now);
}

HostGate::Clock::duration HostGate::Wait(std::stop_token stop) {
  const auto begun = Clock::now();
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    const auto until = open_at_;
    if (Clock::now() >= until) break;
    // Woken by the stop, or at the time; a later closing moves open_at_.
    cv_.wait_until(lock.native(), stop, until, [] { return false; });
  }
  return Clock::now() - begun;
}

void HostGate::CloseFor(Clock::duration d) {
  MutexLock lock(mu_);
  open_at_ = std::max(open_at_, Clock::now() + d);
}

HostGate::Clock::duration HostGate::Remaining() const {
  MutexLock lock(mu_);
  return std::max(Clock::duration::zero(), open_at_ - Clock::now());
}

std::shared_ptr<HostGate> HostGates::For(const std::string& host) {
  MutexLock lock(mu_);
  auto& g = gates_[host];
  if (!g) g = std::make_shared<HostGate>();
  return g;
}

RequestBackoff::RequestBackoff(const BackoffPolicy& policy, HostGate& gate, std::string host)
    : policy_(policy), gate_(gate), host_(std::move(host)) {}

void RequestBackoff::BeforeAttempt(std::stop_token stop) {
  if (!policy_.enabled) return;
  waited_ += gate_.Wait(std::move(stop));
}

bool RequestBackoff::AfterAnswer(int status, const std::string& status_text,
                                 const std::optional<std::string>& retry_after) {
  if (!policy_.enabled || !AsksForPatience(status) || answers_ >= kMaxBackoffAnswers) return false;
  std::optional<milliseconds> asked;
  if (retry_after) asked = ParseRetryAfter(*retry_after, std::chrono::system_clock::now());
  milliseconds wait;
  if (asked) {
    wait = std::min(*asked, policy_.max_wait);
  } else {
    // 2^n overflows nothing: n stops growing once the step passes the cap.
    milliseconds step = policy_.first;
    for (int i = 0; i < answers_ && step < policy_.max_wait; ++i) step *= 2;
    wait = Jittered(std::min(step, policy_.max_wait));
  }
  if (waited_ + wait > policy_.max_total) return false;
  ++answers_;
  gate_.CloseFor(wait);
  Log().debug("registry {} answered {}: waiting {} ms before its next request", host_, status_text, wait.count());
  if (policy_.on_wait) policy_.on_wait(BackoffWait{host_, status, status_text, wait, asked.has_value()});
  return true;
}

}  // namespace ctrimg::transfer
