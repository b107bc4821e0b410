// The Snapshots service. Each snapshot is a directory of the state directory
// that holds only its own layer's changes; the mounts that Prepare answers
// describe it so that the Diff service finds it again: a "bind" mount of the
// directory when there is no parent (and always for "native", which here
// keeps changes only, unlike a real native snapshotter's full copy), an
// "overlay" mount with upperdir, workdir and lowerdir options otherwise.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/quote.h"
#include "snapshots.grpc.pb.h"
#include "testenv/daemon/core.h"
#include "testenv/daemon/filters.h"
#include "testenv/daemon/gc.h"
#include "testenv/daemon/snapshots.h"

namespace ctrimg::testenv::internal {
namespace {

namespace fs = std::filesystem;
using google::protobuf::Empty;

// Keeps snapshots per namespace and snapshotter, each a record in the state plus a directory on
// disk. Prepare creates an active snapshot and answers its mounts, Commit turns it into a
// committed one under a new name, and only committed ones can be parents, so chains grow from
// finished layers. Remove takes a snapshot away again, while Stat, List and Usage only read. The
// handlers look at or change records under `state.mu`; slow work such as walking or deleting a
// tree and streaming a list happens after the lock is released. `MountsOf` builds the mounts from
// a record and its chain of parents.
constexpr char kSnapshotRefLabel[] = "containerd.io/snapshot.ref";

// The entry of `m` under `key`, or null; unlike operator[] it adds nothing.
template <class Map>
auto* Lookup(Map& m, const std::string& key) {
  // `auto*` follows the constness of `m`: a const map gives a pointer to const, so readers and
  // writers share this one function.
  auto it = m.find(key);
  return it != m.end() ? &it->second : nullptr;
}

// Every handler passes the gate and then CheckSnapshotter before it takes the lock, so an unknown
// snapshotter is refused without a look at the state.
class SnapshotsService final : public snapshots_v1::Snapshots::Service {
 public:
  explicit SnapshotsService(Core& core) : core_(core) {}

  grpc::Status Prepare(grpc::ServerContext* ctx, const snapshots_v1::PrepareSnapshotRequest* req,
                       snapshots_v1::PrepareSnapshotResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.snapshots.v1.Snapshots/Prepare", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s = CheckSnapshotter(req->snapshotter());
    if (!s.ok()) return s;
    if (req->key().empty()) return InvalidArgument("snapshot key must not be empty");
    s = ValidateLabels(req->labels());
    if (!s.ok()) return s;

    std::lock_guard lock(core_.state.mu);
    // Looked at without creating anything: a refused Prepare leaves no trace.
    static const std::map<std::string, SnapshotRecord> kNone;
    const NamespaceState* found = core_.state.Find(a.ns);
    const auto* held = found != nullptr ? Lookup(found->snapshots, req->snapshotter()) : nullptr;
    // Where the namespace or snapshotter has no snapshots yet, the checks below run on an empty
    // map: no key is taken and no parent is found. Both arms are lvalues of one const type, so
    // nothing is copied.
    const auto& existing = held != nullptr ? *held : kNone;
    if (existing.count(req->key()) > 0) {
      return AlreadyExists(fmt::format("snapshot {}", Quote(req->key())));
    }
    if (!req->parent().empty()) {
      auto p = existing.find(req->parent());
      if (p == existing.end()) {
        return NotFound(fmt::format("parent snapshot {} does not exist", Quote(req->parent())));
      }
      // An active parent could still change beneath its child. It would also get a new key from
      // Commit, and the child, which names its parent by key, would lose it.
      if (p->second.kind != snapshots_v1::COMMITTED) {
        return InvalidArgument(
            fmt::format("parent {} is not a committed snapshot", Quote(req->parent())));
      }
    }
    // With this option, a label that names a committed snapshot tells the caller that the layer is
    // already there. An active snapshot of that name does not count, as its contents are not
    // finished.
    if (core_.opts.prepare_refuses_existing_ref) {
      auto ref = req->labels().find(kSnapshotRefLabel);
      if (ref != req->labels().end()) {
        auto t = existing.find(ref->second);
        if (t != existing.end() && t->second.kind == snapshots_v1::COMMITTED) {
          // The caller goes on with the snapshot that exists: under its
          // lease, it stays as long as the lease does.
          core_.state.HoldUnderLease(core_.state.Ensure(a.ns), RequestLease(*ctx),
                                     "snapshots/" + req->snapshotter(), ref->second);
          return AlreadyExists(fmt::format("target snapshot {}", Quote(ref->second)));
        }
      }
    }
    // A directory is made only after all the refusals above.
    auto dir = core_.state.NewDir("snapshots");
    if (!dir.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, dir.error().text());
    std::error_code ec;
    // "fs" takes the layer's changes and "work" is the overlay work directory. Overlayfs wants
    // both on the same file system, which holds for siblings. The second is tried only if the
    // first succeeded, so one test of `ec` covers both.
    fs::create_directory(*dir + "/fs", ec);
    if (!ec) fs::create_directory(*dir + "/work", ec);
    if (ec) return grpc::Status(grpc::StatusCode::INTERNAL, ec.message());

    SnapshotRecord r;
    r.parent = req->parent();
    r.kind = snapshots_v1::ACTIVE;
    r.labels = Labels(req->labels().begin(), req->labels().end());
    r.created_at = Now();
    r.updated_at = r.created_at;
    r.dir = *dir;
    // The snapshots are kept in a map ordered by key; this number lets List return them in the
    // order they were prepared.
    r.seq = core_.state.NextSeq();
    NamespaceState& ns = core_.state.Ensure(a.ns);
    auto& snaps = ns.snapshots[req->snapshotter()];
    // A copy is stored, so `r` can still be handed to MountsOf below.
    snaps[req->key()] = r;
    core_.state.HoldUnderLease(ns, RequestLease(*ctx), "snapshots/" + req->snapshotter(),
                               req->key());
    for (auto& m : MountsOf(snaps, req->snapshotter(), r)) *resp->add_mounts() = std::move(m);
    return core_.state.Save();
  }

  grpc::Status Stat(grpc::ServerContext* ctx, const snapshots_v1::StatSnapshotRequest* req,
                    snapshots_v1::StatSnapshotResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.snapshots.v1.Snapshots/Stat", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s = CheckSnapshotter(req->snapshotter());
    if (!s.ok()) return s;
    std::lock_guard lock(core_.state.mu);
    const SnapshotRecord* r = Find(a.ns, req->snapshotter(), req->key());
    if (r == nullptr) return Missing(req->key());
    // Filled in while the lock is held, because `r` points into the state.
    FillInfo(req->key(), *r, resp->mutable_info());
    return grpc::Status::OK;
  }

  grpc::Status Commit(grpc::ServerContext* ctx, const snapshots_v1::CommitSnapshotRequest* req,
                      Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.snapshots.v1.Snapshots/Commit", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s = CheckSnapshotter(req->snapshotter());
    if (!s.ok()) return s;
    if (req->name().empty()) return InvalidArgument("snapshot name must not be empty");
    s = ValidateLabels(req->labels());
    if (!s.ok()) return s;
    std::lock_guard lock(core_.state.mu);
    NamespaceState* ns = core_.state.Find(a.ns);
    auto* held = ns != nullptr ? Lookup(ns->snapshots, req->snapshotter()) : nullptr;
    if (held == nullptr) return Missing(req->key());
    auto& snaps = *held;
    auto it = snaps.find(req->key());
    if (it == snaps.end()) return Missing(req->key());
    if (it->second.kind != snapshots_v1::ACTIVE) {
      return FailedPrecondition(fmt::format("snapshot {} is not active", Quote(req->key())));
    }
    // The active snapshot is still in the map at this point, so committing it under its own key is
    // refused as well.
    if (snaps.count(req->name()) > 0) {
      return AlreadyExists(fmt::format("snapshot {}", Quote(req->name())));
    }
    // Commit moves the record to a new key. Directory, parent, creation time and `seq` go along,
    // so no files are touched and the snapshot keeps its place in List. No child can be left
    // behind under the old key, since Prepare accepts committed parents only.
    SnapshotRecord r = std::move(it->second);
    snaps.erase(it);
    r.kind = snapshots_v1::COMMITTED;
    // The labels given to Prepare are replaced, not merged: those that Commit does not repeat are
    // gone.
    r.labels = Labels(req->labels().begin(), req->labels().end());
    r.updated_at = Now();
    snaps[req->name()] = std::move(r);
    // The lease has to hold the new name, because the key that Prepare registered no longer
    // exists.
    core_.state.HoldUnderLease(*ns, RequestLease(*ctx), "snapshots/" + req->snapshotter(),
                               req->name());
    return core_.state.Save();
  }

  grpc::Status Remove(grpc::ServerContext* ctx, const snapshots_v1::RemoveSnapshotRequest* req,
                      Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.snapshots.v1.Snapshots/Remove", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s = CheckSnapshotter(req->snapshotter());
    if (!s.ok()) return s;
    std::string dir;
    {
      std::lock_guard lock(core_.state.mu);
      NamespaceState* ns = core_.state.Find(a.ns);
      auto* held = ns != nullptr ? Lookup(ns->snapshots, req->snapshotter()) : nullptr;
      if (held == nullptr) return Missing(req->key());
      auto& snaps = *held;
      auto it = snaps.find(req->key());
      if (it == snaps.end()) return Missing(req->key());
      // Children name their parent by key, and MountsOf follows those keys, so a snapshot goes
      // only after its children. Committed and active children count alike.
      for (const auto& [k, r] : snaps) {
        if (r.parent == req->key()) {
          return FailedPrecondition(
              fmt::format("cannot remove snapshot {} with child {}", Quote(req->key()), Quote(k)));
        }
      }
      // Copied out first, since erasing the entry destroys the record.
      dir = it->second.dir;
      snaps.erase(it);
      s = core_.state.Save();
    }
    std::error_code ec;
    // Runs after the lock is released, so a large tree does not hold up other calls. Errors land
    // in `ec` and do not change the answer.
    fs::remove_all(dir, ec);
    core_.gc.MarkDue();
    return s;
  }

  grpc::Status List(grpc::ServerContext* ctx, const snapshots_v1::ListSnapshotsRequest* req,
                    grpc::ServerWriter<snapshots_v1::ListSnapshotsResponse>* writer) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.snapshots.v1.Snapshots/List", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s = CheckSnapshotter(req->snapshotter());
    if (!s.ok()) return s;
    Filters filters;
    s = Filters::Parse({req->filters().begin(), req->filters().end()}, &filters);
    if (!s.ok()) return s;
    // Matches are copied out with their sequence number, so that the lock is not held while a slow
    // client takes in the stream.
    std::vector<std::pair<std::uint64_t, snapshots_v1::Info>> found;
    {
      std::lock_guard lock(core_.state.mu);
      const NamespaceState* ns = core_.state.Find(a.ns);
      const auto* held = ns != nullptr ? Lookup(ns->snapshots, req->snapshotter()) : nullptr;
      if (held == nullptr) return grpc::Status::OK;
      for (const auto& [key, r] : *held) {
        snapshots_v1::Info info;
        FillInfo(key, r, &info);
        // Labels are read from `info`, which FillInfo has already filled; it is moved away only
        // after the match is decided.
        auto get = [&](const std::vector<std::string>& p) -> std::optional<std::string> {
          if (p.size() == 1 && p[0] == "name") return key;
          if (p.size() == 1 && p[0] == "parent") return r.parent;
          if (p.size() == 1 && p[0] == "kind") return KindName(r.kind);
          return LabelField(p, info.labels());
        };
        if (filters.Match(get)) found.emplace_back(r.seq, std::move(info));
      }
    }
    // The map yields the snapshots by key; this puts them in the order of Prepare.
    std::sort(found.begin(), found.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    snapshots_v1::ListSnapshotsResponse batch;
    for (auto& [seq, info] : found) {
      *batch.add_info() = std::move(info);
      // Full batches are sent at once and the remainder after the loop: 250 snapshots go out as
      // 100, 100 and 50, and exactly 200 as two batches with no empty third.
      if (batch.info_size() >= kListBatch) {
        // A false return means that the stream is broken, so further writes are pointless.
        if (!writer->Write(batch)) return grpc::Status::OK;
        batch.Clear();
      }
    }
    if (batch.info_size() > 0) writer->Write(batch);
    return grpc::Status::OK;
  }

  // The snapshot's own files, as an overlay snapshotter counts its upper
  // directory.
  grpc::Status Usage(grpc::ServerContext* ctx, const snapshots_v1::UsageRequest* req,
                     snapshots_v1::UsageResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.snapshots.v1.Snapshots/Usage", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s = CheckSnapshotter(req->snapshotter());
    if (!s.ok()) return s;
    std::string dir;
    {
      std::lock_guard lock(core_.state.mu);
      const SnapshotRecord* r = Find(a.ns, req->snapshotter(), req->key());
      if (r == nullptr) return Missing(req->key());
      // Only "fs" is counted, not the work directory beside it. The path is copied so that the
      // walk below needs no lock.
      dir = r->dir + "/fs";
    }
    auto [bytes, inodes] = DirUsage(dir);
    resp->set_size(bytes);
    resp->set_inodes(inodes);
    return grpc::Status::OK;
  }

 private:
  static constexpr int kListBatch = 100;
  // These names are what a filter on "kind" is compared with. Protobuf enums can hold values
  // outside the list, hence the default.
  static std::string KindName(snapshots_v1::Kind k) {
    switch (k) {
      case snapshots_v1::VIEW: return "view";
      case snapshots_v1::ACTIVE: return "active";
      case snapshots_v1::COMMITTED: return "committed";
      default: return "unknown";
    }
  }
  // Shared by Stat and List, so both describe a snapshot alike. Labels are added to those already
  // in `info`, so it should start out empty.
  static void FillInfo(const std::string& key, const SnapshotRecord& r, snapshots_v1::Info* info) {
    info->set_name(key);
    info->set_parent(r.parent);
    info->set_kind(r.kind);
    *info->mutable_created_at() = r.created_at;
    *info->mutable_updated_at() = r.updated_at;
    for (const auto& [k, v] : r.labels) (*info->mutable_labels())[k] = v;
  }
  grpc::Status CheckSnapshotter(const std::string& name) const {
    if (core_.opts.snapshotters.count(name) > 0) return grpc::Status::OK;
    return InvalidArgument(fmt::format("snapshotter not loaded: {}", name));
  }
  static grpc::Status Missing(const std::string& key) {
    return NotFound(fmt::format("snapshot {} does not exist", Quote(key)));
  }
  // Null if the namespace, the snapshotter or the key is missing. The result points into the
  // state: the caller must hold `state.mu` for as long as it uses it.
  const SnapshotRecord* Find(const std::string& ns, const std::string& sn,
                             const std::string& key) const {
    const NamespaceState* n = core_.state.Find(ns);
    if (n == nullptr) return nullptr;
    auto s = n->snapshots.find(sn);
    if (s == n->snapshots.end()) return nullptr;
    auto r = s->second.find(key);
    return r == s->second.end() ? nullptr : &r->second;
  }

  Core& core_;
};

}  // namespace

// Looks only at the records and not at the disk. `r` itself need not be in `snaps`, but its
// parents are looked up there by key.
std::vector<containerd::types::Mount> MountsOf(const std::map<std::string, SnapshotRecord>& snaps,
                                               const std::string& snapshotter,
                                               const SnapshotRecord& r) {
  containerd::types::Mount m;
  // An overlay needs at least one lower directory, so a snapshot without a parent is a plain bind
  // mount even for "overlayfs".
  if (r.parent.empty() || snapshotter != "overlayfs") {
    m.set_type("bind");
    m.set_source(r.dir + "/fs");
    m.add_options("rw");
    m.add_options("rbind");
    return {m};
  }
  std::string lower;
  // Walks from the nearest parent down to the base, which is the order overlayfs expects: the
  // leftmost lower directory lies on top. If `r` has parent "b" in D2, and "b" has parent "a" in
  // D1, the result is "D2/fs:D1/fs".
  for (std::string p = r.parent; !p.empty();) {
    auto it = snaps.find(p);
    if (it == snaps.end()) break;
    if (!lower.empty()) lower += ":";
    lower += it->second.dir + "/fs";
    p = it->second.parent;
  }
  m.set_type("overlay");
  m.set_source("overlay");
  m.add_options("index=off");
  m.add_options("workdir=" + r.dir + "/work");
  m.add_options("upperdir=" + r.dir + "/fs");
  m.add_options("lowerdir=" + lower);
  return {m};
}

// The service keeps a reference to `core`, which must outlive it.
std::unique_ptr<grpc::Service> MakeSnapshotsService(Core& core) {
  return std::make_unique<SnapshotsService>(core);
}

}  // namespace ctrimg::testenv::internal
