#include "transfer/registry/internal/io_loop.h"

#include <sys/socket.h>

#include <utility>
#include <vector>

namespace ctrimg::transfer::internal {

// How often the I/O thread checks the stall and handshake limits.
constexpr std::chrono::milliseconds kSweepInterval{50};

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

IoLoop::IoLoop(long max_idle_connections) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_idle_connections);
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

IoLoop::~IoLoop() {
  thread_.request_stop();
  curl_multi_wakeup(multi_);
  thread_.join();
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    Finish(*t, CURLE_ABORTED_BY_CALLBACK, "client closed");
  }
  active_.clear();
  {
    std::lock_guard lock(mu_);
    for (auto& c : commands_) {
      if (c.op == Op::kAdd) Finish(*c.transfer, CURLE_ABORTED_BY_CALLBACK, "client closed");
    }
  }
  curl_multi_cleanup(multi_);
}

void IoLoop::Post(Op op, std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back({op, std::move(t)});
  }
  curl_multi_wakeup(multi_);
}

// Marks a transfer ended and frees its curl handle (the thread, or the
// destructor after the thread has stopped).
void IoLoop::Finish(Transfer& t, CURLcode rc, std::string failure) {
  if (t.easy != nullptr) {
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
  }
  if (t.header_list != nullptr) {
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }
  std::lock_guard lock(t.mu);
  if (!t.done) {
    t.done = true;
    t.result = rc;
    if (t.failure.empty()) t.failure = std::move(failure);
  }
  t.cv.notify_all();
}

// Takes an active transfer out of the multi handle. One not yet added is
// left to kAdd, which sees its cancelled or closed flag.
void IoLoop::Remove(Transfer& t, CURLcode rc, std::string failure) {
  if (t.easy == nullptr) return;
  auto it = active_.find(t.easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> keep = it->second;
  active_.erase(it);
  curl_multi_remove_handle(multi_, t.easy);
  Finish(t, rc, std::move(failure));
}

void IoLoop::Add(const std::shared_ptr<Transfer>& tp) {
  Transfer& t = *tp;
  bool abandoned;
  {
    std::lock_guard lock(t.mu);
    abandoned = t.cancelled || t.closed;
    t.last_activity = Clock::now();
  }
  if (t.easy == nullptr) return;
  if (abandoned) {
    Finish(t, CURLE_ABORTED_BY_CALLBACK);
    return;
  }
  active_.emplace(t.easy, tp);
  if (CURLMcode mc = curl_multi_add_handle(multi_, t.easy); mc != CURLM_OK) {
    active_.erase(t.easy);
    Finish(t, CURLE_FAILED_INIT, curl_multi_strerror(mc));
  }
}

void IoLoop::Unpause(Transfer& t) {
  if (t.easy == nullptr) return;
  {
    std::lock_guard lock(t.mu);
    t.unpause_posted = false;
    if (!t.paused) return;
    t.paused = false;
    t.last_activity = Clock::now();
  }
  // May deliver the held-back data right away, through the body callback.
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

void IoLoop::RunCommands() {
  std::deque<Command> todo;
  {
    std::lock_guard lock(mu_);
    todo.swap(commands_);
  }
  for (Command& c : todo) {
    switch (c.op) {
      case Op::kAdd:
        Add(c.transfer);
        break;
      case Op::kRemove:
        Remove(*c.transfer, CURLE_ABORTED_BY_CALLBACK);
        break;
      case Op::kUnpause:
        Unpause(*c.transfer);
        break;
    }
  }
}

void IoLoop::ReapFinished() {
  while (true) {
    int left = 0;
    CURLMsg* m = curl_multi_info_read(multi_, &left);
    if (m == nullptr) break;
    if (m->msg != CURLMSG_DONE) continue;
    auto it = active_.find(m->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    Remove(*t, m->data.result);
  }
}

// Ends transfers that went silent, or whose TLS handshake takes too long.
void IoLoop::Sweep() {
  const auto now = Clock::now();
  std::vector<std::pair<Transfer*, std::string>> expired;
  for (auto& [easy, tp] : active_) {
    Transfer& t = *tp;
    std::lock_guard lock(t.mu);
    if (!t.paused && now - t.last_activity > t.stall_timeout) {
      expired.emplace_back(&t, "no data received for " + FormatDuration(t.stall_timeout));
      continue;
    }
    // The handshake limit counts from the moment the TCP connection this
    // transfer opened is up until the connection is ready for requests.
    if (t.https && t.sock != CURL_SOCKET_BAD && !t.connection_ready && t.status_code == 0) {
      if (!t.tcp_connected) {
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        if (getpeername(t.sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          t.tcp_connected = true;
          t.tcp_connected_at = now;
        }
      } else if (now - t.tcp_connected_at > t.tls_timeout) {
        expired.emplace_back(&t, "TLS handshake timeout");
      }
    }
  }
  for (auto& [t, why] : expired) Remove(*t, CURLE_OPERATION_TIMEDOUT, why);
}

void IoLoop::Loop(std::stop_token st) {
  Clock::time_point last_sweep{};
  while (!st.stop_requested()) {
    RunCommands();
    int running = 0;
    curl_multi_perform(multi_, &running);
    ReapFinished();
    // The limits are seconds long; sweeping on every socket event would
    // only take the transfers' locks from their readers.
    if (const auto now = Clock::now(); now - last_sweep >= kSweepInterval) {
      Sweep();
      last_sweep = now;
    }
    long timeout_ms = -1;
    curl_multi_timeout(multi_, &timeout_ms);
    const long cap = active_.empty() ? 1000 : 100;
    if (timeout_ms < 0 || timeout_ms > cap) timeout_ms = cap;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout_ms), nullptr);
  }
}

}  // namespace ctrimg::transfer::internal
