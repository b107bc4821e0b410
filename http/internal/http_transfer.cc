#include "http/internal/http_transfer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "http/status.h"

namespace ctrimg::transfer::internal {

std::string Transfer::FailureText() const {
  if (!failure.empty()) return failure;
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(result);
}

bool IsPrematureEnd(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  {
    MutexLock lock(t->mu);
    t->received += len;
    if (t->headers_done) return len;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      // A new head (after an interim 1xx answer the final one follows).
      t->headers = Headers();
      StatusLine s = ParseStatusLine(line);
      t->http2 = s.http2;
      t->status_code = s.code;
      t->status = std::move(s.status);
      return len;
    }
    if (!line.empty()) {
      if (auto field = ParseFieldLine(line)) t->headers.Add(std::move(field->first), std::move(field->second));
      return len;
    }
    if (t->status_code < 200) return len;
    t->headers_done = true;
  }
  t->cv.notify_one();
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  bool wake = false;
  {
    MutexLock lock(t->mu);
    if (t->closed || t->cancelled) return 0;  // ends the transfer
    if (!t->ring.empty() && t->ring.size() + len > t->buffer_limit) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->received += len;
    if (!t->headers_done) t->headers_done = true;
    size_t taken = 0;
    if (t->direct != nullptr && t->ring.empty()) {
      taken = std::min(len, t->direct_cap - t->direct_len);
      std::memcpy(t->direct + t->direct_len, data, taken);
      t->direct_len += taken;
    }
    if (len > taken) t->ring.Append(data + taken, len - taken);
    t->stats->received.fetch_add(len, std::memory_order_relaxed);
    t->stats->copied.fetch_add(len, std::memory_order_relaxed);
    if (t->reader_want > 0) {
      if (t->direct_len + t->ring.size() >= t->reader_want || t->direct_len == t->direct_cap) {
        t->reader_want = 0;
        wake = true;
      } else if (!t->reader_fills && !t->wake_listed && t->wake_list != nullptr) {
        t->wake_listed = true;
        t->wake_list->push_back(t->shared_from_this());
      }
    }
  }
  // One waiter at most, woken after the lock is released so that it does
  // not wake only to wait for the lock.
  if (wake) t->cv.notify_one();
  return len;
}

// Notes the socket of a new connection for the handshake limit. (No close
// callback: curl keeps that with the pooled connection, past the transfer.)
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  const curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  auto* t = static_cast<Transfer*>(user);
  MutexLock lock(t->mu);
  t->sock = fd;
  return fd;
}

int OnConnectionReady(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  MutexLock lock(t->mu);
  t->connection_ready = true;
  return CURL_PREREQFUNC_OK;
}

// Hands curl the piece the caller lent; pauses when it is used up, until
// the caller has read the next piece of the body stream.
size_t OnUpload(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  bool wake = false;
  size_t taken = 0;
  {
    MutexLock lock(t->mu);
    if (t->closed || t->cancelled) return CURL_READFUNC_ABORT;
    if (t->upload_piece == nullptr) {
      if (t->upload_eof) return 0;
      t->upload_paused = true;
      return CURL_READFUNC_PAUSE;
    }
    taken = std::min(size * n, t->upload_len - t->upload_used);
    std::memcpy(out, t->upload_piece + t->upload_used, taken);
    t->upload_used += taken;
    t->sent += taken;
    if (t->upload_used == t->upload_len) {
      // Given back: the caller may lend the next one.
      t->upload_piece = nullptr;
      wake = true;
    }
  }
  if (wake) t->cv.notify_all();
  return taken;
}

// A body already handed on cannot be read again: curl then fails the
// request (a retry on a fresh connection) rather than send a wrong body.
int OnUploadSeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

}  // namespace

void InstallUploadCallbacks(CURL* e, Transfer* t) {
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnUpload);
  curl_easy_setopt(e, CURLOPT_READDATA, t);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnUploadSeek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, t);
}

void InstallCallbacks(CURL* e, Transfer* t) {
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnConnectionReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
}

}  // namespace ctrimg::transfer::internal
