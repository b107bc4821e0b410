// What a pull tells an observer about its progress. Events come at changes
// of state only; the bytes of a download in flight are a counter that the
// writer keeps anyway and the observer samples when it likes, so watching a
// pull adds no lock and no wake-up per piece of data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "transfer/oci/descriptor.h"

namespace ctrimg::transfer {

enum class BlobState {
  kWaiting,      // another writer holds the blob's ingest; the pull waits for it
  kDownloading,  // bytes flow from the registry, from `offset` (a resumed ingest) on
  kDownloaded,   // committed into the content store
  kPresent,      // the store held the blob already: nothing was fetched
  kApplying,     // the layer's unpack into its snapshot starts
  kApplied,      // the layer's snapshot is committed
};

// The text of a state as the command line and its JSON lines show it:
// "waiting", "downloading", "downloaded", "present", "applying", "applied".
inline const char* BlobStateName(BlobState s) {
  switch (s) {
    case BlobState::kWaiting: return "waiting";
    case BlobState::kDownloading: return "downloading";
    case BlobState::kDownloaded: return "downloaded";
    case BlobState::kPresent: return "present";
    case BlobState::kApplying: return "applying";
    case BlobState::kApplied: return "applied";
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
  // the ingest). kDownloaded: the bytes this pull fetched. Otherwise 0.
  int64_t offset = 0;
  // kDownloading only: the live offset, valid for as long as the observer
  // keeps it (shared with the writer).
  std::shared_ptr<const LiveOffset> live;
};

// Receives the events of one pull. Its calls come from the pull's tasks, on
// several threads at once, so an observer is thread-safe; a call should
// return quickly (it holds up the task that reports). Every call happens
// before Pull returns.
class PullObserver {
 public:
  virtual ~PullObserver() = default;
  // The reference resolved to `root` at the registry.
  virtual void Resolved(const Descriptor& root) { (void)root; }
  virtual void Blob(const BlobEvent& e) { (void)e; }
  // The pull's last event: its outcome ("" on success, else the error text
  // that Pull gives) and the image's target digest on success.
  virtual void End(const std::string& error, const std::string& digest) {
    (void)error;
    (void)digest;
  }
};

// Reports a state change to an observer that may be absent.
inline void Report(PullObserver* o, const Descriptor& d, BlobState s, int64_t offset = 0,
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
