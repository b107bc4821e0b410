// Pushing to one repository of a registry, as registries take pushes: a
// blob is looked for (HEAD), mounted from another repository of the same
// registry, or uploaded in a session (POST, then PATCH and PUT ?digest=, or
// one PUT ?digest= for a small blob), always at the session's latest
// "Location"; a session whose connection broke resumes from the offset the
// registry reports for it. Manifests are PUT with their media type and
// their exact bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "oci/descriptor.h"
#include "oci/source.h"
#include "registry/request.h"

namespace ctrimg::transfer {

// Blobs at most this large go in one PUT; larger ones in a PATCH of what
// is left, then a PUT that finishes the session.
inline constexpr int64_t kOneShotUploadLimit = 1 << 20;
// Attempts at one upload: at most this many in a row that moved the
// session's offset nowhere...
inline constexpr int kMaxUploadStalls = 4;
// ...and at most this many in all.
inline constexpr int kMaxUploadAttempts = 9;

enum class BlobPush { kExists, kMounted, kUploaded };

struct BlobPushResult {
  BlobPush how = BlobPush::kExists;
  int64_t sent = 0;  // body bytes sent (read for sending), those of every attempt
};

// What a push reports about one blob's upload.
struct UploadProgress {
  // Called when bytes start to flow, with the session's offset (0, or where
  // a resumed session stands).
  std::function<void(int64_t offset)> started;
  // Stored with relaxed order as the body is read: the session's offset
  // plus what this attempt has sent. May be null.
  std::shared_ptr<std::atomic<int64_t>> live;
};

// The blob's content in the local store, opened anew for each attempt
// (positioned by the pusher).
using BlobOpener = std::function<Result<std::unique_ptr<ReadSeeker>>()>;

class RegistryPusher {
 public:
  // `client` is for the repository pushed to; must outlive the pusher.
  explicit RegistryPusher(RegistryClient& client) : client_(client) {}

  // Brings blob `d` to the repository: nothing when the registry has it, a
  // mount from the first of `mount_from` (other repositories of this
  // registry that hold it) that the registry accepts, else an upload of
  // `open`'s content. A failed upload cancels its session (DELETE).
  // Errors: "push access denied to REPO: %w" (the token server or the
  // registry refused push), "failed to push blob D: %w" around the
  // unexpected-status error (with the registry's error document, e.g.
  // "digest invalid: ..."), "invalid Location header %q: %w", "upload of D
  // made no progress in N attempts" or "upload of D failed after N
  // attempts: %w", and "failed to read blob D from the local store: %w"
  // when `open` or a read of its stream fails: that one is never retried.
  Result<BlobPushResult> PushBlob(const Descriptor& d, const std::vector<std::string>& mount_from,
                                  const BlobOpener& open, const UploadProgress& progress, std::stop_token stop);

  // Whether the registry holds the manifest `d` under `tag_or_digest`
  // (HEAD; a tag counts when the registry names d's digest for it).
  Result<bool> HasManifest(const Descriptor& d, std::string_view tag_or_digest, std::stop_token stop);

  // PUT of the manifest or index `d` with its exact `bytes` under
  // `tag_or_digest`, with "Content-Type" its media type. Fails with "failed
  // to push manifest D: %w", "push access denied to REPO: %w", or "registry
  // stored D as OTHER" when the registry's digest differs.
  Result<void> PutManifest(const Descriptor& d, const std::string& bytes, std::string_view tag_or_digest,
                           std::stop_token stop);

 private:
  struct Session;
  Result<std::unique_ptr<HttpResponse>> Send(RegistryRequest req, std::stop_token stop);
  Result<std::string> OpenSession(std::stop_token stop);
  // Adds the body bytes it sends to `sent`.
  Result<void> Upload(const Descriptor& d, Session& s, const BlobOpener& open, const UploadProgress& progress,
                      int64_t& sent, std::stop_token stop);
  void Cancel(const Session& s);
  Error Denied(const Error& cause) const;

  RegistryClient& client_;
};

// The offset after a "Range: 0-END" answer of an upload session: END + 1,
// or 0 for "0-0" and a missing header (registries write an empty session
// as "0-0"). nullopt when the value does not parse.
std::optional<int64_t> UploadOffset(const std::optional<std::string>& range);

}  // namespace ctrimg::transfer
