// The process-wide HTTP client that carries every registry and token
// request: libcurl's multi interface driven by one I/O thread, so that
// connections are pooled and kept alive across requests and pulls, and
// HTTP/2 streams share one TLS connection whenever the server offers it.
//
// Bodies are streamed: each transfer has a bounded buffer; when its reader
// falls behind, the transfer is paused (the server is then held back by TCP
// or HTTP/2 flow control) and resumed once the reader has caught up. Nothing
// here buffers a whole body.
//
// Errors of a request read `<Method> "<url>": <reason>` (for example
// `Get "https://host/v2/": Could not resolve host: host`); a request whose
// stop token is triggered ends with `<Method> "<url>": context canceled`, of
// the cancelled class. A streamed request body that cannot be read is the
// caller's failure, not the request's: see RequestBodyFailure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/stream.h"
#include "http/headers.h"
#include "http/redirect.h"

namespace ctrimg::transfer {

// TLS settings of one request on top of the client's own. Connections are
// pooled per set of settings: one made with a client certificate is never
// reused for a request without it, nor the other way round.
struct TlsOptions {
  std::string extra_ca_pem;  // PEM certificate authorities trusted besides the system's
  std::string client_cert;   // PEM file of the client certificate; "" offers none
  std::string client_key;    // PEM file of its key (may be the certificate's file)
  bool skip_verify = false;  // neither the certificate nor the name of the server is checked
  bool operator==(const TlsOptions&) const = default;
};

// What a request sends and how it travels, apart from where it goes and
// its TLS settings: what every request sent on its behalf carries (the hops
// of a redirect, a registry request's attempts).
struct RequestCore {
  // "GET", "HEAD", "DELETE", or "POST", "PUT", "PATCH" with a body.
  std::string method = "GET";
  Headers headers;             // "Accept-Encoding" and "Expect" are the client's own
  std::string body;            // sent with POST, PUT and PATCH (when no body_stream)
  // A body streamed instead of `body`: `body_size` bytes of `body_stream`
  // from `body_offset` on, sent with "Content-Length". The stream is
  // positioned at body_offset before each request that carries it (a 307 or
  // 308 redirect sends it again) and read by the caller's thread while the
  // request waits for its answer, a bounded piece ahead of the I/O thread,
  // which pauses the upload when it runs dry and resumes it when more has
  // come. Reading (or positioning) it fails the request with the stream's
  // error; a stream that ends early fails it with "request body ended N
  // bytes short". Both carry RequestBodyFailure.
  std::shared_ptr<ReadSeeker> body_stream;
  int64_t body_offset = 0;
  int64_t body_size = 0;
  // The body's size where the caller knows it (a blob's), or -1. It sizes
  // the transfer's receive buffer, which exists from the request's start:
  // many small blobs queued for a connection would otherwise each hold a
  // buffer made for the largest.
  int64_t expected_body_size = -1;
  // Requests of different groups never share a connection; those of one
  // group share as the protocol allows (HTTP/2 multiplexes them over one).
  // Group 0 carries every request that names none; a caller spreads large
  // downloads over groups 0..N-1 to use N connections to a host. Groups
  // above kMaxConnectionGroups - 1 are taken modulo it.
  unsigned connection_group = 0;
  static constexpr unsigned kMaxConnectionGroups = 32;
};

struct HttpRequest : RequestCore {
  std::string url;             // absolute http or https URL, escaped
  TlsOptions tls;              // for https URLs
};

// `core` sent to `url`, with no TLS settings of its own: the one way a
// request is made for another.
HttpRequest RequestTo(std::string url, const RequestCore& core);

// The payload of a request's failure to read its own body_stream. The
// error's text and cause are the stream's error, with no method or URL in
// front: the network did not fail, and sending again would read the same.
struct RequestBodyFailure {};

namespace internal {
struct Transfer;
class IoLoop;
}
class HttpClient;

// One answer. Its body is read with Read; Close (or destruction) ends the
// transfer, leaving a finished connection in the pool. One reader at a time;
// a response must be closed or destroyed before the client that made it.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status_code() const { return status_code_; }
  // Code and reason, e.g. "404 Not Found".
  const std::string& status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // From "Content-Length"; -1 when unknown (also after gzip decoding).
  int64_t content_length() const { return content_length_; }
  // The request that got this answer (the last hop of a redirect chain).
  const HttpRequest& request() const { return request_; }

  // Up to buf.size() body bytes; 0 at the end of the body. A body that ends
  // before its announced length, a dropped connection or a stall gives
  // ErrUnexpectedEOF() itself; a stop request gives the cancelled class.
  Result<size_t> Read(std::span<char> buf);
  // As Read, but waits until buf is full or the body has ended (or failed,
  // or was stopped): a reader that only fills memory ahead is woken once
  // per buffer, however slowly the bytes come, not at each of the I/O
  // thread's rounds.
  Result<size_t> ReadFull(std::span<char> buf);
  // Reads at most `limit` bytes of the rest of the body into a string.
  Result<std::string> ReadAll(size_t limit);
  // Why the body ended before its end, once Read has said so (a stall, "no
  // data received for 60s", or the transport's reason); "" otherwise.
  std::string EndReason() const;
  Result<void> Close();

 private:
  friend class HttpClient;
  HttpResponse() = default;
  Result<size_t> ReadSome(std::span<char> buf, bool fill);
  std::shared_ptr<internal::Transfer> transfer_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
  internal::IoLoop* loop_ = nullptr;  // the one carrying the transfer
  int status_code_ = 0;
  std::string status_;
  Headers headers_;
  int64_t content_length_ = -1;
  HttpRequest request_;
  bool closed_ = false;
};

// Called before each redirected request with that request (its URL, method,
// and headers already carried over) and the requests sent so far in the
// chain; may change its headers. An error ends the chain.
using RedirectHook = std::function<Result<void>(HttpRequest& next, const std::vector<HttpRequest>& via)>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // Counts from the TCP connection to the end of the TLS handshake (and a
  // proxy's tunnel), less the client's own backlog.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // A transfer that delivers fewer than `min_progress_bytes` in this long
  // fails (before the headers) or ends prematurely (during the body), so
  // that a peer dripping a few bytes now and then counts as stalled too.
  // Bytes of a request body that the peer takes count as progress as well.
  // Time that a transfer waits for its reader (or for its body stream), or
  // for a pooled connection, and time the client spends on its own backlog,
  // does not count.
  std::chrono::milliseconds stall_timeout{kDefaultStallTimeout};
  uint64_t min_progress_bytes = 1024;
  std::chrono::seconds keepalive{30};
  std::chrono::seconds idle_timeout{90};
  long max_idle_connections = 100;
  // Connections open at once to one host and port in one connection group,
  // as HTTP/1.1 peers keep them: further transfers wait for a free one
  // instead of each opening its own (and handshaking, and holding buffers).
  // HTTP/2 multiplexes every transfer of a group to a host over one
  // connection regardless.
  long max_connections_per_host = 8;
  // Body bytes held per transfer while its reader is busy; past it the
  // transfer pauses and the rest waits in the socket's buffers. Every byte
  // held here is copied twice (in, then out to the reader) where a byte read
  // while the reader waits is copied once, and a pull's reader is often busy
  // sending to the daemon: the smaller the limit, the fewer bytes take that
  // way. A waiting reader is woken once half the limit has come.
  size_t buffer_limit = 512u << 10;
  static constexpr std::chrono::milliseconds kDefaultStallTimeout{60000};
};

class HttpClient {
 public:
  // Each connection group has its own pool of connections and its own I/O
  // thread, made at the group's first request.
  //
  // The process's client, made on first use with default options; reads
  // HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy,
  // SSL_CERT_FILE and SSL_CERT_DIR at that moment.
  static HttpClient& Shared();

  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request and its answer; redirects are not followed. Returns when the
  // answer's headers have arrived.
  Result<std::unique_ptr<HttpResponse>> RoundTrip(HttpRequest req, std::stop_token stop);

  // Sends `req` and follows redirects (301, 302, 303, 307, 308 with a
  // Location), at most ten requests per chain ("stopped after 10
  // redirects"). Each hop carries the first request's headers and a
  // "Referer" naming the previous URL (none from https to http);
  // "Authorization" is carried only to the same host or its subdomains,
  // and the request's TLS settings only to the same host and port. A POST
  // is not redirected: its redirect answer is handed back. 307 and 308 keep
  // the method and the body of a PUT, PATCH or DELETE; 301, 302 and 303 to
  // a PUT or PATCH fail with "refusing to follow a STATUS redirect of a
  // METHOD request: it would not carry the body" rather than turn it into
  // a GET.
  Result<std::unique_ptr<HttpResponse>> Do(HttpRequest req, std::stop_token stop,
                                           const RedirectHook& hook = {});


  // Body bytes this client received, and the bytes it copied to hand them
  // over (once straight into a waiting reader's buffer, twice through the
  // transfer's ring when the reader fell behind): copied / received is the
  // copies per byte.
  struct BodyStats {
    uint64_t received = 0;
    uint64_t copied = 0;
  };
  BodyStats body_stats() const;

 private:
  friend class HttpResponse;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error texts' method form: "Get", "Head", "Put".
std::string MethodOp(std::string_view method);

}  // namespace ctrimg::transfer
