/*
 * Wraps requests to the daemon's content service as plain functions that build a message and send
 * it with CallDaemon. ReadContent combines steps: it learns the size from ContentInfo and then
 * drains a ContentReader into one string. No state is kept between calls.
 */
#include "daemon/content_store.h"
#include "daemon/call.h"

#include "daemon/content_reader.h"
#include "oci/digest.h"

namespace ctrimg::transfer {

using ContentStub = content_v1::Content::StubInterface;

Result<BlobInfo> ContentInfo(const DaemonConnection& d, const RequestContext& rc,
                                     std::string_view digest) {
  content_v1::InfoRequest req;
  req.set_digest(std::string(digest));
  ASSIGN_OR_RETURN(content_v1::InfoResponse resp,
                   CallDaemon(d, rc, &DaemonServices::content, &ContentStub::Info, req));
  BlobInfo info;
  info.size = resp.info().size();
  info.labels.insert(resp.info().labels().begin(), resp.info().labels().end());
  return info;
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
    // The key goes into the path as it is: "a.b" gives "labels.a.b", with its dot not escaped.
    req.mutable_update_mask()->add_paths("labels." + k);
  }
  auto resp = CallDaemon(d, rc, &DaemonServices::content, &ContentStub::Update, req);
  if (!resp.ok()) return resp.error();
  return Ok();
}

Result<void> AbortIngest(const DaemonConnection& d, const RequestContext& rc, const std::string& ref,
                         std::optional<std::chrono::system_clock::time_point> deadline) {
  content_v1::AbortRequest req;
  req.set_ref(ref);
  auto r = CallDaemon(d, rc, &DaemonServices::content, &ContentStub::Abort, req, deadline);
  if (!r.ok() && !is(r.error(), ErrorClass::kNotFound)) return r.error();
  return Ok();
}

Result<std::string> ReadContent(const DaemonConnection& d, const RequestContext& rc, const Descriptor& desc,
                                std::optional<int64_t> limit) {
  // The sizes are compared first, so a mismatch costs no hashing. Embedded data that fails either
  // test is ignored and the store is asked instead.
  if (desc.data && static_cast<int64_t>(desc.data->size()) == desc.size &&
      Sha256Digest(*desc.data) == desc.digest) {
    return *desc.data;
  }
  auto info = ContentInfo(d, rc, desc.digest);
  if (!info.ok()) return info.error();
  int64_t size = info->size;
  // Uses the size that the store reports, not desc.size, and comes before the string is allocated.
  if (limit && size > *limit) {
    return Errorf("content {} of {} bytes exceeds the limit of {} bytes", desc.digest, size, *limit);
  }
  ContentReader reader(d, rc, desc.digest, size);
  std::string out;
  out.resize(static_cast<size_t>(size));
  size_t have = 0;
  for (;;) {
    // One byte of room past the size lets the reader notice a longer blob.
    if (have == out.size()) out.resize(out.size() + 1);
    // Read may give fewer bytes than asked, so have marks where the next ones go. For a blob of 10
    // bytes the string grows to 11 once 10 are in; the Read into the spare byte gives 0 at a
    // proper end and an error if more data comes. An empty blob gets its spare byte at once, and
    // Read gives 0 without a request.
    ASSIGN_OR_RETURN(size_t n, reader.Read(std::span<char>(out.data() + have, out.size() - have)));
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  return out;
}

}  // namespace ctrimg::transfer
