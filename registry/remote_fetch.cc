/*
 * Turns a descriptor into a byte stream: FetchContent chooses the URL and sends one GET, Open
 * passes the answer to Accept, and Accept returns it only when its body begins at the requested
 * offset. FetchStream sits on top and keeps the position, so a body that is cut off or left by a
 * seek is replaced by a new request from offset_. Connections are opened lazily, by a read or by
 * Ready, and each opening walks the host list from its start. Because the position advances only
 * by bytes handed out, a reopened body continues exactly where the caller stopped.
 */
#include "registry/remote_fetch.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "registry/endpoint.h"
#include "http/headers.h"
#include "registry/host_fallback.h"
#include "oci/media_types.h"
#include "registry/errors.h"
#include "registry/resolver.h"
#include "base/url.h"

namespace ctrimg::transfer {
namespace {

// Most bytes of a registry error document read.
constexpr size_t kErrorDocumentLimit = 1 << 20;

// Checks an answer and positions its body at `offset`. `shown` is the URL
// the messages name: the request's own, never a redirect target.
Result<std::unique_ptr<HttpResponse>> Accept(std::unique_ptr<HttpResponse> resp, const std::string& shown,
                                             int64_t offset, bool bounded) {
  const int code = resp->status_code();
  if (code > 299 || code < 200) {
    // The not-found class matters to FetchContent, which goes on to the next alternative URL on it
    // and stops on other failures.
    if (code == 404) {
      (void)resp->Close();
      return Wrapf(Error::OfClass(ErrorClass::kNotFound), "content at {} not found", shown);
    }
    auto body = resp->ReadAll(kErrorDocumentLimit);
    (void)resp->Close();
    // The server's message is optional: a body that cannot be read or decoded only shortens the
    // error text, and the status payload is attached either way.
    std::optional<std::string> doc = body.ok() ? DecodeErrorDocument(*body) : std::nullopt;
    const UnexpectedStatus what{code, resp->status(), resp->request().method, shown, {}};
    if (!doc) return Error::WithPayload(fmt::format("unexpected status code {}: {}", shown, resp->status()), what);
    return Error::WithPayload(
        fmt::format("unexpected status code {}: {} - Server message: {}", shown, resp->status(), *doc), what);
  }
  if (bounded) {
    auto cr = resp->headers().Get("Content-Range");
    // RangeRefused marks a server that ignored the range. A 206 that starts at the wrong byte
    // fails below without that payload, so callers can tell the two apart.
    if (code != 206 || !cr || cr->empty()) {
      (void)resp->Close();
      return Error::WithPayload(fmt::format("{} answered a range request with {} and no Content-Range", shown,
                                            resp->status()),
                                RangeRefused{});
    }
    if (!ContentRangeStartsAt(*cr, offset)) {
      (void)resp->Close();
      return Errorf("unhandled content range in response: {}", *cr);
    }
    return resp;
  }
  if (offset > 0) {
    // A Content-Range means the server skipped ahead itself, so only its start is checked. Without
    // one the body is taken to begin at byte 0 and the first `offset` bytes are read and dropped.
    if (auto cr = resp->headers().Get("Content-Range"); cr && !cr->empty()) {
      if (!ContentRangeStartsAt(*cr, offset)) {
        (void)resp->Close();
        return Errorf("unhandled content range in response: {}", *cr);
      }
    } else {
      std::vector<char> buf(64 * 1024);
      int64_t left = offset;
      while (left > 0) {
        // Capping the read at what is left keeps the first wanted byte in the body. For offset
        // 100000, a full first read takes 65536 bytes and the next asks for at most 34464.
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        auto n = resp->Read(std::span<char>(buf.data(), want));
        if (!n.ok()) {
          (void)resp->Close();
          return Wrapf(n.error(), "failed to discard to offset");
        }
        // The body ended before the offset, so there is nothing to position at; without this exit
        // the loop would never finish.
        if (*n == 0) {
          (void)resp->Close();
          return Error::New("unable to discard to offset");
        }
        left -= static_cast<int64_t>(*n);
      }
    }
  }
  return resp;
}

// `shown` is passed separately because `req` is moved into Send and can no longer name the URL
// afterwards.
Result<std::unique_ptr<HttpResponse>> Open(RegistryClient& client, RegistryRequest req, const std::string& shown,
                                           int64_t offset, bool bounded, std::stop_token stop) {
  ASSIGN_OR_RETURN(auto resp, client.Send(std::move(req), stop));
  return Accept(std::move(resp), shown, offset, bounded);
}

// Position, body and counters are plain members without a lock, so calls on one stream must not
// overlap.
class FetchStream final : public ReadSeeker {
 public:
  FetchStream(std::vector<std::shared_ptr<RegistryClient>> hosts, Descriptor desc, std::stop_token stop,
              FetchWindow window)
      : hosts_(std::move(hosts)),
        desc_(std::move(desc)),
        size_(desc_.size),
        end_(window.end >= 0 ? window.end : size_),
        window_(window),
        stop_(std::move(stop)) {}
  ~FetchStream() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override { return ReadSome(buf, false); }

  Result<size_t> ReadFull(std::span<char> buf) override {
    // Going through ReadSome gives a full read the same reopening and limits as a plain one.
    return FillWith(buf, [this](std::span<char> rest) { return ReadSome(rest, true); });
  }

  // `fill`: the answer's read waits for the whole of buf (or its end).
  Result<size_t> ReadSome(std::span<char> buf, bool fill) {
    if (closed_) return size_t{0};
    if (window_.end >= 0) {
      // A seek may have put offset_ past end_; the floor of 0 keeps the difference from turning
      // into a huge unsigned size. With end 500, offset 480 and a 64-byte buffer, 20 bytes are
      // asked for.
      const int64_t left = std::max<int64_t>(0, end_ - offset_);
      buf = buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left)));
    }
    if (buf.empty()) return size_t{0};
    if (!body_) {
      if (end_ >= 0 && offset_ >= end_) return size_t{0};
      RETURN_IF_ERROR(OpenBody());
    }
    while (true) {
      auto n = fill ? body_->ReadFull(buf) : body_->Read(buf);
      if (n.ok()) {
        no_progress_ = 0;
        if (*n == 0) {
          // A normal end: the next read opens again if bytes are missing.
          CloseBody();
          return size_t{0};
        }
        offset_ += static_cast<int64_t>(*n);
        attempt_bytes_ += static_cast<int64_t>(*n);
        return *n;
      }
      // Errors other than a premature end are handed on unchanged and cause no reopening.
      if (!is(n.error(), ErrUnexpectedEOF())) return n.error();
      // The connection dropped before the body's end: pick up where it left.
      const std::string ended = LastAttempt(n.error());
      // Only premature ends in a row count, since a successful read resets the counter: the first
      // three reopen and the fourth gives up.
      if (++no_progress_ > kMaxReopensWithoutProgress) {
        return GiveUp(fmt::format("{} attempts in a row received no byte; {}", no_progress_, ended));
      }
      CloseBody();
      // All of the content came and only the body's framing was cut: a
      // request for the bytes past the end could only fail.
      if (end_ >= 0 && offset_ >= end_) return size_t{0};
      // This counter is never reset, not even by progress or a seek: after eight reopenings the
      // ninth premature end gives up.
      if (reopens_ >= kMaxReopensPerStream) {
        return GiveUp(fmt::format("{} reopenings used up; {}", reopens_, ended));
      }
      ++reopens_;
      // The cause of a failed reopening reaches the log line only; the caller gets the same
      // premature-end error. `ended` had to be built earlier, because OpenBody resets the figures
      // it reports.
      if (auto reopened = OpenBody(); !reopened.ok()) {
        return GiveUp(fmt::format("reopening failed: {}; {}", reopened.error().text(), ended));
      }
    }
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (closed_) return Error::Wrap("seek on a closed stream", Error::OfClass(ErrorClass::kUnavailable));
    int64_t abs = offset_;
    switch (whence) {
      case Whence::kSet: abs = offset; break;
      case Whence::kCurrent: abs += offset; break;
      case Whence::kEnd:
        if (size_ < 0) {
          return Error::Wrap("cannot seek from the end of content of unknown size",
                             Error::OfClass(ErrorClass::kUnavailable));
        }
        // Counts from the size of the whole content, not from the window's end: with size 1000 and
        // window end 500, an offset of -100 gives 900, where reads return 0.
        abs = size_ + offset;
        break;
      default:
        return Error::Wrap("invalid seek origin", Error::OfClass(ErrorClass::kInvalidArgument));
    }
    if (abs < 0) return Error::Wrap("negative seek offset", Error::OfClass(ErrorClass::kInvalidArgument));
    // A seek to the current position keeps the connection. Any other drops the body and sends
    // nothing; the next read opens at the new offset.
    if (abs != offset_) {
      CloseBody();
      offset_ = abs;
    }
    return offset_;
  }

  // Opens ahead of the first read so that an opening failure shows up here. It does nothing when a
  // body is open or no bytes remain.
  Result<void> Ready() override {
    if (closed_ || body_ || (end_ >= 0 && offset_ >= end_)) return Ok();
    return OpenBody();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    // Set before the body is closed, so a later Close, the destructor's included, returns at once
    // even if this one fails.
    closed_ = true;
    if (!body_) return Ok();
    auto r = body_->Close();
    body_.reset();
    return r;
  }

 private:
  Result<void> OpenBody() {
    // Set once, before the host loop, so the reported duration includes the time spent on hosts
    // that were skipped.
    attempt_start_ = std::chrono::steady_clock::now();
    attempt_bytes_ = 0;
    for (size_t i = 0;; ++i) {
      auto r = FetchContent(*hosts_[i], desc_, offset_, stop_, window_);
      if (r.ok()) {
        body_ = std::move(*r);
        return Ok();
      }
      // The last host has no successor, so its error is returned whatever its kind.
      if (i + 1 < hosts_.size() && ShouldTryNextHost(r.error())) {
        LogSkippedHost(r.error(), hosts_[i]->endpoint().host);
        continue;
      }
      return Wrapf(r.error(), "failed to open stream for {}", desc_.digest);
    }
  }

  // What the attempt that just ended premature delivered and how long it
  // ran: 0 bytes over the stall limit tells a stall from a drop.
  std::string LastAttempt(const Error& ended) const {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - attempt_start_;
    return fmt::format("the last attempt received {} bytes in {:.1f}s and ended with: {}", attempt_bytes_,
                       took.count(), ended.text());
  }

  // The premature-end error, with the reason on an information line: the
  // error's text is the one callers and users know.
  Error GiveUp(const std::string& why) {
    CloseBody();
    Log().info("giving up on {} at offset {} of {}: {}", desc_.digest, offset_, size_, why);
    return ErrUnexpectedEOF();
  }

  // A close failure is only logged, because the callers are already moving on to a new body, an
  // end or another error.
  void CloseBody() {
    if (!body_) return;
    if (auto r = body_->Close(); !r.ok()) Log().error("failed to close response body: {}", r.error().text());
    body_.reset();
  }

  std::vector<std::shared_ptr<RegistryClient>> hosts_;  // at least one
  // size_ is initialised from desc_ and end_ from size_, so these three must stay declared in this
  // order.
  Descriptor desc_;
  int64_t size_;  // < 0: unknown
  int64_t end_;   // where reads end: the window's, else size_
  FetchWindow window_;
  std::stop_token stop_;
  int64_t offset_ = 0;
  std::unique_ptr<HttpResponse> body_;
  int no_progress_ = 0;
  int reopens_ = 0;  // after premature ends, in all
  std::chrono::steady_clock::time_point attempt_start_;
  int64_t attempt_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace

// The comparison is exact: a type with parameters after it does not match and is fetched from the
// blob path.
bool IsManifestMediaType(std::string_view mt) {
  return mt == kMediaTypeDockerManifest || mt == kMediaTypeDockerManifestList ||
         mt == kMediaTypeDockerSchema1 || mt == kMediaTypeOCIManifest || mt == kMediaTypeOCIIndex;
}

Result<std::unique_ptr<HttpResponse>> FetchContent(RegistryClient& client, const Descriptor& desc,
                                                   int64_t offset, std::stop_token stop,
                                                   const FetchWindow& window) {
  Headers headers;
  headers.Set("Accept", desc.media_type.empty() ? std::string("*/*") : desc.media_type + ", */*");
  const bool bounded = window.end >= 0;
  if (bounded) {
    // HTTP ranges include their last byte, hence the -1: offset 400 and end 500 give
    // "bytes=400-499". The offset must be below the end; FetchStream ensures it by not opening at
    // or past end_.
    headers.Set("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(window.end - 1));
  } else if (offset > 0) {
    headers.Set("Range", "bytes=" + std::to_string(offset) + "-");
  }
  // With size 1000 and offset 400 this is 600; an unknown size, or an offset past the size, gives
  // -1. A window replaces it with its own length.
  int64_t expected = desc.size >= offset ? desc.size - offset : -1;
  if (bounded) expected = window.end - offset;

  for (const std::string& alt : desc.urls) {
    auto u = ParseUrl(alt);
    if (!u.ok() || (u->scheme != "http" && u->scheme != "https")) continue;
    Log().info("request url={}", LogValue(alt));
    RegistryRequest req;
    req.method = "GET";
    // Credentials written into a descriptor's URL would be sent by the HTTP
    // client; these requests go out unauthorized, so they are left out.
    u->has_user = false;
    req.target = u->String();
    req.alternative = true;
    req.headers = headers;
    req.expected_body_size = expected;
    req.connection_group = window.connection_group;
    std::string shown = u->scheme + "://" + u->host + u->EscapedPath();
    if (!u->raw_query.empty()) shown += "?" + u->raw_query;
    auto r = Open(client, std::move(req), shown, offset, bounded, stop);
    if (r.ok()) return r;
    // Only not-found leads to the next URL, and after the last one to the registry itself. Any
    // other failure ends the fetch without asking the registry.
    if (is(r.error(), ErrorClass::kNotFound)) continue;
    return r.error();
  }

  const Endpoint& ep = client.endpoint();
  RegistryRequest req;
  req.method = "GET";
  req.headers = headers;
  req.expected_body_size = expected;
  req.connection_group = window.connection_group;
  if (IsManifestMediaType(desc.media_type)) {
    req.target = ManifestPath(client.repository(), desc.digest);
    // Must be built before `req` is moved in the call below.
    const std::string shown = ep.Url(req.target);
    return Open(client, std::move(req), shown, offset, bounded, stop);
  }
  req.target = BlobPath(client.repository(), desc.digest);
  const std::string shown = ep.Url(req.target);
  auto r = Open(client, std::move(req), shown, offset, bounded, stop);
  // Only the blob path rewords not-found with digest and media type; a manifest keeps the text
  // from Accept.
  if (!r.ok() && is(r.error(), ErrorClass::kNotFound)) {
    return Wrapf(Error::OfClass(ErrorClass::kNotFound), "could not fetch content descriptor {} ({}) from remote",
                 desc.digest, desc.media_type);
  }
  return r;
}

std::unique_ptr<ReadSeeker> NewFetchStream(std::shared_ptr<RegistryClient> client, Descriptor desc,
                                           std::stop_token stop) {
  return NewFetchStream(std::vector<std::shared_ptr<RegistryClient>>{std::move(client)}, std::move(desc),
                        std::move(stop));
}

std::unique_ptr<ReadSeeker> NewFetchStream(std::vector<std::shared_ptr<RegistryClient>> hosts, Descriptor desc,
                                           std::stop_token stop) {
  // The default window has a negative end, so reads run to the descriptor's size.
  return NewFetchStream(std::move(hosts), std::move(desc), std::move(stop), FetchWindow{});
}

// `hosts` must not be empty: opening uses the first entry without checking.
std::unique_ptr<ReadSeeker> NewFetchStream(std::vector<std::shared_ptr<RegistryClient>> hosts, Descriptor desc,
                                           std::stop_token stop, FetchWindow window) {
  return std::make_unique<FetchStream>(std::move(hosts), std::move(desc), std::move(stop), window);
}

}  // namespace ctrimg::transfer
