#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "http/internal/curl_share.h"
#include "http/internal/http_transfer.h"
#include "http/internal/io_loop.h"
#include "http/headers.h"
#include "http/internal/tls_trust.h"
#include "http/proxy.h"
#include "base/url.h"

namespace ctrimg::transfer {

using internal::Clock;
using internal::IoLoop;
using internal::NewShare;
using internal::Transfer;

// The most a reader waits for before it is woken within a round.
constexpr size_t kReadBatch = 512 * 1024;
// curl's piece of a streamed request body, and the caller's read of its
// stream ahead of it.
constexpr long kUploadBufferSize = 512 * 1024;
constexpr size_t kFeedPiece = 512 * 1024;

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Error RequestError(std::string_view method, std::string_view url, Error cause) {
  return Error::Wrap(MethodOp(method) + " " + Quote(url), std::move(cause));
}

Error RequestError(std::string_view method, std::string_view url, std::string reason) {
  return RequestError(method, url, Error::New(std::move(reason)));
}

// The body stream's own failure, marked so that callers do not take it for
// the network's and send again.
Error BodyError(Error cause) {
  std::string text = cause.text();
  return Error::WithPayload(std::move(text), RequestBodyFailure{}, std::move(cause));
}

// The methods added for uploads; POST keeps its own older rules.
bool IsWriteMethod(std::string_view m) { return m == "PUT" || m == "PATCH" || m == "DELETE"; }
bool CarriesBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// What the client sends: GET, HEAD, POST, PUT, PATCH or DELETE to an http or https URL with a host,
// with header fields that cannot break the request's framing.
Result<Url> CheckRequest(const HttpRequest& req) {
  auto parsed = ParseUrl(req.url);
  if (!parsed.ok()) return RequestError(req.method, req.url, parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return RequestError(req.method, req.url, "unsupported protocol scheme " + Quote(parsed->scheme));
  }
  if (parsed->host.empty()) return RequestError(req.method, req.url, "http: no Host in request URL");
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST" && !IsWriteMethod(req.method)) {
    return RequestError(req.method, req.url, "unsupported method");
  }
  if (req.body_stream && (req.body_size < 0 || req.body_offset < 0 || !CarriesBody(req.method))) {
    return RequestError(req.method, req.url, "a streamed body needs POST, PUT or PATCH and a size");
  }
  for (const auto& [name, value] : req.headers.fields()) {
    if (!ValidFieldName(name)) {
      return RequestError(req.method, req.url, "net/http: invalid header field name " + Quote(name));
    }
    if (!ValidFieldValue(value)) {
      return RequestError(req.method, req.url, "net/http: invalid header field value for " + Quote(name));
    }
  }
  return parsed;
}

// The request's own header fields. "Accept-Encoding" is the client's: a GET
// without "Range" asks for gzip, which curl then decodes.
void SetRequestHeaders(Transfer& t, HttpRequest& req) {
  req.headers.Del("Accept-Encoding");
  if (req.method == "GET" && !req.headers.Has("Range")) {
    curl_easy_setopt(t.easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    t.asked_gzip = true;
  }
  // curl adds "Accept: */*" unless told otherwise; a request carries only
  // the fields its caller gave it.
  if (!req.headers.Has("Accept")) t.header_list = curl_slist_append(t.header_list, "Accept:");
  if (IsWriteMethod(req.method) || req.body_stream) {
    // No form type that the caller did not ask for, and no wait for a "100
    // Continue" that many registries never send: a refused upload is
    // answered early anyway, which ends the sending.
    req.headers.Del("Expect");
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (!req.headers.Has("Content-Type")) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" is curl's form of a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
}

// The answer's length as the reader will see it: gzip decoding makes it
// unknown.
void SetContentLength(const Transfer& t, Headers& headers, int64_t& length) {
  if (t.asked_gzip && headers.Has("Content-Encoding") && EqualFold(*headers.Get("Content-Encoding"), "gzip")) {
    headers.Del("Content-Encoding");
    headers.Del("Content-Length");
  }
  if (auto cl = headers.Get("Content-Length")) length = ParseContentLength(*cl);
}

// Large enough for a large body to arrive in few reads; no larger than a
// small body (and its headers) needs.
long ReceiveBufferSize(int64_t expected_body_size) {
  constexpr int64_t kLargest = 256 * 1024;
  constexpr int64_t kSmallest = 16 * 1024;  // a TLS record
  if (expected_body_size < 0) return kLargest;
  return static_cast<long>(std::clamp<int64_t>(expected_body_size + 4096, kSmallest, kLargest));
}

}  // namespace

std::string MethodOp(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    op.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return op;
}

// ---------------------------------------------------------------- HttpClient

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o)
      : opts(o),
        proxies(ProxyConfig::FromEnvironment()),
        ca_file(Getenv("SSL_CERT_FILE")),
        ca_dir(Getenv("SSL_CERT_DIR")),
        share((InitCurl(), NewShare())) {}

  static void InitCurl() { static CurlGlobal global; }

  // A transfer for `req` with its curl handle set up, not yet handed over.
  Result<std::shared_ptr<Transfer>> NewTransfer(HttpRequest& req, const Url& u);
  // Reads `size` bytes of `body` and lends them to curl a piece at a time
  // as curl takes them, until all are taken or the answer's head (or the
  // transfer's end) makes the rest moot.
  Result<void> FeedBody(Transfer& t, IoLoop& loop, ReadSeeker& body, int64_t size);
  // Cancels the transfer when `stop` is triggered, for as long as `resp` lives.
  static void WatchStop(HttpResponse& resp, std::stop_token stop);
  // The loop of a connection group, made on first use.
  IoLoop& LoopFor(unsigned group);

  HttpClientOptions opts;
  ProxyConfig proxies;
  std::string ca_file;
  std::string ca_dir;
  // TLS sessions and name lookups shared by every transfer, so that a new
  // connection to a host resumes the session of an earlier one, whatever
  // its group. Outlives the loops, which free the easy handles that use it.
  internal::Share share;
  mutable Mutex loops_mu;
  std::vector<std::unique_ptr<IoLoop>> loops GUARDED_BY(loops_mu);  // by group; never shrinks
};

IoLoop& HttpClient::Impl::LoopFor(unsigned group) {
  group %= HttpRequest::kMaxConnectionGroups;
  MutexLock lock(loops_mu);
  if (loops.size() <= group) loops.resize(group + 1);
  if (!loops[group]) loops[group] = std::make_unique<IoLoop>(opts.max_idle_connections, opts.max_connections_per_host);
  return *loops[group];
}

Result<std::shared_ptr<Transfer>> HttpClient::Impl::NewTransfer(HttpRequest& req, const Url& u) {
  auto t = std::make_shared<Transfer>();
  t->method = req.method;
  t->url = req.url;
  t->https = u.scheme == "https";
  t->origin = u.scheme + "://" + u.host;
  t->buffer_limit = opts.buffer_limit;
  t->stall_timeout = opts.stall_timeout;
  t->tls_timeout = opts.tls_handshake_timeout;
  t->min_progress = std::max<uint64_t>(opts.min_progress_bytes, 1);
  CURL* e = t->easy = curl_easy_init();
  if (e == nullptr) return RequestError(req.method, req.url, "out of memory");
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  internal::InstallCallbacks(e, t.get());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, ReceiveBufferSize(req.expected_body_size));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t->https && req.tls.extra_ca_pem.empty()) internal::UseSharedTrust(e, ca_file, ca_dir);
  if (t->https && !req.tls.extra_ca_pem.empty()) {
    internal::UseTrustWithExtra(e, ca_file, ca_dir, req.tls.extra_ca_pem);
  }
  curl_easy_setopt(e, CURLOPT_SHARE, share.get());
  const std::string proxy = proxies.ProxyFor(u.scheme, u.host);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" = direct; curl reads no environment
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (req.body_stream) {
    t->streams_body = true;
    {
      MutexLock lock(t->mu);  // not shared yet; taken for the analysis
      t->upload_eof = req.body_size == 0;
    }
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    internal::InstallUploadCallbacks(e, t.get());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "DELETE") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  if (!req.tls.client_cert.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, req.tls.client_cert.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, req.tls.client_key.c_str());
  }
  if (req.tls.skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  SetRequestHeaders(*t, req);
  return t;
}

Result<void> HttpClient::Impl::FeedBody(Transfer& t, IoLoop& loop, ReadSeeker& body, int64_t size) {
  // Two pieces: curl copies from the one lent while the next is read.
  const size_t piece_size = static_cast<size_t>(std::min<int64_t>(size, kFeedPiece));
  std::vector<char> pieces[2] = {std::vector<char>(piece_size), std::vector<char>(piece_size)};
  int64_t left = size;
  // Whatever way this ends, curl is told that the body ends and holds no
  // pointer into the pieces, which go with this call. An answer that came
  // before the whole body (a refusal, mostly) makes the rest moot, and no
  // upload stays paused for bytes that never come.
  struct Reclaim {
    Transfer& t;
    IoLoop& loop;
    ~Reclaim() {
      bool resume;
      {
        MutexLock lock(t.mu);
        t.upload_piece = nullptr;
        t.upload_eof = true;
        resume = t.upload_paused && !t.upload_resume_posted;
        if (resume) t.upload_resume_posted = true;
      }
      if (resume) loop.Post(IoLoop::Op::kResumeUpload, t.shared_from_this());
    }
  } reclaim{t, loop};
  auto moot = [&]() REQUIRES(t.mu) { return t.headers_done || t.done || t.cancelled; };
  for (int k = 0; left > 0; k ^= 1) {
    std::vector<char>& piece = pieces[k];
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
    {
      // Read ahead only while the answer may still want the body.
      MutexLock lock(t.mu);
      if (moot()) return Ok();
    }
    ASSIGN_OR_RETURN(size_t n, body.Read(std::span<char>(piece.data(), want)));
    if (n == 0) return Errorf("request body ended {} bytes short", left);
    bool resume = false;
    {
      MutexLock lock(t.mu);
      t.cv.wait(lock.native(), [&]() REQUIRES(t.mu) { return t.upload_piece == nullptr || moot(); });
      if (moot()) return Ok();
      t.upload_piece = piece.data();
      t.upload_len = n;
      t.upload_used = 0;
      left -= static_cast<int64_t>(n);
      if (left == 0) t.upload_eof = true;
      if (t.upload_paused && !t.upload_resume_posted) {
        t.upload_resume_posted = true;
        resume = true;
      }
    }
    if (resume) loop.Post(IoLoop::Op::kResumeUpload, t.shared_from_this());
  }
  // The last piece stays lent until curl has taken it.
  MutexLock lock(t.mu);
  t.cv.wait(lock.native(), [&]() REQUIRES(t.mu) { return t.upload_piece == nullptr || moot(); });
  return Ok();
}

void HttpClient::Impl::WatchStop(HttpResponse& resp, std::stop_token stop) {
  std::weak_ptr<Transfer> weak = resp.transfer_;
  IoLoop* loop = resp.loop_;
  resp.on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([weak, loop] {
        auto tr = weak.lock();
        if (!tr) return;
        {
          MutexLock lock(tr->mu);
          if (tr->done) return;
          tr->cancelled = true;
          tr->cv.notify_one();
        }
        loop->Post(IoLoop::Op::kRemove, tr);
      }));
}

HttpClient& HttpClient::Shared() {
  // Never destroyed: transfers may still be finishing when the process exits.
  static HttpClient* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient(HttpClientOptions opts) : impl_(std::make_unique<Impl>(opts)) {}

HttpClient::~HttpClient() = default;

HttpClient::BodyStats HttpClient::body_stats() const {
  BodyStats out;
  MutexLock lock(impl_->loops_mu);
  for (const auto& loop : impl_->loops) {
    if (!loop) continue;
    out.received += loop->stats().received.load(std::memory_order_relaxed);
    out.copied += loop->stats().copied.load(std::memory_order_relaxed);
  }
  return out;
}

Result<std::unique_ptr<HttpResponse>> HttpClient::RoundTrip(HttpRequest req, std::stop_token stop) {
  ASSIGN_OR_RETURN(const Url u, CheckRequest(req));
  if (stop.stop_requested()) return RequestError(req.method, req.url, Error::OfClass(ErrorClass::kCancelled));
  ASSIGN_OR_RETURN(std::shared_ptr<Transfer> t, impl_->NewTransfer(req, u));

  auto resp = std::unique_ptr<HttpResponse>(new HttpResponse());
  resp->loop_ = &impl_->LoopFor(req.connection_group);
  resp->transfer_ = t;
  if (req.body_stream) {
    auto at = req.body_stream->Seek(req.body_offset, Whence::kSet);
    if (!at.ok()) return BodyError(at.error());
  }
  Impl::WatchStop(*resp, stop);
  resp->loop_->Post(IoLoop::Op::kAdd, t);
  if (req.body_stream) {
    if (auto fed = impl_->FeedBody(*t, *resp->loop_, *req.body_stream, req.body_size); !fed.ok()) {
      {
        MutexLock lock(t->mu);
        t->cancelled = true;
      }
      resp->loop_->Post(IoLoop::Op::kRemove, t);
      return BodyError(fed.error());
    }
  }

  // Wait for the head.
  {
    MutexLock lock(t->mu);
    t->cv.wait(lock.native(), [&]() REQUIRES(t->mu) { return t->headers_done || t->done || t->cancelled; });
    if (t->cancelled) return RequestError(req.method, req.url, Error::OfClass(ErrorClass::kCancelled));
    if (!t->headers_done) return RequestError(req.method, req.url, t->FailureText());
    resp->status_code_ = t->status_code;
    resp->status_ = t->status;
    resp->headers_ = t->headers;
  }
  SetContentLength(*t, resp->headers_, resp->content_length_);
  resp->request_ = std::move(req);
  return resp;
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Do(HttpRequest req, std::stop_token stop,
                                                     const RedirectHook& hook) {
  constexpr size_t kMaxRequests = 10;
  const std::string first_method = req.method;
  const Headers first_headers = req.headers;
  std::vector<HttpRequest> via;
  HttpRequest current = std::move(req);
  while (true) {
    if (!via.empty()) {
      if (via.size() >= kMaxRequests) return RequestError(first_method, current.url, "stopped after 10 redirects");
      if (hook) {
        auto r = hook(current, via);
        if (!r.ok()) return RequestError(first_method, current.url, r.error());
      }
    }
    ASSIGN_OR_RETURN(auto resp, RoundTrip(current, stop));
    const int code = resp->status_code();
    const bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                          current.method != "POST";
    auto loc = resp->headers().Get("Location");
    if (!redirect || !loc || loc->empty()) return resp;
    if (code != 307 && code != 308 && (current.method == "PUT" || current.method == "PATCH")) {
      const std::string status = resp->status();
      (void)resp->Close();
      return RequestError(first_method, current.url,
                          "refusing to follow a " + status + " redirect of a " + current.method +
                              " request: it would not carry the body");
    }

    auto next_url = ResolveLocation(current.url, *loc);
    (void)resp->Close();
    if (!next_url.ok()) return RequestError(first_method, current.url, next_url.error());
    if (auto parsed = ParseUrl(*next_url); !parsed.ok()) return RequestError(first_method, *next_url, parsed.error());

    // The method stays: a 307 or 308 keeps the body too, and the other
    // redirects come only to GET, HEAD or DELETE.
    HttpRequest next = RequestTo(*next_url, current);
    next.headers = RedirectHeaders(first_headers, current.headers, current.url, next.url);
    if (SameOrigin(current.url, next.url)) next.tls = current.tls;
    via.push_back(std::move(current));
    current = std::move(next);
  }
}

HttpRequest RequestTo(std::string url, const RequestCore& core) {
  HttpRequest req;
  static_cast<RequestCore&>(req) = core;
  req.url = std::move(url);
  return req;
}

// ---------------------------------------------------------------- HttpResponse

HttpResponse::~HttpResponse() { (void)Close(); }

Result<size_t> HttpResponse::Read(std::span<char> buf) { return ReadSome(buf, false); }
Result<size_t> HttpResponse::ReadFull(std::span<char> buf) {
  // Bytes already in the ring come first and may fall short; the rest goes
  // straight into buf. A failure after some bytes is the next read's.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = ReadSome(buf.subspan(got), true);
    if (!n.ok()) {
      if (got > 0) return got;
      return n.error();
    }
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<size_t> HttpResponse::ReadSome(std::span<char> buf, bool fill) {
  if (closed_) return size_t{0};
  Transfer& t = *transfer_;
  bool post_unpause = false;
  size_t n = 0;
  {
    MutexLock lock(t.mu);
    if (t.ring.empty() && !t.done && !t.cancelled) {
      // Nothing buffered: lend the caller's buffer to the transfer, so that
      // bytes arriving now are copied once, straight into it. The I/O thread
      // wakes us once this much is in, or at the end of its round with
      // whatever came, so that a fast transfer is read in large pieces.
      t.direct = buf.data();
      t.direct_cap = buf.size();
      t.direct_len = 0;
      t.reader_want =
          fill ? std::max<size_t>(1, buf.size()) : std::max<size_t>(1, std::min({buf.size(), t.buffer_limit / 2, kReadBatch}));
      t.reader_fills = fill;
      t.cv.wait(lock.native(), [&]() REQUIRES(t.mu) { return t.ReaderMayGo(); });
      n = t.direct_len;
      t.direct = nullptr;
      t.direct_cap = t.direct_len = 0;
      t.reader_want = 0;
      t.reader_fills = false;
    }
    if (t.cancelled) return Error::OfClass(ErrorClass::kCancelled);
    if (const size_t taken = t.ring.Take(buf.data() + n, buf.size() - n); taken > 0) {
      n += taken;
      t.stats->copied.fetch_add(taken, std::memory_order_relaxed);
    }
    if (t.paused && !t.unpause_posted && t.ring.size() <= t.buffer_limit / 2) {
      t.unpause_posted = true;
      post_unpause = true;
    }
    if (n == 0 && t.done) {
      if (t.result == CURLE_OK) return size_t{0};
      if (internal::IsPrematureEnd(t.result)) {
        Log().debug("body of {} {} ended early: {}", t.method, t.url, t.FailureText());
        return ErrUnexpectedEOF();
      }
      return Error::New(t.FailureText());
    }
  }
  if (post_unpause) loop_->Post(IoLoop::Op::kUnpause, transfer_);
  return n;
}

std::string HttpResponse::EndReason() const {
  MutexLock lock(transfer_->mu);
  if (!transfer_->done || transfer_->result == CURLE_OK) return "";
  return transfer_->FailureText();
}

Result<std::string> HttpResponse::ReadAll(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof(buf), limit - out.size());
    ASSIGN_OR_RETURN(size_t n, Read(std::span<char>(buf, want)));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> HttpResponse::Close() {
  if (closed_) return Ok();
  closed_ = true;
  on_stop_.reset();
  bool running;
  {
    MutexLock lock(transfer_->mu);
    transfer_->closed = true;
    running = !transfer_->done;
    transfer_->ring.Drop();
  }
  if (running) loop_->Post(IoLoop::Op::kRemove, transfer_);
  return Ok();
}

}  // namespace ctrimg::transfer
