// The HTTP client's I/O thread: one curl multi handle that carries every
// transfer, driven by one thread that sleeps in curl_multi_poll. Other
// threads never touch the multi handle or a handed-over easy handle; they
// post commands, which the thread runs between rounds of socket work.
// Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/internal/http_transfer.h"

namespace ctrimg::transfer::internal {

// Time limits run on the loop's peer clock: wall time, less the part of each
// round of socket work beyond a short grace. Work queued inside this client
// (hundreds of TLS handshakes set up in one round, each verifying a
// certificate chain) thus never counts against a peer's handshake or stall
// limit, while a normal round of reading costs the clock nothing.
class IoLoop {
 public:
  // kResumeUpload: the caller put more of a streamed request body in.
  enum class Op { kAdd, kRemove, kUnpause, kResumeUpload };

  // `max_idle_connections`: the connections curl keeps open for reuse;
  // `max_host_connections`: connections open at once to one host (transfers
  // beyond it wait for one of them; HTTP/2 streams share one anyway).
  IoLoop(long max_idle_connections, long max_host_connections);
  // Stops the thread; transfers still running end with "client closed".
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Thread-safe. kAdd hands `t` (with its easy handle) to the thread; a
  // transfer that ends is marked done and its waiters are woken.
  void Post(Op op, std::shared_ptr<Transfer> t);

  BodyStats& stats() { return stats_; }

 private:
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  // libcurl 7.88 hands a transfer to an HTTP/2 connection of its pool that
  // is still being set up (the proxy's tunnel not yet through) as soon as
  // an earlier connection to the origin has multiplexed, and the transfer
  // then fails with "send: no filter connected". So that curl never sees
  // such a connection with transfers waiting, the transfers to an https
  // origin are handed over one at a time while one of them (the probe)
  // is still getting its connection ready; a request on an open connection
  // is ready in the same round. An origin that answered over HTTP/1.x is
  // not gated again: there a busy connection is never shared.
  struct Gate {
    std::shared_ptr<Transfer> probe;
    std::deque<std::shared_ptr<Transfer>> held;
    bool http1 = false;
  };

  void Loop(std::stop_token st);
  void RunCommands();
  void Add(const std::shared_ptr<Transfer>& t);
  // Hands `t` to curl now.
  void AddNow(const std::shared_ptr<Transfer>& t);
  // Lets the next held transfer of each origin whose probe is ready go;
  // true when any went (the next round should not sleep).
  bool AdvanceGates();
  void Unpause(Transfer& t);
  void ResumeUpload(Transfer& t);
  void ReapFinished();
  void WakeReaders();
  void Sweep();
  void Remove(Transfer& t, CURLcode rc, std::string failure = {});
  // Restarts the transfer's progress window.
  void RestartWindow(Transfer& t) const REQUIRES(t.mu);
  static void Finish(Transfer& t, CURLcode rc, std::string failure = {});

  BodyStats stats_;
  CURLM* multi_ = nullptr;
  Mutex mu_;
  std::deque<Command> commands_ GUARDED_BY(mu_);
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // the thread's own
  std::unordered_map<std::string, Gate> gates_;  // the thread's own, by origin
  Clock::duration peer_clock_{};  // the thread's own
  std::vector<std::shared_ptr<Transfer>> wake_;  // the thread's own; see Transfer::wake_list
  std::jthread thread_;
};

// "60s", or "400ms" when not whole seconds.
std::string FormatDuration(std::chrono::milliseconds d);

// Why a transfer that received `got` bytes (fewer than `floor`) in
// `window` counts as stalled: "no data received for 60s", or "less than
// 1 KiB received in 60s".
std::string StallReason(uint64_t got, uint64_t floor, std::chrono::milliseconds window);

}  // namespace ctrimg::transfer::internal
