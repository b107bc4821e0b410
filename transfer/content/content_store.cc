#include "transfer/content/content_store.h"

#include "base/grpc_error.h"
#include "transfer/oci/digest.h"

namespace ctrimg::transfer {

Error Daemon::Failed(const CallContext& cc, const grpc::Status& st) const {
  if (cc.stop_requested() && st.error_code() == grpc::StatusCode::CANCELLED) {
    return cc.StatusError(st);
  }
  return status_error ? status_error(st) : FromGrpcStatus(st);
}

Result<content_v1::Info> ContentInfo(const Daemon& d, const RequestContext& rc,
                                     std::string_view digest) {
  content_v1::InfoRequest req;
  req.set_digest(std::string(digest));
  auto resp = Unary<content_v1::InfoResponse>(
      d, rc, [&](grpc::ClientContext* c, content_v1::InfoResponse* r) {
        return d.svc->content->Info(c, req, r);
      });
  if (!resp.ok()) return resp.error();
  return resp->info();
}

Result<void> UpdateLabels(const Daemon& d, const RequestContext& rc, std::string_view digest,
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
  auto resp = Unary<content_v1::UpdateResponse>(
      d, rc, [&](grpc::ClientContext* c, content_v1::UpdateResponse* r) {
        return d.svc->content->Update(c, req, r);
      });
  if (!resp.ok()) return resp.error();
  return Ok();
}

Result<std::string> ReadContent(const Daemon& d, const RequestContext& rc, const Descriptor& desc,
                                std::optional<int64_t> limit) {
  if (desc.data && static_cast<int64_t>(desc.data->size()) == desc.size &&
      Sha256Digest(*desc.data) == desc.digest) {
    return *desc.data;
  }
  auto info = ContentInfo(d, rc, desc.digest);
  if (!info.ok()) return info.error();
  int64_t size = info->size();
  if (limit && size > *limit) {
    return Errorf("content {} of {} bytes exceeds the limit of {} bytes", desc.digest, size, *limit);
  }
  content_v1::ReadContentRequest req;
  req.set_digest(desc.digest);
  req.set_offset(0);
  req.set_size(size);
  auto cc = CallContext::Make(rc);
  if (!cc.ok()) return cc.error();
  auto reader = d.svc->content->Read((*cc)->get(), req);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  content_v1::ReadContentResponse chunk;
  bool too_long = false;
  while (reader->Read(&chunk)) {
    if (static_cast<int64_t>(out.size() + chunk.data().size()) > size) {
      // More than the store said it holds: stop reading rather than grow.
      too_long = true;
      (*cc)->get()->TryCancel();
      break;
    }
    out += chunk.data();
  }
  grpc::Status st = reader->Finish();
  if (too_long) {
    return Errorf("content {} read back longer than its size of {} bytes", desc.digest, size);
  }
  if (!st.ok()) return d.Failed(**cc, st);
  if (static_cast<int64_t>(out.size()) != size) {
    return Errorf("content {} read back with {} of its {} bytes", desc.digest, out.size(), size);
  }
  return out;
}

}  // namespace ctrimg::transfer
