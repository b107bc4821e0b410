/*
 * Chooses the snapshotter for a namespace and sends the requests that unpack a layer. An
 * extraction starts with PrepareExtraction, which gives a key and mounts; Apply has the daemon
 * write the layer into those mounts, and Commit turns the key into a named snapshot, while Remove
 * drops a key that is not to be kept. Snapshots holds only a reference to the connection, which
 * must outlive it, and the snapshotter name that its snapshot requests carry.
 */
#include "daemon/snapshotter.h"
#include "daemon/call.h"

#include <chrono>

#include "base/base64.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/secure_random.h"

namespace ctrimg::transfer {
namespace {

using NamespacesStub = namespaces_v1::Namespaces::StubInterface;
using SnapshotsStub = snapshots_v1::Snapshots::StubInterface;
using DiffStub = diff_v1::Diff::StubInterface;

// Compares plain ASCII ranges, so the locale has no influence and bytes of a multi-byte character
// are refused.
bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool MatchesIdentifier(std::string_view s) {
  // Groups of letters and digits joined by single separators.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  // With both ends known to be letters or digits, the loop only has to refuse doubled separators
  // and foreign characters: "a.b-c" passes, "a..b" fails at its second dot.
  bool prev_sep = false;
  for (char c : s) {
    if (IsAlnum(c)) {
      prev_sep = false;
    } else if (c == '.' || c == '_' || c == '-') {
      if (prev_sep) return false;
      prev_sep = true;
    } else {
      return false;
    }
  }
  return true;
}

Error InvalidArgument() { return Error::OfClass(ErrorClass::kInvalidArgument); }

}  // namespace

// The checks run from cheap to specific, and the first that fails names the error: 77 letters fail
// on length although they fit the pattern.
Result<void> ValidateIdentifier(std::string_view name) {
  if (name.empty()) return Error::Wrap("identifier must not be empty", InvalidArgument());
  if (name.size() > kMaxIdentifierLength) {
    return Error::Wrap(fmt::format("identifier {} greater than maximum length ({} characters)",
                                   Quote(name), kMaxIdentifierLength),
                       InvalidArgument());
  }
  if (!MatchesIdentifier(name)) {
    return Error::Wrap(
        fmt::format("identifier {} must match {}", Quote(name), kIdentifierPattern),
        InvalidArgument());
  }
  return Ok();
}

Result<std::string> ResolveSnapshotter(const DaemonConnection& d, const RequestContext& rc) {
  if (rc.ns.empty()) {
    return Error::Wrap("namespace is required", Error::OfClass(ErrorClass::kFailedPrecondition));
  }
  // Checked here so that a malformed namespace fails before any request is sent.
  if (auto v = ValidateIdentifier(rc.ns); !v.ok()) {
    return Error::Wrap("namespace validation", v.error());
  }
  namespaces_v1::GetNamespaceRequest req;
  req.set_name(rc.ns);
  auto resp = CallDaemon(d, rc, &DaemonServices::namespaces, &NamespacesStub::Get, req);
  if (!resp.ok()) return resp.error();
  const auto& labels = resp->namespace_().labels();
  // An empty label value counts as no label and falls through to the default.
  if (auto it = labels.find(kLabelDefaultSnapshotter); it != labels.end() && !it->second.empty()) {
    return it->second;
  }
  return std::string(kDefaultSnapshotter);
}

std::string ExtractionKey(std::string_view chain_id) {
  return fmt::format("extract-{} {}", UniquePart(), chain_id);
}

std::map<std::string, std::string> SnapshotLabels(const Descriptor& layer,
                                                  std::string_view chain_id) {
  std::map<std::string, std::string> labels;
  for (const auto& [k, v] : layer.annotations) {
    // The reference key needs its own test, since it continues with "." where the prefix has "/".
    // Other annotations are left out.
    if (k == kLabelSnapshotRef || k.starts_with(kLabelSnapshotPrefix)) labels[k] = v;
  }
  // Set after the loop, so the computed chain ID replaces a reference that the layer's annotations
  // brought along.
  labels[kLabelSnapshotRef] = std::string(chain_id);
  return labels;
}

// There are three outcomes to tell apart: a filled optional is a snapshot to unpack into, an empty
// one means the layer is already there, and an error means neither.
Result<std::optional<Snapshots::Extraction>> Snapshots::PrepareExtraction(
    const RequestContext& rc, const std::string& chain, const std::string& parent,
    const std::map<std::string, std::string>& labels,
    const std::function<Result<bool>()>& present) const {
  std::optional<Error> last;
  for (int attempt = 0; attempt < kPrepareAttempts; ++attempt) {
    Extraction e;
    // Made anew in each pass, because repeating the key that was just refused would collide again.
    e.key = ExtractionKey(chain);
    auto m = Prepare(rc, e.key, parent, labels);
    if (m.ok()) {
      e.mounts = std::move(*m);
      return std::optional<Extraction>(std::move(e));
    }
    // Only already-exists is worth another try; other errors end the loop at once.
    if (!is(m.error(), ErrorClass::kAlreadyExists)) {
      return Wrapf(m.error(), "failed to prepare extraction snapshot {}", Quote(e.key));
    }
    if (present) {
      ASSIGN_OR_RETURN(bool there, present());
      if (there) return std::optional<Extraction>();
    }
    Log().debug("extraction snapshot already exists, chain id not found key={} chainid={}", e.key,
                chain);
    // Each pass that does not return sets this, and there is at least one pass, so the dereference
    // after the loop has a value.
    last = m.error();
  }
  return Error::Wrap("unable to prepare extraction snapshot", *last);
}

// The header only declares this type, so code outside this file can carry mounts along but not
// look into them.
struct Mounts::Held {
  google::protobuf::RepeatedPtrField<types::Mount> mounts;
};

// These members are defined below Held because creating and destroying it through unique_ptr needs
// the complete type. A moved-from Mounts holds null, so held() must not be called on it.
Mounts::Mounts() : held_(std::make_unique<Held>()) {}
Mounts::Mounts(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Mounts::~Mounts() = default;
Mounts::Mounts(Mounts&&) noexcept = default;
Mounts& Mounts::operator=(Mounts&&) noexcept = default;

Result<Mounts> Snapshots::Prepare(
    const RequestContext& rc, const std::string& key, const std::string& parent,
    const std::map<std::string, std::string>& labels) const {
  snapshots_v1::PrepareSnapshotRequest req;
  req.set_snapshotter(name_);
  req.set_key(key);
  req.set_parent(parent);
  for (const auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
  auto resp = CallDaemon(d_, rc, &DaemonServices::snapshots, &SnapshotsStub::Prepare, req);
  if (!resp.ok()) return resp.error();
  auto held = std::make_unique<Mounts::Held>();
  // Moved out of the response, which is not used again.
  held->mounts = std::move(*resp->mutable_mounts());
  return Mounts(std::move(held));
}

// Gives back no details of the snapshot: success means that the daemon knows the key, and a
// missing one shows up as the daemon's error.
Result<void> Snapshots::Stat(const RequestContext& rc, const std::string& key) const {
  snapshots_v1::StatSnapshotRequest req;
  req.set_snapshotter(name_);
  req.set_key(key);
  auto resp = CallDaemon(d_, rc, &DaemonServices::snapshots, &SnapshotsStub::Stat, req);
  if (!resp.ok()) return resp.error();
  return Ok();
}

// Here key is the one the snapshot was prepared under, and name is the one it is known by
// afterwards.
Result<void> Snapshots::Commit(const RequestContext& rc, const std::string& name,
                               const std::string& key,
                               const std::map<std::string, std::string>& labels) const {
  snapshots_v1::CommitSnapshotRequest req;
  req.set_snapshotter(name_);
  req.set_name(name);
  req.set_key(key);
  for (const auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
  auto resp = CallDaemon(d_, rc, &DaemonServices::snapshots, &SnapshotsStub::Commit, req);
  if (!resp.ok()) return resp.error();
  return Ok();
}

// The mounts are copied into the request, so the caller's Mounts stays usable after the call.
Result<std::string> Snapshots::Apply(
    const RequestContext& rc, const Descriptor& layer,
    const Mounts& mounts) const {
  diff_v1::ApplyRequest req;
  types::Descriptor* desc = req.mutable_diff();
  desc->set_media_type(layer.media_type);
  desc->set_digest(layer.digest);
  desc->set_size(layer.size);
  for (const auto& [k, v] : layer.annotations) (*desc->mutable_annotations())[k] = v;
  *req.mutable_mounts() = mounts.held().mounts;
  req.set_sync_fs(false);
  auto resp = CallDaemon(d_, rc, &DaemonServices::diff, &DiffStub::Apply, req);
  if (!resp.ok()) return resp.error();
  return resp->applied().digest();
}

Result<void> Snapshots::Remove(const RequestContext& rc, const std::string& key) const {
  snapshots_v1::RemoveSnapshotRequest req;
  req.set_snapshotter(name_);
  req.set_key(key);
  // A default stop_token has no stop state and can never signal, so a pull that was already
  // cancelled still gets its snapshot removed. The call then needs the explicit deadline below, as
  // the context has none.
  RequestContext detached = rc.WithStop(std::stop_token());
  auto resp = CallDaemon(d_, detached, &DaemonServices::snapshots, &SnapshotsStub::Remove, req,
                         std::chrono::system_clock::now() + kCleanupDeadline);
  if (!resp.ok()) return resp.error();
  return Ok();
}

}  // namespace ctrimg::transfer
