// What a transfer (a pull, an import, an export) tells an observer about its
// progress. Events come at changes
// of state only; the bytes of a download in flight are a counter that the
// writer keeps anyway and the observer samples when it likes, so watching a
// pull adds no lock and no wake-up per piece of data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oci/descriptor.h"
#include "http/backoff.h"

namespace ctrimg::transfer {

enum class BlobState {
  kWaiting,      // another writer holds the blob's ingest; the pull waits for it
  kDownloading,  // bytes flow from the source (a registry, an archive), from `offset` (a resumed ingest) on
  kDownloaded,   // committed into the content store
  kPresent,      // the store held the blob already: nothing was fetched
  kApplying,     // the layer's unpack into its snapshot starts
  kApplied,      // the layer's snapshot is committed
  kExporting,    // the blob's bytes flow from the store into an archive
  kExported,     // the blob is written whole into the archive
  kExists,       // a push found the blob at the registry already: nothing sent
  kMounted,      // a push had the registry mount it from another repository
  kUploading,    // a push sends the blob's bytes, from `offset` (a resumed session) on
  kUploaded,     // the registry has the blob whole
};

// Whether bytes flow in this state (the live offset counts them).
inline bool IsMoving(BlobState s) { return s == BlobState::kDownloading || s == BlobState::kUploading; }

// The text of a state as the command line and its JSON lines show it:
// "waiting", "downloading", "downloaded", "present", "applying", "applied", "exporting", "exported",
// "exists", "mounted", "uploading", "uploaded".
inline const char* BlobStateName(BlobState s) {
  switch (s) {
    case BlobState::kWaiting: return "waiting";
    case BlobState::kDownloading: return "downloading";
    case BlobState::kDownloaded: return "downloaded";
    case BlobState::kPresent: return "present";
    case BlobState::kApplying: return "applying";
    case BlobState::kApplied: return "applied";
    case BlobState::kExporting: return "exporting";
    case BlobState::kExported: return "exported";
    case BlobState::kExists: return "exists";
    case BlobState::kMounted: return "mounted";
    case BlobState::kUploading: return "uploading";
    case BlobState::kUploaded: return "uploaded";
  }
  return "unknown";
}

// Bytes of one download stored so far (its offset in the blob). The writer
// stores it with relaxed order after each piece; readers load it relaxed.
using LiveOffset = std::atomic<int64_t>;

struct BlobEvent {
  Descriptor blob;  // media type, digest and size (no embedded data)
  BlobState state = BlobState::kWaiting;
  // kDownloading: where the download starts (bytes an earlier pull left in
  // the ingest). kDownloaded: the bytes this pull fetched. kUploading and
  // kUploaded the same for a push's upload. kExported: the bytes written
  // into the archive. Otherwise 0.
  int64_t offset = 0;
  // kDownloading and kUploading only: the live offset, valid for as long as the observer
  // keeps it (shared with the writer).
  std::shared_ptr<const LiveOffset> live;
};

// Receives the events of one transfer. Its calls come from the transfer's
// tasks, on several threads at once, so an observer is thread-safe; a call
// should return quickly (it holds up the task that reports). Every call
// happens before the operation returns.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // The reference resolved to `root` at its source (for an import, once per
  // image found in the archive).
  virtual void Resolved(const Descriptor& root) { (void)root; }
  // The signature policy accepted the image under `scope` ("default" for
  // the policy's default), each signature requirement through the key
  // named in `keys`. Not called for an image the policy lets in unsigned.
  virtual void Verified(const std::string& scope, const std::vector<std::string>& keys) {
    (void)scope;
    (void)keys;
  }
  virtual void Blob(const BlobEvent& e) { (void)e; }
  // A registry asked for patience (429 or 503): the host's requests wait
  // `w.wait` from now before the next is sent. Only with the back-off of
  // the registry options on.
  virtual void RegistryWait(const BackoffWait& w) { (void)w; }
  // The transfer's last event: its outcome ("" on success, else the error
  // text that the operation gives) and the image's target digest on success
  // (of a transfer of several images, the last one's).
  virtual void End(const std::string& error, const std::string& digest) {
    (void)error;
    (void)digest;
  }
};

// Reports a state change to an observer that may be absent.
inline void Report(TransferObserver* o, const Descriptor& d, BlobState s, int64_t offset = 0,
                   std::shared_ptr<const LiveOffset> live = nullptr) {
  if (o == nullptr) return;
  BlobEvent e;
  e.blob.media_type = d.media_type;
  e.blob.digest = d.digest;
  e.blob.size = d.size;
  e.state = s;
  e.offset = offset;
  e.live = std::move(live);
  o->Blob(e);
}

}  // namespace ctrimg::transfer
