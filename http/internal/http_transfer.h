// One request in flight: the state its caller and the I/O thread share, and
// the curl callbacks that fill it. Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "http/headers.h"
#include "http/internal/body_ring.h"

namespace ctrimg::transfer::internal {

using Clock = std::chrono::steady_clock;

// Body bytes received and copied by the client (curl's buffer to the
// reader's, or to the ring and from there to the reader's).
struct BodyStats {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> copied{0};
};

// Everything below `mu` is guarded by it; `easy` and `header_list` belong to
// the I/O thread once the transfer has been handed over.
struct Transfer : std::enable_shared_from_this<Transfer> {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string method;
  std::string url;
  // "scheme://host:port": transfers to one origin may share connections.
  std::string origin;
  bool https = false;
  bool asked_gzip = false;
  size_t buffer_limit = 0;
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::milliseconds tls_timeout{0};
  uint64_t min_progress = 0;  // bytes per stall_timeout, or the transfer counts as stalled

  Mutex mu;
  std::condition_variable cv;
  // The answer's head.
  bool headers_done GUARDED_BY(mu) = false;
  int status_code GUARDED_BY(mu) = 0;
  std::string status GUARDED_BY(mu);
  bool http2 GUARDED_BY(mu) = false;
  Headers headers GUARDED_BY(mu);
  // The body as received and not yet read.
  BodyRing ring GUARDED_BY(mu);
  // A waiting reader's own buffer, filled directly while nothing is in the
  // ring (so bytes stay in order).
  char* direct GUARDED_BY(mu) = nullptr;
  size_t direct_cap GUARDED_BY(mu) = 0;
  size_t direct_len GUARDED_BY(mu) = 0;
  // Bytes the waiting reader wants before it is woken at once (0: not
  // waiting, or already woken). Fewer bytes wake it only at the end of the
  // I/O thread's round: waking it per piece would cost a context switch per
  // few kilobytes. Cleared only by whoever wakes the reader, and only once
  // ReaderMayGo holds: a reader woken before its wait is over would sleep
  // on with no one left to wake it.
  size_t reader_want GUARDED_BY(mu) = 0;
  // The waiting reader wants its whole buffer: it is woken when that is
  // full or the body ends, never at the end of a round.
  bool reader_fills GUARDED_BY(mu) = false;
  // The I/O thread's list of transfers whose reader is to be woken at the
  // end of its round, and whether this one is on it.
  std::vector<std::shared_ptr<Transfer>>* wake_list = nullptr;
  bool wake_listed GUARDED_BY(mu) = false;
  BodyStats* stats = nullptr;  // the client's
  bool paused GUARDED_BY(mu) = false;
  bool unpause_posted GUARDED_BY(mu) = false;
  // The end.
  bool done GUARDED_BY(mu) = false;
  CURLcode result GUARDED_BY(mu) = CURLE_OK;
  std::string failure GUARDED_BY(mu);  // our own reason, when we ended it
  bool cancelled GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  // A streamed request body: the piece of it that the caller has read and
  // lent (its buffer stays the caller's; curl copies from it, and the caller
  // reads the next piece meanwhile), whether all of it is in, and whether
  // curl's upload waits (paused) for more.
  bool streams_body = false;
  const char* upload_piece GUARDED_BY(mu) = nullptr;
  size_t upload_len GUARDED_BY(mu) = 0;
  size_t upload_used GUARDED_BY(mu) = 0;
  bool upload_eof GUARDED_BY(mu) = false;
  bool upload_paused GUARDED_BY(mu) = false;
  bool upload_resume_posted GUARDED_BY(mu) = false;
  // Progress, for the stall and handshake limits.
  uint64_t received GUARDED_BY(mu) = 0;  // bytes of heads and body
  uint64_t sent GUARDED_BY(mu) = 0;      // bytes of a streamed request body taken by curl
  curl_socket_t sock = CURL_SOCKET_BAD;  // a socket this transfer opened (read only while connecting)
  bool connection_ready GUARDED_BY(mu) = false;  // connected, TLS and proxy tunnel done

  // The I/O thread's own, on its peer clock (see IoLoop): the window in
  // which `min_progress` bytes must arrive, and when the TCP connection this
  // transfer opened came up.
  Clock::duration window_start{};
  uint64_t window_received = 0;
  bool tcp_connected = false;
  Clock::duration tcp_connected_at{};
  // When `received` last changed, for the HTTP/2 nudge.
  uint64_t nudge_received = 0;
  Clock::duration nudge_at{};

  // Why the transfer failed, in curl's words unless we ended it.
  std::string FailureText() const REQUIRES(mu);
  // Bytes moved either way, the progress the stall limit counts.
  uint64_t progress() const REQUIRES(mu) { return received + sent; }
  // Whether the waiting reader's wait is over: its buffer is full (or, when
  // it does not fill, holds a byte), or bytes wait in the ring, or the
  // transfer has ended.
  bool ReaderMayGo() const REQUIRES(mu) {
    if (done || cancelled) return true;
    return reader_fills ? direct_len == direct_cap : direct_len > 0 || !ring.empty();
  }
};

// Points the easy handle's header, body, socket and pre-request callbacks at
// `t`.
void InstallCallbacks(CURL* easy, Transfer* t);

// Points the easy handle's upload callbacks at `t`'s lent upload piece:
// curl pauses the upload when the piece is used up before upload_eof.
void InstallUploadCallbacks(CURL* easy, Transfer* t);

// The outcomes of a transfer that leave a body short: the stream reopens
// with a range request after any of these.
bool IsPrematureEnd(CURLcode rc);

}  // namespace ctrimg::transfer::internal
