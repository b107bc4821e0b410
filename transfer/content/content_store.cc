/*
 * Looks up, labels and reads back blobs in the daemon's content store. Info and label updates are
 * single calls; a read tries the descriptor's embedded bytes first, then takes the size from Info
 * and holds the stream to exactly that length.
 */
#include "transfer/content/content_store.h"

#include "transfer/oci/digest.h"

namespace ctrimg::transfer {

using ContentStub = content_v1::Content::StubInterface;

Result<content_v1::Info> ContentInfo(const DaemonConnection& d, const RequestContext& rc,
                                     std::string_view digest) {
  content_v1::InfoRequest req;
  req.set_digest(std::string(digest));
  ASSIGN_OR_RETURN(content_v1::InfoResponse resp,
                   CallDaemon(d, rc, &DaemonServices::content, &ContentStub::Info, req));
  return resp.info();
}

Result<void> UpdateLabels(const DaemonConnection& d, const RequestContext& rc, std::string_view digest,
                          const Labels& labels) {
  content_v1::UpdateRequest req;
  req.mutable_info()->set_digest(std::string(digest));
  req.mutable_info()->mutable_created_at()->set_seconds(kZeroTimeSeconds);
  req.mutable_info()->mutable_updated_at()->set_seconds(kZeroTimeSeconds);
  auto* m = req.mutable_info()->mutable_labels();
  for (const auto& [k, v] : labels) {
    (*m)[k] = v;
    req.mutable_update_mask()->add_paths("labels." + k);
  }
  auto resp = CallDaemon(d, rc, &DaemonServices::content, &ContentStub::Update, req);
  if (!resp.ok()) return resp.error();
  return Ok();
}

Result<std::string> ReadContent(const DaemonConnection& d, const RequestContext& rc, const Descriptor& desc,
                                std::optional<int64_t> limit) {
  // The cheap size comparison comes first, so data of the wrong length is never hashed. A match
  // returns before `limit` is looked at.
  if (desc.data && static_cast<int64_t>(desc.data->size()) == desc.size &&
      Sha256Digest(*desc.data) == desc.digest) {
    return *desc.data;
  }
  auto info = ContentInfo(d, rc, desc.digest);
  if (!info.ok()) return info.error();
  int64_t size = info->size();
  // Compares the store's own size, not the one the descriptor claims.
  if (limit && size > *limit) {
    return Errorf("content {} of {} bytes exceeds the limit of {} bytes", desc.digest, size, *limit);
  }
  content_v1::ReadContentRequest req;
  req.set_digest(desc.digest);
  req.set_offset(0);
  req.set_size(size);
  ASSIGN_OR_RETURN(std::shared_ptr<const DaemonServices> services, d.Services());
  std::string out;
  out.reserve(static_cast<size_t>(size));
  for (bool first = true;; first = false) {
    // A gRPC client context serves one call, so each attempt makes its own.
    ASSIGN_OR_RETURN(std::unique_ptr<CallContext> cc, CallContext::Make(rc));
    auto reader = services->content->Read(cc->get(), req);
    content_v1::ReadContentResponse chunk;
    bool too_long = false;
    while (reader->Read(&chunk)) {
      // Checked before appending: with a size of 10 and 8 bytes held, a chunk of 3 stops the read.
      if (static_cast<int64_t>(out.size() + chunk.data().size()) > size) {
        // More than the store said it holds: stop reading rather than grow.
        too_long = true;
        cc->get()->TryCancel();
        break;
      }
      out += chunk.data();
    }
    grpc::Status st = reader->Finish();
    // Comes before the status check, because the cancel above can itself make the status a
    // failure.
    if (too_long) {
      return Errorf("content {} read back longer than its size of {} bytes", desc.digest, size);
    }
    if (st.ok()) break;
    // A resend is allowed for the first attempt only, and only while nothing has arrived: the
    // request starts at offset 0 again, so its bytes would be appended to those already held.
    CallFailure f = FailureOf(d, *cc, st, first && out.empty());
    if (!f.resend) return f.error;
  }
  // A stream can end with an OK status and still be short.
  if (static_cast<int64_t>(out.size()) != size) {
    return Errorf("content {} read back with {} of its {} bytes", desc.digest, out.size(), size);
  }
  return out;
}

}  // namespace ctrimg::transfer
