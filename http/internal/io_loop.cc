#include "http/internal/io_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace ctrimg::transfer::internal {

// How often the I/O thread checks the stall and handshake limits.
constexpr std::chrono::milliseconds kSweepInterval{50};
// libcurl 7.88 can leave the last bytes of an HTTP/2 stream in its own
// buffers, read off the socket while serving another stream of the same
// connection, and never hand them to the transfer: it then waits for the
// whole stall limit and ends short. A stream that received nothing for this
// long is paused and resumed, which makes libcurl look at it again.
constexpr std::chrono::milliseconds kHttp2NudgeAfter{500};
// The part of a round of socket work that the peer clock counts: a round
// that takes longer is the client's own backlog, not a slow peer.
constexpr std::chrono::milliseconds kOwnWorkGrace{20};

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string StallReason(uint64_t got, uint64_t floor, std::chrono::milliseconds window) {
  if (got == 0) return "no data received for " + FormatDuration(window);
  const std::string amount = floor % 1024 == 0 ? std::to_string(floor / 1024) + " KiB" : std::to_string(floor) + " bytes";
  return "less than " + amount + " received in " + FormatDuration(window);
}

IoLoop::IoLoop(long max_idle_connections, long max_host_connections) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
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
  for (auto& [origin, gate] : gates_) {
    for (auto& t : gate.held) Finish(*t, CURLE_ABORTED_BY_CALLBACK, "client closed");
  }
  gates_.clear();
  {
    MutexLock lock(mu_);
    for (auto& c : commands_) {
      if (c.op == Op::kAdd) Finish(*c.transfer, CURLE_ABORTED_BY_CALLBACK, "client closed");
    }
  }
  curl_multi_cleanup(multi_);
}

void IoLoop::Post(Op op, std::shared_ptr<Transfer> t) {
  {
    MutexLock lock(mu_);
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
  MutexLock lock(t.mu);
  if (!t.done) {
    t.done = true;
    t.result = rc;
    if (t.failure.empty()) t.failure = std::move(failure);
  }
  t.cv.notify_one();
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
  if (!tp->https) {
    AddNow(tp);
    return;
  }
  Gate& gate = gates_[tp->origin];
  if (gate.http1) {
    AddNow(tp);
    return;
  }
  gate.held.push_back(tp);
  AdvanceGates();
}

bool IoLoop::AdvanceGates() {
  bool went = false;
  for (auto it = gates_.begin(); it != gates_.end();) {
    Gate& gate = it->second;
    if (gate.probe) {
      bool open;
      {
        MutexLock lock(gate.probe->mu);
        if (gate.probe->headers_done && !gate.probe->http2) gate.http1 = true;
        open = gate.probe->connection_ready || gate.probe->done || gate.probe->headers_done;
      }
      if (open) gate.probe.reset();
    }
    if (gate.http1) {
      for (auto& t : gate.held) AddNow(t);
      went = went || !gate.held.empty();
      gate.held.clear();
    }
    while (!gate.probe && !gate.held.empty()) {
      std::shared_ptr<Transfer> next = std::move(gate.held.front());
      gate.held.pop_front();
      AddNow(next);
      went = true;
      // One abandoned or refused by curl has ended already.
      MutexLock lock(next->mu);
      if (!next->done) gate.probe = std::move(next);
    }
    // An idle HTTP/2 origin keeps nothing; an HTTP/1.x one keeps its mark.
    if (!gate.probe && gate.held.empty() && !gate.http1) {
      it = gates_.erase(it);
    } else {
      ++it;
    }
  }
  return went;
}

void IoLoop::AddNow(const std::shared_ptr<Transfer>& tp) {
  Transfer& t = *tp;
  bool abandoned;
  {
    MutexLock lock(t.mu);
    abandoned = t.cancelled || t.closed;
    RestartWindow(t);
  }
  if (t.easy == nullptr) return;
  if (abandoned) {
    Finish(t, CURLE_ABORTED_BY_CALLBACK);
    return;
  }
  t.wake_list = &wake_;
  t.stats = &stats_;
  active_.emplace(t.easy, tp);
  if (CURLMcode mc = curl_multi_add_handle(multi_, t.easy); mc != CURLM_OK) {
    active_.erase(t.easy);
    Finish(t, CURLE_FAILED_INIT, curl_multi_strerror(mc));
  }
}

void IoLoop::Unpause(Transfer& t) {
  if (t.easy == nullptr) return;
  {
    MutexLock lock(t.mu);
    t.unpause_posted = false;
    if (!t.paused) return;
    t.paused = false;
    RestartWindow(t);
  }
  // May deliver the held-back data right away, through the body callback.
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

void IoLoop::ResumeUpload(Transfer& t) {
  if (t.easy == nullptr) return;
  bool recv_paused = false;
  {
    MutexLock lock(t.mu);
    t.upload_resume_posted = false;
    if (!t.upload_paused) return;
    t.upload_paused = false;
    RestartWindow(t);
    recv_paused = t.paused;
  }
  curl_easy_pause(t.easy, recv_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

void IoLoop::RestartWindow(Transfer& t) const {
  t.window_start = peer_clock_;
  t.window_received = t.progress();
}

void IoLoop::RunCommands() {
  std::deque<Command> todo;
  {
    MutexLock lock(mu_);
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
      case Op::kResumeUpload:
        ResumeUpload(*c.transfer);
        break;
    }
  }
}

// Readers that got some bytes in this round but not all they wanted: one
// wake-up each per round, however many pieces arrived.
void IoLoop::WakeReaders() {
  for (const auto& t : wake_) {
    bool wake;
    {
      MutexLock lock(t->mu);
      t->wake_listed = false;
      // A reader that fills its buffer is woken by the body callback once
      // it is full, not here with a part of it.
      wake = t->reader_want > 0 && t->ReaderMayGo();
      if (wake) t->reader_want = 0;
    }
    if (wake) t->cv.notify_one();
  }
  wake_.clear();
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

// Ends transfers that deliver less than their floor in a stall period, or
// whose TLS handshake takes too long.
void IoLoop::Sweep() {
  const auto now = peer_clock_;
  std::vector<std::pair<Transfer*, std::string>> expired;
  std::vector<Transfer*> nudge;
  std::vector<const std::string*> http1;
  for (auto& [easy, tp] : active_) {
    Transfer& t = *tp;
    MutexLock lock(t.mu);
    if (t.https && t.headers_done && !t.http2) http1.push_back(&t.origin);
    // A paused transfer waits for its reader; one without a socket or a
    // connection waits for a connection of the pool (or for its name
    // lookup, which the connect limit bounds). Neither is the peer's doing.
    // A paused transfer whose reader waits too is stuck, not waiting: the
    // limit runs for it, so that the wait ends as a premature end.
    const bool waits_for_reader = t.paused && t.direct == nullptr;
    if (t.received != t.nudge_received) {
      t.nudge_received = t.received;
      t.nudge_at = now;
    } else if (t.http2 && t.headers_done && !t.paused && now - t.nudge_at > kHttp2NudgeAfter) {
      t.nudge_at = now;
      nudge.push_back(&t);
    }
    if (waits_for_reader || t.upload_paused || (t.sock == CURL_SOCKET_BAD && !t.connection_ready)) {
      RestartWindow(t);
    } else if (t.progress() - t.window_received >= t.min_progress) {
      RestartWindow(t);
    } else if (now - t.window_start > t.stall_timeout) {
      expired.emplace_back(&t, StallReason(t.progress() - t.window_received, t.min_progress, t.stall_timeout));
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
  for (const std::string* origin : http1) gates_[*origin].http1 = true;
  for (auto& [t, why] : expired) Remove(*t, CURLE_OPERATION_TIMEDOUT, why);
  for (Transfer* t : nudge) {
    if (t->easy == nullptr) continue;  // ended above
    // Outside the transfer's lock: resuming may deliver bytes at once.
    curl_easy_pause(t->easy, CURLPAUSE_RECV);
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
}

void IoLoop::Loop(std::stop_token st) {
  Clock::time_point last_sweep{};
  while (!st.stop_requested()) {
    const auto work_start = Clock::now();
    RunCommands();
    int running = 0;
    curl_multi_perform(multi_, &running);
    ReapFinished();
    const bool gated_went = !gates_.empty() && AdvanceGates();
    const auto work_end = Clock::now();
    peer_clock_ += std::min<Clock::duration>(work_end - work_start, kOwnWorkGrace);
    // The limits are seconds long; sweeping on every socket event would
    // only take the transfers' locks from their readers.
    if (const auto now = Clock::now(); now - last_sweep >= kSweepInterval) {
      Sweep();
      last_sweep = now;
    }
    WakeReaders();
    long timeout_ms = -1;
    curl_multi_timeout(multi_, &timeout_ms);
    const long cap = active_.empty() ? 1000 : 100;
    if (timeout_ms < 0 || timeout_ms > cap) timeout_ms = cap;
    if (gated_went) timeout_ms = 0;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout_ms), nullptr);
    peer_clock_ += Clock::now() - work_end;
  }
}

}  // namespace ctrimg::transfer::internal
