// The HTTP client's I/O thread: one curl multi handle that carries every
// transfer, driven by one thread that sleeps in curl_multi_poll. Other
// threads never touch the multi handle or a handed-over easy handle; they
// post commands, which the thread runs between rounds of socket work.
// Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "transfer/registry/internal/http_transfer.h"

namespace ctrimg::transfer::internal {

class IoLoop {
 public:
  enum class Op { kAdd, kRemove, kUnpause };

  // `max_idle_connections`: the connections curl keeps open for reuse.
  explicit IoLoop(long max_idle_connections);
  // Stops the thread; transfers still running end with "client closed".
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Thread-safe. kAdd hands `t` (with its easy handle) to the thread; a
  // transfer that ends is marked done and its waiters are woken.
  void Post(Op op, std::shared_ptr<Transfer> t);

 private:
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  void Loop(std::stop_token st);
  void RunCommands();
  void Add(const std::shared_ptr<Transfer>& t);
  void Unpause(Transfer& t);
  void ReapFinished();
  void Sweep();
  void Remove(Transfer& t, CURLcode rc, std::string failure = {});
  static void Finish(Transfer& t, CURLcode rc, std::string failure = {});

  CURLM* multi_ = nullptr;
  std::mutex mu_;  // guards `commands_`
  std::deque<Command> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // the thread's own
  std::jthread thread_;
};

// "60s", or "400ms" when not whole seconds.
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace ctrimg::transfer::internal
