/*
 * Collects garbage in two phases under the state's lock: marking walks each namespace from its
 * roots through labels and snapshot parents, and the sweep erases the records that were not
 * reached. Blob files are looked at after every namespace has been swept, since namespaces share
 * them by digest, and snapshot directories are deleted once the lock is released. A timer thread
 * starts the same run that callers can request, but only when a deletion was reported or a lease
 * has expired.
 */
#include "testenv/daemon/gc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <set>

#include <google/protobuf/util/time_util.h>

namespace ctrimg::testenv::internal {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::TimeUtil;

// Has no trailing dot, unlike the snapshot prefix, because the bare label counts as a reference
// too.
constexpr std::string_view kContentRef = "containerd.io/gc.ref.content";
constexpr std::string_view kSnapshotRef = "containerd.io/gc.ref.snapshot.";
constexpr char kExpire[] = "containerd.io/gc.expire";
constexpr std::string_view kSnapshotsType = "snapshots/";

bool Expired(const leases_v1::Lease& l, const Timestamp& now) {
  auto it = l.labels().find(kExpire);
  if (it == l.labels().end()) return false;
  Timestamp t;
  // An expiry that does not parse keeps the lease, as an unreadable label
  // must not free what it holds.
  if (!TimeUtil::FromString(it->second, &t)) return false;
  // Strict: a lease whose expiry equals now is still a root.
  return t < now;
}

// What the marking reaches in one namespace.
struct Marks {
  std::set<std::string> blobs;
  std::set<std::pair<std::string, std::string>> snapshots;  // (snapshotter, key)
  // Marked but not yet expanded. True stands for a blob, as {"", digest}; false for a snapshot, as
  // {snapshotter, key}.
  std::deque<std::pair<bool, std::pair<std::string, std::string>>> todo;

  void Blob(const std::string& d) {
    // Queued on first sight only, so labels that refer to each other in a circle still let the
    // marking end.
    if (blobs.insert(d).second) todo.push_back({true, {"", d}});
  }
  void Snapshot(const std::string& sn, const std::string& key) {
    // A snapshot without a parent, or a container without a snapshot, arrives here with an empty
    // key.
    if (key.empty()) return;
    if (snapshots.insert({sn, key}).second) todo.push_back({false, {sn, key}});
  }
  template <class LabelMap>
  void Labels(const LabelMap& labels) {
    for (const auto& [k, v] : labels) {
      const std::string_view key(k);
      // The next character must end the key or be a dot: "containerd.io/gc.ref.content.l.0"
      // counts, "containerd.io/gc.ref.contents" does not.
      if (key.starts_with(kContentRef) &&
          (key.size() == kContentRef.size() || key[kContentRef.size()] == '.')) {
        Blob(v);
      } else if (key.starts_with(kSnapshotRef)) {
        std::string sn(key.substr(kSnapshotRef.size()));
        // Anything from a slash on is cut: "overlayfs/a" marks in "overlayfs". Without a slash,
        // find gives npos and the whole name stays.
        sn = sn.substr(0, sn.find('/'));
        Snapshot(sn, v);
      }
    }
  }
};

Marks Mark(const NamespaceState& ns, const Timestamp& now) {
  Marks m;
  for (const auto& img : ns.images) m.Blob(img.target().digest());
  for (const auto& c : ns.containers) {
    m.Snapshot(c.snapshotter(), c.snapshot_key());
    m.Labels(c.labels());
  }
  for (const auto& l : ns.leases) {
    if (Expired(l, now)) continue;
    auto held = ns.lease_resources.find(l.id());
    if (held == ns.lease_resources.end()) continue;
    for (const auto& [type, id] : held->second) {
      if (type == "content") {
        m.Blob(id);
      } else if (std::string_view(type).starts_with(kSnapshotsType)) {
        m.Snapshot(type.substr(kSnapshotsType.size()), id);
      }
    }
  }
  while (!m.todo.empty()) {
    auto [is_blob, what] = m.todo.front();
    m.todo.pop_front();
    if (is_blob) {
      // A reference may name a blob that has no record here; it stays marked but leads nowhere.
      auto b = ns.blobs.find(what.second);
      if (b != ns.blobs.end()) m.Labels(b->second.labels);
      continue;
    }
    auto s = ns.snapshots.find(what.first);
    if (s == ns.snapshots.end()) continue;
    auto r = s->second.find(what.second);
    if (r == s->second.end()) continue;
    m.Snapshot(what.first, r->second.parent);
    m.Labels(r->second.labels);
  }
  return m;
}

}  // namespace

std::string RequestLease(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  auto it = md.find("containerd-lease");
  return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// Hard links count once and symlinks are not followed: a directory holding one 10-byte file under
// two names gives {10, 2}, the directory itself being an inode. A missing directory gives {0, 0},
// and an error during the walk ends it with the sums so far.
std::pair<std::int64_t, std::int64_t> DirUsage(const std::string& dir) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::int64_t bytes = 0;
  std::error_code ec;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {0, 0};
  seen.insert({st.st_dev, st.st_ino});
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    if (S_ISREG(st.st_mode)) bytes += st.st_size;
  }
  return {bytes, static_cast<std::int64_t>(seen.size())};
}

Collector::Collector(DaemonState& st, std::chrono::milliseconds interval)
    : st_(st), interval_(interval) {}

Collector::~Collector() { Stop(); }

void Collector::Start() {
  if (interval_.count() <= 0) return;
  timer_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // The predicate is always false, so only the timeout or a stop request ends the wait.
      cv_.wait_for(lock, stop, interval_, [] { return false; });
      if (stop.stop_requested()) return;
      // Due and Run lock mu_ themselves, so holding it here would deadlock.
      lock.unlock();
      if (Due()) (void)Run();
      lock.lock();
    }
  });
}

// Does nothing when no timer runs, so the destructor may follow an explicit call. The join waits
// for a run in progress, so the caller must not hold the state's lock.
void Collector::Stop() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
}

void Collector::MarkDue() {
  std::lock_guard lock(mu_);
  due_ = true;
}

bool Collector::Due() {
  {
    std::lock_guard lock(mu_);
    if (due_) return true;
  }
  // Nobody reports a lease that merely runs out, so the leases are scanned. mu_ is already
  // released here; the two locks are never held together.
  std::lock_guard lock(st_.mu);
  const Timestamp now = Now();
  for (const auto& [name, ns] : st_.namespaces) {
    for (const auto& l : ns.leases) {
      if (Expired(l, now)) return true;
    }
  }
  return false;
}

GcRun Collector::Run() {
  std::lock_guard one(run_mu_);
  {
    std::lock_guard lock(mu_);
    // Cleared before marking, so a deletion reported during the run stays due for the next tick.
    due_ = false;
  }
  GcRun run;
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(st_.mu);
    // One instant serves both marking and lease removal, so a lease that counted as a root cannot
    // be erased in the same run.
    run.at = Now();
    std::set<std::string> dropped;  // blob digests some namespace let go
    for (auto& [name, ns] : st_.namespaces) {
      Marks m = Mark(ns, run.at);
      for (auto it = ns.blobs.begin(); it != ns.blobs.end();) {
        if (m.blobs.count(it->first) > 0) {
          ++it;
          continue;
        }
        run.freed.push_back({name, "blob", it->first, it->second.size});
        dropped.insert(it->first);
        it = ns.blobs.erase(it);
      }
      for (auto& [sn, snaps] : ns.snapshots) {
        for (auto it = snaps.begin(); it != snaps.end();) {
          if (m.snapshots.count({sn, it->first}) > 0) {
            ++it;
            continue;
          }
          // Measured before the directory is removed below.
          const std::int64_t bytes = DirUsage(it->second.dir + "/fs").first;
          run.freed.push_back({name, "snapshots/" + sn, it->first, bytes});
          run.snapshot_bytes += bytes;
          dirs.push_back(it->second.dir);
          it = snaps.erase(it);
        }
      }
      // A lease that has expired goes with what only it held.
      const Timestamp now = run.at;
      std::erase_if(ns.leases, [&](const leases_v1::Lease& l) {
        if (!Expired(l, now)) return false;
        ns.lease_resources.erase(l.id());
        return true;
      });
    }
    for (const std::string& d : dropped) {
      // Checked after all namespaces are swept: a digest dropped by one but recorded in another
      // keeps its file and adds nothing to blob_bytes.
      if (st_.BlobHeld(d)) continue;
      const std::string path = st_.BlobPath(d);
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) == 0) {
        run.blob_bytes += st.st_size;
      }
    }
    st_.last_gc = run;
    (void)st_.Save();
  }
  std::error_code ec;
  // The records are already gone and the lock is free, so slow deletes block no other call on the
  // state. A failure is ignored, not thrown.
  for (const std::string& d : dirs) fs::remove_all(d, ec);
  return run;
}

}  // namespace ctrimg::testenv::internal
