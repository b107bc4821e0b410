#include "registry/push.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/task_group.h"
#include "registry/endpoint.h"
#include "http/redirect.h"
#include "registry/errors.h"
#include "base/url.h"

namespace ctrimg::transfer {

// How long the cancellation of a failed upload's session may take: it is
// sent also after a stop, which would otherwise end it at once.
constexpr auto kCancelDeadline = std::chrono::seconds(5);

struct RegistryPusher::Session {
  std::string location;  // absolute: the latest the registry gave
  int64_t offset = 0;    // bytes the registry holds in it
};

namespace {

// A stream that tells how far it has been read, so that an upload's
// progress is sampled without the HTTP client knowing of it.
class CountingStream final : public ReadSeeker {
 public:
  CountingStream(std::unique_ptr<ReadSeeker> inner, std::shared_ptr<std::atomic<int64_t>> live)
      : inner_(std::move(inner)), live_(std::move(live)) {}
  Result<size_t> Read(std::span<char> buf) override {
    ASSIGN_OR_RETURN(size_t n, inner_->Read(buf));
    pos_ += static_cast<int64_t>(n);
    if (live_) live_->store(pos_, std::memory_order_relaxed);
    return n;
  }
  int64_t position() const { return pos_; }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    ASSIGN_OR_RETURN(pos_, inner_->Seek(offset, whence));
    if (live_) live_->store(pos_, std::memory_order_relaxed);
    return pos_;
  }
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<ReadSeeker> inner_;
  std::shared_ptr<std::atomic<int64_t>> live_;
  int64_t pos_ = 0;
};

// The unexpected-status error of an answer, with the registry's own error
// document when it sent one ("digest invalid: ...").
Error AnswerError(HttpResponse& resp) {
  Error e = UnexpectedResponseError(resp);
  if (const auto* s = e.As<UnexpectedStatus>()) {
    if (auto doc = DecodeErrorDocument(s->body)) return Error::WithPayload(e.text() + ": " + *doc, *s);
  }
  return e;
}

bool Denial(int code) { return code == 401 || code == 403; }

std::string WithQuery(const std::string& url, std::string_view name, std::string_view value) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(name) + "=" + QueryEscape(value);
}

// The payload of a failure to read the blob's content on this side: no
// attempt would fare better, and the registry had no part in it.
struct LocalReadFailure {};

Error LocalReadError(const Descriptor& d, const Error& cause) {
  return Error::WithPayload(fmt::format("failed to read blob {} from the local store: {}", d.digest, cause.text()),
                            LocalReadFailure{}, cause);
}

// An attempt at sending the rest of a blob: done, or failed, and whether
// the session may go on after its status is asked for.
struct Attempt {
  std::optional<Error> err;
  bool resumable = false;
};

}  // namespace

std::optional<int64_t> UploadOffset(const std::optional<std::string>& range) {
  if (!range || range->empty()) return 0;
  std::string_view v = *range;
  if (v.rfind("bytes=", 0) == 0) v.remove_prefix(6);
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  int64_t first = 0, last = 0;
  const auto a = std::from_chars(v.data(), v.data() + dash, first);
  const auto b = std::from_chars(v.data() + dash + 1, v.data() + v.size(), last);
  if (a.ec != std::errc() || a.ptr != v.data() + dash || b.ec != std::errc() || b.ptr != v.data() + v.size() ||
      first != 0 || last < 0) {
    return std::nullopt;
  }
  return last == 0 ? 0 : last + 1;
}

Error RegistryPusher::Denied(const Error& cause) const {
  return Wrapf(cause, "push access denied to {}/{}", client_.endpoint().host, client_.repository());
}

Result<std::unique_ptr<HttpResponse>> RegistryPusher::Send(RegistryRequest req, std::stop_token stop) {
  if (req.scopes.empty()) req.scopes.push_back(client_.PushScope());
  auto resp = client_.Send(std::move(req), stop);
  if (!resp.ok() && is(resp.error(), ErrAuthorizationFailed())) return Denied(resp.error());
  if (resp.ok() && Denial((*resp)->status_code())) return Denied(AnswerError(**resp));
  return resp;
}

namespace {

Result<std::string> SessionLocation(HttpResponse& resp) {
  auto loc = resp.headers().Get("Location");
  if (!loc || loc->empty()) return Errorf("registry gave no Location for the upload session");
  auto abs = ResolveLocation(resp.request().url, *loc);
  if (!abs.ok()) return Wrapf(abs.error(), "invalid Location header {}", Quote(*loc));
  auto parsed = ParseUrl(*abs);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return Errorf("invalid Location header {}: not an http or https URL", Quote(*loc));
  }
  // A user and password written into the URL would go out as Basic
  // authorization to wherever it points, and into every error that names it.
  parsed->has_user = false;
  return parsed->String();
}

}  // namespace

Result<std::string> RegistryPusher::OpenSession(std::stop_token stop) {
  RegistryRequest req;
  req.method = "POST";
  req.target = BlobPath(client_.repository(), "uploads") + "/";
  ASSIGN_OR_RETURN(auto resp, Send(std::move(req), stop));
  if (resp->status_code() != 202) return Wrapf(AnswerError(*resp), "failed to start an upload");
  auto loc = SessionLocation(*resp);
  (void)resp->Close();
  return loc;
}

Result<BlobPushResult> RegistryPusher::PushBlob(const Descriptor& d, const std::vector<std::string>& mount_from,
                                                const BlobOpener& open, const UploadProgress& progress,
                                                std::stop_token stop) {
  auto fail = [&](Error e) {
    if (e.As<LocalReadFailure>() != nullptr) return e;
    return Wrapf(std::move(e), "failed to push blob {}", d.digest);
  };
  {
    RegistryRequest head;
    head.method = "HEAD";
    head.target = BlobPath(client_.repository(), d.digest);
    ASSIGN_OR_RETURN(auto resp, Send(std::move(head), stop));
    const int code = resp->status_code();
    if (code == 200) {
      (void)resp->Close();
      return BlobPushResult{BlobPush::kExists, 0};
    }
    if (code != 404) return fail(AnswerError(*resp));
    (void)resp->Close();
  }

  Session s;
  for (const std::string& from : mount_from) {
    RegistryRequest mount;
    mount.method = "POST";
    mount.target = BlobPath(client_.repository(), "uploads") + "/?mount=" + QueryEscape(d.digest) +
                   "&from=" + QueryEscape(from);
    mount.scopes = {client_.PushScope(), "repository:" + from + ":pull"};
    ASSIGN_OR_RETURN(auto resp, Send(std::move(mount), stop));
    if (resp->status_code() == 201) {
      (void)resp->Close();
      return BlobPushResult{BlobPush::kMounted, 0};
    }
    // 202: the registry would not mount, and opened a session instead.
    if (resp->status_code() != 202) return fail(AnswerError(*resp));
    auto loc = SessionLocation(*resp);
    (void)resp->Close();
    if (!loc.ok()) return fail(loc.error());
    if (!s.location.empty()) Cancel(s);
    s.location = std::move(*loc);
  }
  if (s.location.empty()) {
    auto loc = OpenSession(stop);
    if (!loc.ok()) return fail(loc.error());
    s.location = std::move(*loc);
  }
  int64_t sent = 0;
  auto up = Upload(d, s, open, progress, sent, stop);
  if (!up.ok()) {
    Cancel(s);
    return fail(up.error());
  }
  return BlobPushResult{BlobPush::kUploaded, sent};
}

Result<void> RegistryPusher::Upload(const Descriptor& d, Session& s, const BlobOpener& open,
                                    const UploadProgress& progress, int64_t& sent, std::stop_token stop) {
  // One attempt: the rest of the blob from the session's offset.
  auto send_rest = [&]() -> Attempt {
    auto opened = open();
    if (!opened.ok()) return {LocalReadError(d, opened.error()), false};
    auto body = std::make_shared<CountingStream>(std::move(*opened), progress.live);
    if (progress.started) progress.started(s.offset);
    const int64_t rest = d.size - s.offset;
    const int64_t from = s.offset;
    // What this attempt read of the blob went out (or was meant to).
    struct Tally {
      const CountingStream& body;
      int64_t from;
      int64_t& sent;
      ~Tally() { sent += std::max<int64_t>(0, body.position() - from); }
    } tally{*body, from, sent};
    const bool one_shot = d.size <= kOneShotUploadLimit || rest == 0;
    RegistryRequest req;
    req.absolute = true;
    req.method = one_shot ? "PUT" : "PATCH";
    req.target = one_shot ? WithQuery(s.location, "digest", d.digest) : s.location;
    req.headers.Set("Content-Type", "application/octet-stream");
    if (rest > 0 && (!one_shot || s.offset > 0)) {
      req.headers.Set("Content-Range", fmt::format("{}-{}", s.offset, d.size - 1));
    }
    req.body_stream = body;
    req.body_offset = s.offset;
    req.body_size = rest;
    auto answer = Send(std::move(req), stop);
    (void)body->Close();
    if (!answer.ok()) {
      // Once stopped, a read that failed is the stop's doing.
      if (answer.error().As<RequestBodyFailure>() != nullptr && !stop.stop_requested()) {
        return {LocalReadError(d, answer.error()), false};
      }
      // No answer (a cut connection, a stall): the session may hold part.
      return {answer.error(), answer.error().As<TransportFailure>() != nullptr && !stop.stop_requested()};
    }
    std::unique_ptr<HttpResponse> resp = std::move(*answer);
    const int code = resp->status_code();
    const bool resumable = code == 416 || code >= 500;
    if (one_shot ? code != 201 : code != 202) return {AnswerError(*resp), resumable};
    if (one_shot) {
      (void)resp->Close();
      return {};
    }
    auto loc = SessionLocation(*resp);
    (void)resp->Close();
    if (!loc.ok()) return {loc.error(), false};
    s.location = std::move(*loc);
    s.offset = d.size;
    RegistryRequest put;
    put.absolute = true;
    put.method = "PUT";
    put.target = WithQuery(s.location, "digest", d.digest);
    put.headers.Set("Content-Type", "application/octet-stream");
    auto done = Send(std::move(put), stop);
    if (!done.ok()) return {done.error(), done.error().As<TransportFailure>() != nullptr && !stop.stop_requested()};
    if ((*done)->status_code() != 201) {
      const int c = (*done)->status_code();
      return {AnswerError(**done), c == 416 || c >= 500};
    }
    (void)(*done)->Close();
    return {};
  };

  int attempts = 0, stalls = 0;
  while (true) {
    const int64_t start = s.offset;
    ++attempts;
    Attempt a = send_rest();
    if (!a.err) return Ok();
    if (!a.resumable) return *a.err;
    if (attempts >= kMaxUploadAttempts) {
      return Wrapf(*a.err, "upload of {} failed after {} attempts", d.digest, attempts);
    }
    Log().info("upload of {} broke off at offset {}: {}; asking the registry where it stands", d.digest,
               s.offset, a.err->text());
    // Where the session stands now: its status at the last Location.
    RegistryRequest status;
    status.absolute = true;
    status.method = "GET";
    status.target = s.location;
    ASSIGN_OR_RETURN(auto resp, Send(std::move(status), stop));
    const int code = resp->status_code();
    if (code == 404) {
      // The session is gone: start over in a new one.
      (void)resp->Close();
      ASSIGN_OR_RETURN(s.location, OpenSession(stop));
      s.offset = 0;
    } else if (code >= 200 && code < 300) {
      auto offset = UploadOffset(resp->headers().Get("Range"));
      if (!offset || *offset > d.size) {
        const std::string range = resp->headers().Get("Range").value_or("");
        (void)resp->Close();
        return Errorf("registry reported the upload's range as {}", Quote(range));
      }
      if (resp->headers().Has("Location")) {
        auto loc = SessionLocation(*resp);
        if (!loc.ok()) return loc.error();
        s.location = std::move(*loc);
      }
      (void)resp->Close();
      s.offset = *offset;
    } else {
      return Wrapf(AnswerError(*resp), "failed to get the status of the upload");
    }
    // An offset that did not move after a 416 would only repeat it: start
    // over instead (a registry that wrote one byte reports "0-0" as for none).
    stalls = s.offset > start ? 0 : stalls + 1;
    if (stalls >= kMaxUploadStalls) {
      return Wrapf(*a.err, "upload of {} made no progress in {} attempts", d.digest, attempts);
    }
  }
}

void RegistryPusher::Cancel(const Session& s) {
  std::stop_source deadline;
  std::jthread timer([&](std::stop_token t) {
    (void)SleepUnlessStopped(kCancelDeadline, t);
    deadline.request_stop();
  });
  RegistryRequest del;
  del.absolute = true;
  del.method = "DELETE";
  del.target = s.location;
  auto resp = Send(std::move(del), deadline.get_token());
  if (!resp.ok()) {
    Log().info("could not cancel the upload session: {}", resp.error().text());
  } else {
    (void)(*resp)->Close();
  }
}

Result<bool> RegistryPusher::HasManifest(const Descriptor& d, std::string_view tag_or_digest,
                                         std::stop_token stop) {
  RegistryRequest head;
  head.method = "HEAD";
  head.target = ManifestPath(client_.repository(), tag_or_digest);
  head.headers.Set("Accept", d.media_type);
  ASSIGN_OR_RETURN(auto resp, Send(std::move(head), stop));
  const int code = resp->status_code();
  if (code == 200) {
    const auto named = resp->headers().Get("Docker-Content-Digest");
    (void)resp->Close();
    return named ? *named == d.digest : tag_or_digest == d.digest;
  }
  if (code == 404) {
    (void)resp->Close();
    return false;
  }
  return Wrapf(AnswerError(*resp), "failed to push manifest {}", d.digest);
}

Result<void> RegistryPusher::PutManifest(const Descriptor& d, const std::string& bytes,
                                         std::string_view tag_or_digest, std::stop_token stop) {
  RegistryRequest put;
  put.method = "PUT";
  put.target = ManifestPath(client_.repository(), tag_or_digest);
  put.headers.Set("Content-Type", d.media_type);
  put.body = bytes;
  ASSIGN_OR_RETURN(auto resp, Send(std::move(put), stop));
  const int code = resp->status_code();
  if (code != 201 && code != 200) return Wrapf(AnswerError(*resp), "failed to push manifest {}", d.digest);
  const std::string stored = resp->headers().Get("Docker-Content-Digest").value_or(d.digest);
  (void)resp->Close();
  if (stored != d.digest) return Errorf("failed to push manifest {}: registry stored it as {}", d.digest, stored);
  return Ok();
}

}  // namespace ctrimg::transfer
