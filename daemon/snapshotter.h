// The snapshotter a pull unpacks into, and the snapshot and diff requests
// of unpacking.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "daemon/request_context.h"
#include "daemon/content_store.h"
#include "oci/descriptor.h"
#include "daemon/labels.h"

namespace ctrimg::transfer {

inline constexpr char kDefaultSnapshotter[] = "overlayfs";

// Prepare attempts for one extraction snapshot, each under a fresh key, while
// the daemon answers already-exists (the layer unpack and the unpack of a
// stored image alike).
inline constexpr int kPrepareAttempts = 3;
// How long the removal of an extraction snapshot may take; it runs outside
// the pull's cancellation.
inline constexpr std::chrono::seconds kCleanupDeadline{10};
inline constexpr size_t kMaxIdentifierLength = 76;
inline constexpr char kIdentifierPattern[] = "^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$";

// The daemon's rule for names such as namespaces: 1 to 76 characters of
// ASCII letters and digits in groups joined by single ".", "_" or "-".
// Errors (all of the invalid-argument class): "identifier must not be
// empty: %w", "identifier %q greater than maximum length (%d characters):
// %w", "identifier %q must match %v: %w".
Result<void> ValidateIdentifier(std::string_view name);

// The snapshotter named by the namespace's "containerd.io/defaults/
// snapshotter" label, or "overlayfs". Errors: "namespace is required: %w"
// (failed precondition), "namespace validation: %w", or the daemon's
// error of Namespaces Get; callers wrap them.
Result<std::string> ResolveSnapshotter(const DaemonConnection& d, const RequestContext& rc);

// "extract-UNIQUE CHAINID": a fresh key for an extraction snapshot.
std::string ExtractionKey(std::string_view chain_id);

// The labels of a layer's snapshots: the layer's annotations under
// "containerd.io/snapshot/" and "containerd.io/snapshot.ref", then the chain
// ID under "containerd.io/snapshot.ref".
std::map<std::string, std::string> SnapshotLabels(const Descriptor& layer,
                                                  std::string_view chain_id);

// The mounts of a prepared snapshot, handed from Prepare to Apply as the
// daemon gave them.
class Mounts {
 public:
  struct Held;
  Mounts();
  explicit Mounts(std::unique_ptr<Held> held);
  ~Mounts();
  Mounts(Mounts&&) noexcept;
  Mounts& operator=(Mounts&&) noexcept;
  const Held& held() const { return *held_; }

 private:
  std::unique_ptr<Held> held_;
};

// The snapshot and diff requests of unpacking on one snapshotter. Failures
// are the daemon's errors, unwrapped.
class Snapshots {
 public:
  Snapshots(const DaemonConnection& d, std::string snapshotter) : d_(d), name_(std::move(snapshotter)) {}

  const std::string& name() const { return name_; }

  Result<Mounts> Prepare(
      const RequestContext& rc, const std::string& key, const std::string& parent,
      const std::map<std::string, std::string>& labels) const;
  Result<void> Stat(const RequestContext& rc, const std::string& key) const;

  struct Extraction {
    std::string key;
    Mounts mounts;
  };
  // A new extraction snapshot for `chain` on `parent`: kPrepareAttempts tries,
  // each under a fresh key, while the daemon answers already-exists.
  // `present`, when given, is asked after each such answer whether the layer
  // is there after all; if so nothing is prepared (an empty result).
  // Errors: "failed to prepare extraction snapshot %q: %w", "unable to
  // prepare extraction snapshot: %w" (the last already-exists answer), and
  // those of `present`.
  Result<std::optional<Extraction>> PrepareExtraction(
      const RequestContext& rc, const std::string& chain, const std::string& parent,
      const std::map<std::string, std::string>& labels,
      const std::function<Result<bool>()>& present = {}) const;
  Result<void> Commit(const RequestContext& rc, const std::string& name, const std::string& key,
                      const std::map<std::string, std::string>& labels) const;
  // The digest of the applied (uncompressed) layer.
  Result<std::string> Apply(const RequestContext& rc, const Descriptor& layer,
                            const Mounts& mounts) const;
  // Removes an extraction snapshot with the context's namespace and lease
  // but outside its cancellation, within kCleanupDeadline.
  Result<void> Remove(const RequestContext& rc, const std::string& key) const;

 private:
  const DaemonConnection& d_;
  std::string name_;
};

}  // namespace ctrimg::transfer
