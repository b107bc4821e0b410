/*
 * Runs HTTP requests for many callers over one curl multi handle that belongs to one I/O thread.
 * RoundTrip checks and prepares a request, queues it and sleeps until the head of the answer is
 * there; curl's callbacks, on the I/O thread, fill a shared Transfer from which HttpResponse::Read
 * takes the body. Do adds redirects on top. Callers do not touch a curl handle after queuing it
 * but post add, remove and unpause commands. The command queue and each transfer have their own
 * mutex, and the queue's is not taken while a transfer's is held.
 */
#include "transfer/registry/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/quote.h"
#include "transfer/registry/proxy.h"
#include "transfer/registry/url.h"

namespace ctrimg::transfer {

using Clock = std::chrono::steady_clock;

// A reader that finds some bytes waits this long for up to kReadBatch.
constexpr std::chrono::microseconds kReadBatchWait{1000};
constexpr size_t kReadBatch = 512 * 1024;
// How often the I/O thread checks the stall and handshake limits.
constexpr std::chrono::milliseconds kSweepInterval{50};

namespace {

// HTTP/2 sends only the number, so OnHeader builds the status text from this table: 404 becomes
// "404 Not Found". An unlisted code gives an empty phrase, so 299 becomes "299 " with the space
// kept.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Field values may not carry line breaks or other control characters (tab
// excepted): a token or header taken from a server must never add lines to
// a request.
bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters; as written they pass.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Accepts visible ASCII without separators: "X-Id" passes; "X Id", "X:Id" and an empty name do
// not. The range test comes before strchr, which would otherwise find a zero byte as the list's
// terminator.
bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
  });
}

// The outcomes of a transfer that leave a body short: the stream reopens
// with a range request after any of these.
bool IsPrematureEnd(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // Sweep ends a silent transfer with this code, so a stall in mid-body counts as a short body
    // too.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

// Held as a local static in Impl's constructor, so curl's global set-up runs once and before the
// first multi handle exists, even when clients are made on several threads.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// Gives the method the form used in error texts: "GET" becomes "Get", and an empty method stays
// empty.
std::string MethodOp(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    op.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return op;
}

// Compares whole labels and ignores case: with the parent "b.c", both "b.c" and "a.b.c" match, but
// "axb.c" does not, since the character before the suffix is 'x'. Do uses this to decide whether
// Authorization goes along to a redirect's target.
bool IsDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (EqualFold(host, parent)) return true;
  // An IPv6 literal is no subdomain, whatever its zone says ("::1%.r.io").
  if (host.find_first_of(":%") != std::string_view::npos) return false;
  // Asks for at least one character before the dot, and keeps the unsigned subtraction below from
  // wrapping when host is shorter than parent.
  if (host.size() <= parent.size() + 1) return false;
  return host[host.size() - parent.size() - 1] == '.' &&
         EqualFold(host.substr(host.size() - parent.size()), parent);
}

// ---------------------------------------------------------------- Headers

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Replaces every field of that name, whatever its case, and puts the new one at the end. Del has
// to run first, as name is moved away in the call to Add.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

// ---------------------------------------------------------------- Transfer

// The state one request shares between its caller and the I/O thread.
// Everything below `mu` is guarded by it; `easy` and `header_list` belong to
// the I/O thread once the transfer has been handed over.
struct Transfer {
  // RoundTrip makes the handle and the list; Finish frees them and sets both pointers back to
  // null. A null easy therefore means that the transfer has ended, and commands that still arrive
  // for it do nothing.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl writes here while the handle lives; the text stays readable after Finish has freed the
  // handle.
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
  // The body as received and not yet read, in a ring that grows up to
  // about the buffer limit and is then reused: no allocation per chunk.
  std::unique_ptr<char[]> ring;
  size_t ring_cap = 0;
  size_t ring_head = 0;  // where the unread bytes start
  size_t buffered = 0;

  // Adds len bytes after the unread ones. The caller holds mu and passes a len above 0: with no
  // ring yet, a zero length would reach the modulo with ring_cap 0.
  void Append(const char* data, size_t len) {
    if (buffered + len > ring_cap) {
      // Doubling keeps copies rare while the ring grows. A 16 KiB chunk into an empty transfer
      // allocates 64 KiB, a 100 KiB chunk allocates 100 KiB.
      const size_t cap = std::max({ring_cap * 2, buffered + len, size_t{64 * 1024}});
      auto bigger = std::make_unique<char[]>(cap);
      // Take lays wrapped bytes out in one piece from offset 0, which is why ring_head can be
      // reset; consume=false leaves buffered as it is.
      Take(bigger.get(), buffered, /*consume=*/false);
      ring = std::move(bigger);
      ring_cap = cap;
      ring_head = 0;
    }
    // Wraps at the end of the ring: with capacity 64, head 60 and 2 unread bytes, adding 10 starts
    // at 62, puts 2 bytes there and the other 8 at offset 0. The growth above ensures that they
    // cannot run over unread bytes.
    const size_t tail = (ring_head + buffered) % ring_cap;
    const size_t first = std::min(len, ring_cap - tail);
    std::memcpy(ring.get() + tail, data, first);
    std::memcpy(ring.get(), data + first, len - first);
    buffered += len;
  }

  // Copies up to n unread bytes to out; gives how many.
  size_t Take(char* out, size_t n, bool consume = true) {
    n = std::min(n, buffered);
    // Also covers a ring that is not allocated yet, where the modulo below would divide by zero.
    if (n == 0) return 0;
    const size_t first = std::min(n, ring_cap - ring_head);
    std::memcpy(out, ring.get() + ring_head, first);
    std::memcpy(out + first, ring.get(), n - first);
    if (consume) {
      ring_head = (ring_head + n) % ring_cap;
      buffered -= n;
      if (buffered == 0) ring_head = 0;
    }
    return n;
  }

  // Called under mu when the response is closed. OnBody tests closed before it appends, so the
  // ring is not allocated again afterwards.
  void DropBuffer() {
    ring.reset();
    ring_cap = ring_head = buffered = 0;
  }
  // A waiting reader's own buffer, filled directly while nothing is in the
  // ring (so bytes stay in order).
  char* direct = nullptr;
  // Read sets and clears the direct fields under mu. The pointer leads into the buffer of Read's
  // caller, so it must not outlast that call.
  size_t direct_cap = 0;
  size_t direct_len = 0;
  // Bytes the waiting reader wants before it is woken (0: not waiting).
  // Waking it per chunk would cost a context switch per few kilobytes.
  size_t reader_want = 0;
  // Set by OnBody when the ring is full and cleared by the unpause command. unpause_posted keeps
  // Read from queuing a second command while one is on its way.
  bool paused = false;
  bool unpause_posted = false;
  // The end.
  bool done = false;
  // Has a meaning only once done is set; the first Finish decides it.
  CURLcode result = CURLE_OK;
  std::string failure;  // our own reason, when we ended it
  // Set by the stop callback, while closed is set by HttpResponse::Close. Either one makes OnBody
  // end the transfer and makes a queued add give up.
  bool cancelled = false;
  bool closed = false;
  // Progress, for the stall and handshake limits.
  Clock::time_point last_activity;
  curl_socket_t sock = CURL_SOCKET_BAD;  // a socket this transfer opened (read only while connecting)
  bool tcp_connected = false;
  Clock::time_point tcp_connected_at;
  bool connection_ready = false;  // connected, TLS and proxy tunnel done
};

namespace {

// curl hands over one header line per call, without a terminating zero. Every path returns the
// full length, as any other value makes curl fail the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t->mu);
  t->last_activity = Clock::now();
  if (t->headers_done) return len;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after an interim 1xx answer the final one follows).
    t->headers = Headers();
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    t->http2 = line.substr(0, 7) == "HTTP/2 " || line.substr(0, 7) == "HTTP/3 ";
    int code = 0;
    // Reads at most three digits: "HTTP/1.1 404 Not Found" leaves "404 Not Found" in rest, which
    // gives the code 404 and, for HTTP/1, the status text as sent.
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->status_code = code;
    if (t->http2) {
      t->status = std::to_string(code) + " " + std::string(ReasonPhrase(code));
    } else {
      t->status = std::string(rest);
    }
    return len;
  }
  if (line.empty()) {
    // The blank line after an interim answer such as 103 does not release the waiting caller; the
    // next status line then clears the interim fields.
    if (t->status_code >= 200) {
      t->headers_done = true;
      t->cv.notify_all();
    }
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.Add(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// Takes a chunk whole or not at all. Bytes go into a waiting reader's buffer first and then into
// the ring; the reader is woken when its wanted amount is there, its buffer is full or the
// transfer pauses.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (t->closed || t->cancelled) return 0;  // ends the transfer
  // curl delivers the same chunk again after a pause, so nothing may be copied before this test.
  // An empty ring takes a chunk of any size, as one larger than the limit could otherwise never
  // pass. With a limit of 100 and 90 unread bytes, a chunk of 20 pauses the transfer.
  if (t->buffered > 0 && t->buffered + len > t->buffer_limit) {
    t->paused = true;
    if (t->reader_want > 0) t->cv.notify_all();
    return CURL_WRITEFUNC_PAUSE;
  }
  t->last_activity = Clock::now();
  if (!t->headers_done) t->headers_done = true;
  size_t taken = 0;
  if (t->direct != nullptr && t->buffered == 0) {
    taken = std::min(len, t->direct_cap - t->direct_len);
    std::memcpy(t->direct + t->direct_len, data, taken);
    t->direct_len += taken;
  }
  // Keeps what the reader's buffer could not hold: with room for 100, a 150-byte chunk leaves 50
  // in the ring for the next Read.
  if (len > taken) t->Append(data + taken, len - taken);
  if (t->reader_want > 0 && (t->direct_len + t->buffered >= t->reader_want || t->direct_len == t->direct_cap)) {
    t->cv.notify_all();
  }
  return len;
}

// Notes the socket of a new connection for the handshake limit. (No close
// callback: curl keeps that with the pooled connection, past the transfer.)
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  const curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  t->sock = fd;
  // curl may open more than one socket for a transfer, for instance to try another address. The
  // newest is the one watched, and its connect time is taken afresh.
  t->tcp_connected = false;
  return fd;
}

// curl calls this when the connection can carry the request and before the request is sent.
// Setting the flag takes the transfer out of Sweep's handshake limit.
int OnConnectionReady(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  t->connection_ready = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

// ---------------------------------------------------------------- Impl

struct HttpClient::Impl {
  // Commands are how other threads reach the multi handle; they run on the I/O thread in the order
  // posted.
  enum class Op { kAdd, kRemove, kUnpause };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  // Starts the I/O thread last, when the multi handle that Loop uses is in place. Proxy and
  // certificate settings are read from the environment once, here, so later changes to it do not
  // affect this client.
  explicit Impl(HttpClientOptions o) : opts(o), proxies(ProxyConfig::FromEnvironment()) {
    static CurlGlobal global;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') ca_dir = d;
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, opts.max_idle_connections);
    io = std::jthread([this](std::stop_token st) { Loop(st); });
  }

  // Stops and joins the thread first, because active and the multi handle are its own until then.
  // Transfers still running or waiting to be added are finished with "client closed", which wakes
  // their callers.
  ~Impl() {
    io.request_stop();
    // Ends a poll in progress, which could otherwise last up to a second.
    curl_multi_wakeup(multi);
    io.join();
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      Finish(*t, CURLE_ABORTED_BY_CALLBACK, "client closed");
    }
    active.clear();
    {
      std::lock_guard lock(mu);
      for (auto& c : commands) {
        // Other commands need no end here: their transfers are in active, have finished already or
        // have an add in this queue.
        if (c.op == Op::kAdd) Finish(*c.transfer, CURLE_ABORTED_BY_CALLBACK, "client closed");
      }
    }
    curl_multi_cleanup(multi);
  }

  // Callers release the transfer's mu before this call, because the destructor takes the two locks
  // in the order queue, then transfer. The wake-up lets a sleeping Loop run the command at once.
  void Post(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      commands.push_back({op, std::move(t)});
    }
    curl_multi_wakeup(multi);
  }

  // Marks a transfer ended and frees its curl handle (I/O thread, or the
  // destructor after the I/O thread has stopped).
  void Finish(Transfer& t, CURLcode rc, std::string failure = {}) {
    // The handle must be out of the multi handle by now. It is cleaned up before the header list
    // is freed, as curl uses the list without copying it.
    if (t.easy != nullptr) {
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.header_list != nullptr) {
      curl_slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
    std::lock_guard lock(t.mu);
    // The first end wins: a later call changes neither result nor failure.
    if (!t.done) {
      t.done = true;
      t.result = rc;
      if (t.failure.empty()) t.failure = std::move(failure);
    }
    t.cv.notify_all();
  }

  // Takes an active transfer out of the multi handle. One not yet added is
  // left to kAdd, which sees its cancelled or closed flag.
  void Remove(Transfer& t, CURLcode rc, std::string failure = {}) {
    if (t.easy == nullptr) return;
    auto it = active.find(t.easy);
    if (it == active.end()) return;
    // active may hold the last reference, so this one keeps the transfer alive until Finish
    // returns.
    std::shared_ptr<Transfer> keep = it->second;
    active.erase(it);
    curl_multi_remove_handle(multi, t.easy);
    Finish(t, rc, std::move(failure));
  }

  void RunCommands() {
    std::deque<Command> todo;
    {
      std::lock_guard lock(mu);
      // Takes the whole queue at once, so that mu is free during the curl calls below and Post
      // does not wait for them.
      todo.swap(commands);
    }
    for (Command& c : todo) {
      Transfer& t = *c.transfer;
      switch (c.op) {
        case Op::kAdd: {
          bool abandoned;
          {
            std::lock_guard lock(t.mu);
            abandoned = t.cancelled || t.closed;
            // The stall limit counts from here, so time spent in the queue is not held against the
            // transfer.
            t.last_activity = Clock::now();
          }
          if (t.easy == nullptr) break;
          // A stop or Close came before the add. Its remove command may have run already and found
          // nothing in active, so the handle is freed here.
          if (abandoned) {
            Finish(t, CURLE_ABORTED_BY_CALLBACK);
            break;
          }
          active.emplace(t.easy, c.transfer);
          if (CURLMcode mc = curl_multi_add_handle(multi, t.easy); mc != CURLM_OK) {
            active.erase(t.easy);
            Finish(t, CURLE_FAILED_INIT, curl_multi_strerror(mc));
          }
          break;
        }
        case Op::kRemove:
          Remove(t, CURLE_ABORTED_BY_CALLBACK);
          break;
        case Op::kUnpause: {
          if (t.easy == nullptr) break;
          {
            // The flags change under mu, but the lock ends before curl_easy_pause: OnBody takes
            // the same mutex on this thread and would deadlock.
            std::lock_guard lock(t.mu);
            t.unpause_posted = false;
            if (!t.paused) break;
            t.paused = false;
            // The pause was spent waiting for the reader, so it does not count as silence.
            t.last_activity = Clock::now();
          }
          // May deliver the held-back data right away, through OnBody.
          curl_easy_pause(t.easy, CURLPAUSE_CONT);
          break;
        }
      }
    }
  }

  // Ends transfers that went silent, or whose TLS handshake takes too long.
  void Sweep() {
    const auto now = Clock::now();
    // Collected first and removed after the loop: Remove erases from active, which would break the
    // iteration, and Finish takes the mutex held here. The raw pointers stay valid because active
    // still owns the transfers.
    std::vector<std::pair<Transfer*, std::string>> expired;
    for (auto& [easy, tp] : active) {
      Transfer& t = *tp;
      std::lock_guard lock(t.mu);
      // A paused transfer is exempt, as it waits for its reader. last_activity does not move while
      // curl connects or waits for the head, so this limit covers those phases too.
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
          // getpeername succeeds only on a connected socket. The time noted is that of the sweep
          // that first sees the connection, so the limit starts slightly after the real connect.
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

  // 30000 ms gives "30s", 1500 ms gives "1500ms".
  static std::string FormatDuration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
  }

  // One round runs the commands, lets curl work, collects ended transfers, checks the limits and
  // sleeps. Commands come first so that a transfer just added starts in the same round.
  void Loop(std::stop_token st) {
    Clock::time_point last_sweep{};
    while (!st.stop_requested()) {
      RunCommands();
      int running = 0;
      curl_multi_perform(multi, &running);
      while (true) {
        int left = 0;
        CURLMsg* m = curl_multi_info_read(multi, &left);
        if (m == nullptr) break;
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active.find(m->easy_handle);
        if (it == active.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
        // Copied before Remove, because the message does not survive curl_multi_remove_handle.
        const CURLcode rc = m->data.result;
        Remove(*t, rc);
      }
      // The limits are seconds long; sweeping on every socket event would
      // only take the transfers' locks from their readers.
      if (const auto now = Clock::now(); now - last_sweep >= kSweepInterval) {
        Sweep();
        last_sweep = now;
      }
      long timeout_ms = -1;
      curl_multi_timeout(multi, &timeout_ms);
      // The cap keeps the limits checked while the network is silent: a timeout of 250 ms becomes
      // 100 while a transfer is active, and -1 (no timer) becomes 1000 when none is.
      const long cap = active.empty() ? 1000 : 100;
      if (timeout_ms < 0 || timeout_ms > cap) timeout_ms = cap;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout_ms), nullptr);
    }
  }

  HttpClientOptions opts;
  ProxyConfig proxies;
  std::string ca_file;
  std::string ca_dir;
  CURLM* multi = nullptr;
  std::mutex mu;  // guards `commands`
  std::deque<Command> commands;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // I/O thread only
  std::jthread io;
};

// ---------------------------------------------------------------- HttpClient

HttpClient& HttpClient::Shared() {
  // Never destroyed: transfers may still be finishing when the process exits.
  static HttpClient* client = new HttpClient();
  return *client;
}

HttpClient::HttpClient(HttpClientOptions opts) : impl_(std::make_unique<Impl>(opts)) {}

HttpClient::~HttpClient() = default;


namespace {

Error RequestError(std::string_view method, std::string_view url, Error cause) {
  return Error::Wrap(MethodOp(method) + " " + Quote(url), std::move(cause));
}

Error RequestError(std::string_view method, std::string_view url, std::string reason) {
  return RequestError(method, url, Error::New(std::move(reason)));
}

}  // namespace

// Sends one request, follows no redirect and returns once the final head is there, with the body
// possibly still arriving. Bad URLs, methods and fields are refused before a curl handle exists.
Result<std::unique_ptr<HttpResponse>> HttpClient::RoundTrip(HttpRequest req, std::stop_token stop) {
  auto parsed = ParseUrl(req.url);
  if (!parsed.ok()) return RequestError(req.method, req.url, parsed.error());
  const Url& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") {
    return RequestError(req.method, req.url, "unsupported protocol scheme " + Quote(u.scheme));
  }
  if (u.host.empty()) return RequestError(req.method, req.url, "http: no Host in request URL");
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    return RequestError(req.method, req.url, "unsupported method");
  }
  for (const auto& [name, value] : req.headers.fields()) {
    if (!ValidFieldName(name)) return RequestError(req.method, req.url, "net/http: invalid header field name " + Quote(name));
    if (!ValidFieldValue(value)) {
      return RequestError(req.method, req.url, "net/http: invalid header field value for " + Quote(name));
    }
  }
  if (stop.stop_requested()) return RequestError(req.method, req.url, Error::OfClass(ErrorClass::kCancelled));

  auto t = std::make_shared<Transfer>();
  t->method = req.method;
  t->url = req.url;
  t->https = u.scheme == "https";
  t->buffer_limit = impl_->opts.buffer_limit;
  t->stall_timeout = impl_->opts.stall_timeout;
  t->tls_timeout = impl_->opts.tls_handshake_timeout;
  // After a successful init there must be no early return before the add is posted: only Finish
  // frees the handle, and it reaches the transfer through the queue or active.
  CURL* e = t->easy = curl_easy_init();
  if (e == nullptr) return RequestError(req.method, req.url, "out of memory");
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Do follows redirects itself, since it decides at each hop about credentials and TLS settings.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl gets bare pointers to the Transfer; the queue and then active hold a shared_ptr while the
  // handle is in use.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnConnectionReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  // HTTP/2 is tried over TLS only. PIPEWAIT makes a request wait for a connection being set up
  // that it may share, instead of opening its own.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->opts.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(impl_->opts.keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(impl_->opts.keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(impl_->opts.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  // Without this a proxy's answer to CONNECT would reach OnHeader, and its 200 with the blank line
  // would pass for the real head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!impl_->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, impl_->ca_file.c_str());
  if (!impl_->ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, impl_->ca_dir.c_str());
  const std::string proxy = impl_->proxies.ProxyFor(u.scheme, u.host);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" = direct; curl reads no environment
  // ProxyFor has decided for this host already; the empty list keeps curl from adding exceptions
  // from the environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (req.method == "POST") {
    // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once; a body
    // with zero bytes inside is thus sent whole.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  }
  if (!req.tls.extra_ca_pem.empty()) {
    // Besides the CA file and directory above, not instead of them.
    curl_blob blob{req.tls.extra_ca_pem.data(), req.tls.extra_ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!req.tls.client_cert.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, req.tls.client_cert.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, req.tls.client_key.c_str());
  }
  if (req.tls.skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  req.headers.Del("Accept-Encoding");
  // A range is cut from the encoded form when there is one, so a ranged request asks for no gzip
  // and its offsets stay those of the plain bytes.
  if (req.method == "GET" && !req.headers.Has("Range")) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    t->asked_gzip = true;
  }
  // curl adds "Accept: */*" unless told otherwise; a request carries only
  // the fields its caller gave it.
  if (!req.headers.Has("Accept")) t->header_list = curl_slist_append(t->header_list, "Accept:");
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" is curl's form of a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // curl keeps only the pointer, so the list stays with the Transfer until Finish.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  auto resp = std::unique_ptr<HttpResponse>(new HttpResponse());
  resp->client_ = this;
  resp->transfer_ = t;
  std::weak_ptr<Transfer> weak = t;
  Impl* impl = impl_.get();
  // If stop is requested already, the callback runs inside this constructor and queues its remove
  // before the add below; the add then sees cancelled and frees the handle.
  resp->on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([weak, impl] {
        auto tr = weak.lock();
        if (!tr) return;
        {
          std::lock_guard lock(tr->mu);
          if (tr->done) return;
          tr->cancelled = true;
          tr->cv.notify_all();
        }
        impl->Post(Impl::Op::kRemove, tr);
      }));
  impl_->Post(Impl::Op::kAdd, t);

  // Declared after resp, so that on an early return the lock is released before resp's destructor
  // runs Close, which locks the same mutex.
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headers_done || t->done || t->cancelled; });
  if (t->cancelled) return RequestError(req.method, req.url, Error::OfClass(ErrorClass::kCancelled));
  if (!t->headers_done) {
    // The client's own reason comes first, such as "TLS handshake timeout", then curl's detailed
    // text, then the general text for the code.
    std::string why = !t->failure.empty() ? t->failure
                      : t->error_buffer[0] != '\0' ? std::string(t->error_buffer)
                                                   : std::string(curl_easy_strerror(t->result));
    return RequestError(req.method, req.url, std::move(why));
  }
  resp->status_code_ = t->status_code;
  resp->status_ = t->status;
  resp->headers_ = t->headers;
  lock.unlock();

  // curl decodes the body here, so both fields would describe bytes that the caller does not see.
  // content_length_ then keeps its initial value.
  if (t->asked_gzip && resp->headers_.Has("Content-Encoding") &&
      EqualFold(*resp->headers_.Get("Content-Encoding"), "gzip")) {
    resp->headers_.Del("Content-Encoding");
    resp->headers_.Del("Content-Length");
  }
  if (auto cl = resp->headers_.Get("Content-Length")) {
    char* end = nullptr;
    const long long v = std::strtoll(cl->c_str(), &end, 10);
    // Takes only a whole number that is not negative: "1234" counts; "12x", "-5" and an empty
    // value do not.
    if (!cl->empty() && *end == '\0' && v >= 0) resp->content_length_ = v;
  }
  resp->request_ = std::move(req);
  return resp;
}

// via holds the requests already answered with a redirect, current the one to send next. A POST is
// not followed: its 3xx answer goes back to the caller, as does a redirect without a Location.
Result<std::unique_ptr<HttpResponse>> HttpClient::Do(HttpRequest req, std::stop_token stop,
                                                     const RedirectHook& hook) {
  constexpr size_t kMaxRequests = 10;
  const std::string first_method = req.method;
  const Headers first_headers = req.headers;
  std::vector<HttpRequest> via;
  HttpRequest current = std::move(req);
  while (true) {
    if (!via.empty()) {
      // After the tenth redirect via holds ten requests and the eleventh is not sent. The hook
      // sees each follow-up before it goes out, but not the first request.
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

    // Resolve the Location against the URL that answered.
    std::string next_url;
    {
      CURLU* h = curl_url();
      char* out = nullptr;
      // Setting the URL a second time resolves it against the first: "/b/c" keeps the scheme and
      // host of current.url, while a full URL replaces it.
      if (curl_url_set(h, CURLUPART_URL, current.url.c_str(), 0) != CURLUE_OK ||
          curl_url_set(h, CURLUPART_URL, loc->c_str(), CURLU_URLENCODE) != CURLUE_OK ||
          curl_url_get(h, CURLUPART_URL, &out, 0) != CURLUE_OK) {
        curl_url_cleanup(h);
        (void)resp->Close();
        return RequestError(first_method, current.url, "failed to parse Location header " + Quote(*loc));
      }
      next_url = out;
      curl_free(out);
      curl_url_cleanup(h);
    }
    (void)resp->Close();

    HttpRequest next;
    next.url = next_url;
    next.method = current.method;  // GET or HEAD: no other method is sent
    // Starts from the first request's fields rather than the previous hop's; the two deleted next
    // are decided anew for this hop.
    next.headers = first_headers;
    next.headers.Del("Authorization");
    next.headers.Del("Referer");
    auto prev_url = ParseUrl(current.url);
    auto next_parsed = ParseUrl(next_url);
    if (!next_parsed.ok()) return RequestError(first_method, next_url, next_parsed.error());
    // Looks at the previous hop, not the first request: once a redirect to an unrelated host has
    // dropped the field, a later redirect back does not restore it here.
    if (auto auth = current.headers.Get("Authorization");
        auth && prev_url.ok() && IsDomainOrSubdomain(next_parsed->Hostname(), prev_url->Hostname())) {
      next.headers.Set("Authorization", *auth);
    }
    // Client certificate, extra CA and skip_verify stay with the scheme and host they were given
    // for.
    if (prev_url.ok() && next_parsed->scheme == prev_url->scheme && EqualFold(next_parsed->host, prev_url->host)) {
      next.tls = current.tls;
    }
    // A step from https to http carries no Referer. Otherwise it is the previous URL, with user
    // and fragment cleared from a copy.
    if (prev_url.ok() && !(prev_url->scheme == "https" && next_parsed->scheme == "http")) {
      Url ref = *prev_url;
      ref.has_user = false;
      ref.fragment.clear();
      next.headers.Set("Referer", ref.String());
    }
    via.push_back(std::move(current));
    current = std::move(next);
  }
}

// ---------------------------------------------------------------- HttpResponse

HttpResponse::~HttpResponse() { (void)Close(); }

// Gives the next bytes of the body, and 0 at its end or after Close. There is one set of direct
// fields, so only one thread may read at a time. When a transfer fails, the bytes received before
// are given first and the error comes with a later call.
Result<size_t> HttpResponse::Read(std::span<char> buf) {
  if (closed_) return size_t{0};
  Transfer& t = *transfer_;
  bool post_unpause = false;
  size_t n = 0;
  {
    std::unique_lock lock(t.mu);
    if (t.buffered == 0 && !t.done && !t.cancelled) {
      // Nothing buffered: lend the caller's buffer to the transfer, so that
      // bytes arriving now are copied once, straight into it.
      t.direct = buf.data();
      t.direct_cap = buf.size();
      t.direct_len = 0;
      t.reader_want = 1;
      t.cv.wait(lock, [&] { return t.direct_len > 0 || t.buffered > 0 || t.done || t.cancelled; });
      // Some bytes are here; give more a moment to arrive so that a fast
      // transfer is read in large pieces.
      const size_t want = std::min({buf.size(), t.buffer_limit / 2, kReadBatch});
      if (t.direct_len < want && t.buffered == 0 && !t.done && !t.cancelled) {
        t.reader_want = want;
        t.cv.wait_for(lock, kReadBatchWait,
                      [&] { return t.direct_len >= want || t.buffered > 0 || t.done || t.cancelled; });
      }
      n = t.direct_len;
      // Taken back before the lock goes, since OnBody must not write into buf after this call
      // returns.
      t.direct = nullptr;
      t.direct_cap = t.direct_len = 0;
      t.reader_want = 0;
    }
    // Cancelling goes before data: bytes already placed in buf are not reported.
    if (t.cancelled) return Error::OfClass(ErrorClass::kCancelled);
    n += t.Take(buf.data() + n, buf.size() - n);
    // Resuming at half the limit, not at the first free byte, avoids a pause and a command for
    // each chunk.
    if (t.paused && !t.unpause_posted && t.buffered <= t.buffer_limit / 2) {
      t.unpause_posted = true;
      post_unpause = true;
    }
    if (n == 0 && t.done) {
      if (t.result == CURLE_OK) return size_t{0};
      // Sets a body cut short apart from other failures, such as "client closed", which come back
      // as plain errors.
      if (IsPrematureEnd(t.result)) {
        Log().debug("body of {} {} ended early: {}", t.method, t.url,
                    t.failure.empty() ? std::string(t.error_buffer) : t.failure);
        return ErrUnexpectedEOF();
      }
      return Error::New(t.failure.empty() ? (t.error_buffer[0] != '\0' ? std::string(t.error_buffer)
                                                                        : curl_easy_strerror(t.result))
                                          : t.failure);
    }
  }
  if (post_unpause) client_->impl_->Post(HttpClient::Impl::Op::kUnpause, transfer_);
  return n;
}

// Stops at the end of the body or at limit bytes and does not say which: a 250-byte body with a
// limit of 100 gives 100 bytes. A read error drops what was gathered so far.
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
  // Destroying the callback waits for a run of it on another thread, and that run takes mu, so
  // this has to happen before the lock below.
  on_stop_.reset();
  bool running;
  {
    std::lock_guard lock(transfer_->mu);
    transfer_->closed = true;
    running = !transfer_->done;
    transfer_->DropBuffer();
  }
  // A finished transfer has no handle left to remove. For a running one the command carries a
  // shared_ptr, so the response may go away before the I/O thread gets to it.
  if (running) client_->impl_->Post(HttpClient::Impl::Op::kRemove, transfer_);
  return Ok();
}

}  // namespace ctrimg::transfer
