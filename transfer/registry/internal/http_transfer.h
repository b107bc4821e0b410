// One request in flight: the state its caller and the I/O thread share, and
// the curl callbacks that fill it. Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "transfer/registry/http_headers.h"
#include "transfer/registry/internal/body_ring.h"

namespace ctrimg::transfer::internal {

using Clock = std::chrono::steady_clock;

// Everything below `mu` is guarded by it; `easy` and `header_list` belong to
// the I/O thread once the transfer has been handed over.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string method;
  std::string url;
  bool https = false;
  bool asked_gzip = false;
  size_t buffer_limit = 0;
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::milliseconds tls_timeout{0};

  std::mutex mu;
  std::condition_variable cv;
  // The answer's head.
  bool headers_done = false;
  int status_code = 0;
  std::string status;
  bool http2 = false;
  Headers headers;
  // The body as received and not yet read.
  BodyRing ring;
  // A waiting reader's own buffer, filled directly while nothing is in the
  // ring (so bytes stay in order).
  char* direct = nullptr;
  size_t direct_cap = 0;
  size_t direct_len = 0;
  // Bytes the waiting reader wants before it is woken (0: not waiting).
  // Waking it per chunk would cost a context switch per few kilobytes.
  size_t reader_want = 0;
  bool paused = false;
  bool unpause_posted = false;
  // The end.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string failure;  // our own reason, when we ended it
  bool cancelled = false;
  bool closed = false;
  // Progress, for the stall and handshake limits.
  Clock::time_point last_activity;
  curl_socket_t sock = CURL_SOCKET_BAD;  // a socket this transfer opened (read only while connecting)
  bool tcp_connected = false;
  Clock::time_point tcp_connected_at;
  bool connection_ready = false;  // connected, TLS and proxy tunnel done

  // Why the transfer failed, in curl's words unless we ended it (lock held).
  std::string FailureText() const;
};

// Points the easy handle's header, body, socket and pre-request callbacks at
// `t`.
void InstallCallbacks(CURL* easy, Transfer* t);

// The outcomes of a transfer that leave a body short: the stream reopens
// with a range request after any of these.
bool IsPrematureEnd(CURLcode rc);

}  // namespace ctrimg::transfer::internal
