/*
 * Runs a gRPC server on a Unix socket over one shared Core and gives tests a handle on its
 * records, its request log and its faults. TryStart checks the paths, opens the state, builds
 * services and server, and starts the garbage collector last. A StandinDaemon is constructed only
 * after all of that has worked, so its methods use the core and the server without null checks.
 * Statuses and delays go to core.gate, while faults that alter what a service does go to
 * core.faults. Lookups and edits of stored records lock state.mu, and lookups return copies. Stop
 * leaves the core in place, so records and calls can still be read afterwards.
 */
#include "testenv/daemon/standin_daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "testenv/daemon/core.h"
#include "testenv/daemon/inspect.h"
#include "testenv/daemon/snapshots.h"
#include "testenv/temp_dir.h"

namespace ctrimg::testenv {
namespace {

namespace fs = std::filesystem;
using internal::Core;

// 16777216 bytes. The server and the in-process channel must share this limit, or a message that
// one side sends would be refused by the other.
constexpr int kMaxMessageSize = 16 * 1024 * 1024;
constexpr auto kStopGrace = std::chrono::milliseconds(500);

// Whether something accepts connections on the Unix socket at `path`.
bool SocketInUse(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Never truncates here: TryStart has already refused paths that do not fit with their
  // terminator.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // Connecting succeeds only while some process listens. A socket file whose server has died is
  // still on disk but refuses the connection, which is how the two cases are told apart.
  const bool in_use =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return in_use;
}

}  // namespace

// Owns everything the daemon needs. TryStart fills it step by step, and an early return there
// drops it, which also cleans up whatever had been made so far.
class StandinDaemon::Impl {
 public:
  // Declared before the services, and so destroyed after them: they are built around a reference
  // to this object.
  std::unique_ptr<Core> core;
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
  // True when TryStart made the state directory itself. Stop deletes the directory only then; one
  // given by the caller is kept.
  bool owns_state_dir = false;
  // Made for this daemon; goes with it, also when it fails to start.
  std::optional<TempDir> temp_dir;
  // Guards `stopped`, and is held for the whole of Stop.
  std::mutex stop_mu;
  bool stopped = false;

  ~Impl() {
    // Services must outlive the server that calls them.
    server.reset();
    // Comes after the server's end, so that no handler is still working in the directory while it
    // is deleted.
    temp_dir.reset();
  }
};

// Reached only from TryStart with a complete Impl; Stop relies on core and server being set.
StandinDaemon::StandinDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StandinDaemon::~StandinDaemon() { Stop(); }

std::unique_ptr<StandinDaemon> StandinDaemon::Start(DaemonOptions opts) {
  // Copied first, because opts is moved into TryStart and the failure message still needs the
  // path.
  const std::string socket = opts.socket_path;
  auto d = TryStart(std::move(opts));
  if (!d.ok()) {
    std::fprintf(stderr, "stand-in daemon on %s failed to start: %s\n", socket.c_str(),
                 d.error().text().c_str());
    std::abort();
  }
  return std::move(d).value();
}

// Goes from cheap checks to lasting effects: paths, state directory, metadata, socket, server,
// collector. Each failure returns an Error, and the Impl that goes out of scope takes a temporary
// directory with it.
Result<std::unique_ptr<StandinDaemon>> StandinDaemon::TryStart(DaemonOptions opts) {
  if (opts.socket_path.empty()) return Errorf("a socket path is required");
  // The comparison is >= because the terminating zero needs a byte too: with a 108-byte sun_path,
  // as on Linux, 107 characters fit and 108 do not.
  if (opts.socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Errorf("socket path {} is longer than a Unix socket allows", opts.socket_path);
  }
  // A missing folder is a mistyped path far more often than a wish for new
  // folders, and a daemon that made them would hide the typo.
  const fs::path sock(opts.socket_path);
  {
    // A bare name such as "d.sock" has no parent path, so the current directory is checked
    // instead.
    const fs::path parent = sock.has_parent_path() ? sock.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) {
      // When the path exists but is, say, a regular file, there is no system error to quote, hence
      // the fixed text.
      return Errorf("socket folder {}: {}", parent.string(),
                    ec ? ec.message() : "not a directory");
    }
  }
  auto impl = std::make_unique<Impl>();
  std::string root = opts.state_dir;
  // Must be read before root is replaced by a temporary path: only a directory named by the caller
  // gets a metadata file.
  const bool durable = !root.empty();
  std::error_code ec;
  if (root.empty()) {
    ASSIGN_OR_RETURN(TempDir made, TempDir::Make("ctrimg-standin-"));
    root = made.str();
    impl->owns_state_dir = true;
    // Handed to impl at once, so that every failure return below removes the directory.
    impl->temp_dir.emplace(std::move(made));
  } else {
    fs::create_directories(root, ec);
    if (ec) return Errorf("create state directory {}: {}", root, ec.message());
  }
  // Extraction refuses paths that pass through symbolic links, so the root
  // itself must be spelled without any.
  root = fs::canonical(root, ec).string();
  if (ec) return Errorf("state directory {}: {}", opts.state_dir, ec.message());
  // Stored before Core is built, since state_dir() and Stop take the path from core->opts and
  // should see the resolved spelling, also for a temporary directory.
  opts.state_dir = root;

  impl->core = std::make_unique<Core>(opts, root, durable);
  Core& core = *impl->core;
  // For a durable directory this loads the saved metadata, so it has to come before the labels
  // below are applied and saved; otherwise that save would replace the old records.
  RETURN_IF_ERROR(core.state.Open());
  {
    std::lock_guard lock(core.state.mu);
    // Replaces the whole label set of each namespace listed. Namespaces loaded from disk but not
    // listed keep theirs.
    for (const auto& [ns, labels] : opts.namespace_labels) {
      core.state.Ensure(ns).labels = labels;
    }
    // Does nothing for a temporary directory. For a durable one it also shows, before serving
    // starts, that the metadata can be written.
    grpc::Status s = core.state.Save();
    if (!s.ok()) return Errorf("{}", s.error_message());
  }

  // symlink_status does not follow links, so a dangling link at this path counts as existing too.
  if (fs::exists(fs::symlink_status(sock, ec))) {
    if (SocketInUse(opts.socket_path)) {
      return Errorf("socket {} is in use by another server", opts.socket_path);
    }
    ::unlink(opts.socket_path.c_str());  // left by a daemon that is gone
  }

  // All services share the one core, which is how a lease made through one of them is seen by the
  // others.
  impl->services.push_back(internal::MakeImagesService(core));
  impl->services.push_back(internal::MakeLeasesService(core));
  impl->services.push_back(internal::MakeNamespacesService(core));
  impl->services.push_back(internal::MakeContentService(core));
  impl->services.push_back(internal::MakeSnapshotsService(core));
  impl->services.push_back(internal::MakeDiffService(core));
  impl->services.push_back(internal::MakeContainersService(core));

  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + opts.socket_path, grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // Layer data arrives in 1 MiB messages: a window and frames that hold one
  // whole keep the sender from waiting on window updates mid-message.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kMaxMessageSize);
  // 16777215, the largest frame size HTTP/2 permits; the full 16777216 would be one over.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, kMaxMessageSize - 1);
  // RegisterService keeps a bare pointer and takes no ownership; impl->services keeps the objects
  // alive.
  for (auto& s : impl->services) builder.RegisterService(s.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server) return Errorf("failed to listen on {}", opts.socket_path);
  // Like the real daemon's socket: for its owner and group only.
  ::chmod(opts.socket_path.c_str(), 0660);
  // Last on purpose: every failure return above leaves no running collector behind.
  core.gc.Start();
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<StandinDaemon>(new StandinDaemon(std::move(impl)));
}

// The order matters: first the collector, then the gate, then the server, and the files at the
// end, once nothing uses them.
void StandinDaemon::Stop() {
  // Held to the end, so a second caller waits until the first has finished and then returns,
  // instead of returning while the daemon is still going down.
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->core->gc.Stop();
  // Ends the waits of delayed calls before the server shuts down; otherwise they would use up the
  // grace period.
  impl_->core->gate.Shutdown();
  // Refuses new calls at once and cancels those still running when the 500 ms are over.
  impl_->server->Shutdown(std::chrono::system_clock::now() + kStopGrace);
  // Returns when the handlers are done, so the removals below cannot pull files from under a call.
  impl_->server->Wait();
  ::unlink(impl_->core->opts.socket_path.c_str());
  if (impl_->owns_state_dir) {
    std::error_code ec;
    fs::remove_all(impl_->core->opts.state_dir, ec);
  }
}

std::shared_ptr<grpc::Channel> StandinDaemon::InProcessChannel() {
  grpc::ChannelArguments args;
  // Set on the client side too, since gRPC clients by default refuse to receive messages above 4
  // MiB.
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  return impl_->server->InProcessChannel(args);
}

const std::string& StandinDaemon::socket_path() const { return impl_->core->opts.socket_path; }
const std::string& StandinDaemon::state_dir() const { return impl_->core->opts.state_dir; }

void StandinDaemon::InjectStatus(const std::string& method, grpc::StatusCode code,
                                 std::string message, int count) {
  impl_->core->gate.InjectStatus(method, code, std::move(message), count);
}

void StandinDaemon::DelayCalls(const std::string& method, std::chrono::milliseconds delay,
                               int count) {
  impl_->core->gate.DelayCalls(method, delay, count);
}

// The two faults are counted apart: with count 2 and stat_not_found, the next two Prepare calls
// and the next two Stat calls are answered this way, in whatever order they come.
void StandinDaemon::FailPrepareWithAlreadyExists(int count, bool stat_not_found) {
  auto& gate = impl_->core->gate;
  gate.InjectStatus("/containerd.services.snapshots.v1.Snapshots/Prepare",
                    grpc::StatusCode::ALREADY_EXISTS, "snapshot already exists: already exists",
                    count);
  if (stat_not_found) {
    gate.InjectStatus("/containerd.services.snapshots.v1.Snapshots/Stat",
                      grpc::StatusCode::NOT_FOUND, "snapshot does not exist: not found", count);
  }
}

// Goes through core.faults rather than the gate, because the Apply call has to run and do its
// work; a status from the gate would end it before that.
void StandinDaemon::ReportWrongDiffDigest(int count) {
  impl_->core->faults.SetWrongDiffDigest(count);
}

void StandinDaemon::RefuseWriteOpens(int count) {
  impl_->core->gate.InjectStatus("/containerd.services.content.v1.Content/Write",
                                 grpc::StatusCode::UNAVAILABLE,
                                 "ref locked by another writer: unavailable", count);
}

void StandinDaemon::CutWriteStreams(std::int64_t after_bytes, int count, grpc::StatusCode code) {
  impl_->core->faults.SetCutWrite(after_bytes, count, code);
}

void StandinDaemon::FailRemove(int count, grpc::StatusCode code, std::string message) {
  impl_->core->gate.InjectStatus("/containerd.services.snapshots.v1.Snapshots/Remove", code,
                                 std::move(message), count);
}

void StandinDaemon::AnswerLeaseID(std::string id, int count) {
  impl_->core->faults.SetLeaseID(std::move(id), count);
}

void StandinDaemon::MisreportCommits(CommitMisreport what, int count) {
  // Maps the public enum to the internal one, which keeps core.h out of the public header. A new
  // value needs its own case here, as everything but kSize becomes kDigest.
  impl_->core->faults.SetCommitMisreport(what == CommitMisreport::kSize
                                             ? internal::Faults::CommitMisreport::kSize
                                             : internal::Faults::CommitMisreport::kDigest,
                                         count);
}

void StandinDaemon::ShortenWrites(int count) { impl_->core->faults.SetShortWrites(count); }

// Faults live in two places, and both must be emptied for a clean start of the next test case.
void StandinDaemon::ClearFaults() {
  impl_->core->gate.ClearFaults();
  impl_->core->faults.Clear();
}

std::vector<RecordedCall> StandinDaemon::Calls() const { return impl_->core->gate.Calls(); }

std::vector<RecordedCall> StandinDaemon::Calls(const std::string& method) const {
  return impl_->core->gate.Calls(method);
}

void StandinDaemon::ClearCalls() { impl_->core->gate.ClearCalls(); }

void StandinDaemon::SetNamespaceLabels(const std::string& ns,
                                       std::map<std::string, std::string> labels) {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  // Overwrites rather than merges: a label missing from `labels` is gone afterwards.
  st.Ensure(ns).labels = std::move(labels);
  (void)st.Save();
}

std::vector<std::string> StandinDaemon::Namespaces() const {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  std::vector<std::string> out;
  for (const auto& [name, _] : st.namespaces) out.push_back(name);
  return out;
}

std::vector<containerd::services::images::v1::Image> StandinDaemon::Images(
    const std::string& ns) const {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  const auto* n = st.Find(ns);
  // Find, unlike Ensure, does not create the namespace, so asking about an unknown one leaves no
  // trace in Namespaces().
  return n == nullptr ? std::vector<containerd::services::images::v1::Image>{} : n->images;
}

std::vector<containerd::services::leases::v1::Lease> StandinDaemon::Leases(
    const std::string& ns) const {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  const auto* n = st.Find(ns);
  return n == nullptr ? std::vector<containerd::services::leases::v1::Lease>{} : n->leases;
}

void StandinDaemon::PutImage(const std::string& ns,
                             const containerd::services::images::v1::Image& img) {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  auto& images = st.Ensure(ns).images;
  // Replacing in place keeps the image's position, so Images() still lists by first insertion.
  auto it = std::find_if(images.begin(), images.end(),
                         [&](const auto& i) { return i.name() == img.name(); });
  if (it != images.end()) {
    *it = img;
  } else {
    images.push_back(img);
  }
  (void)st.Save();
}

void StandinDaemon::PutLease(const std::string& ns,
                             const containerd::services::leases::v1::Lease& lease) {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  auto& leases = st.Ensure(ns).leases;
  auto it = std::find_if(leases.begin(), leases.end(),
                         [&](const auto& l) { return l.id() == lease.id(); });
  if (it != leases.end()) {
    *it = lease;
  } else {
    leases.push_back(lease);
  }
  (void)st.Save();
}

void StandinDaemon::PutContainer(const std::string& ns,
                                 const containerd::services::containers::v1::Container& c) {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  auto& list = st.Ensure(ns).containers;
  // Containers are matched by ID within this namespace; the same ID in another namespace is a
  // different record.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.id() == c.id(); });
  if (it != list.end()) {
    *it = c;
  } else {
    list.push_back(c);
  }
  (void)st.Save();
}

std::vector<std::pair<std::string, std::string>> StandinDaemon::LeaseResources(
    const std::string& ns, const std::string& id) const {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  const auto* n = st.Find(ns);
  if (n == nullptr) return {};
  // Uses find, not operator[], so that a lease holding nothing does not gain an empty entry.
  auto it = n->lease_resources.find(id);
  if (it == n->lease_resources.end()) return {};
  return {it->second.begin(), it->second.end()};
}

GcReport StandinDaemon::CollectGarbage() {
  internal::GcRun run = impl_->core->gc.Run();
  GcReport out;
  // Filled by position, so the order must stay that of GcReport::Freed: ns, kind, name, bytes.
  for (auto& f : run.freed) out.freed.push_back({f.ns, f.kind, f.name, f.bytes});
  out.blob_bytes = run.blob_bytes;
  out.snapshot_bytes = run.snapshot_bytes;
  return out;
}

namespace {

BlobInfo ToBlobInfo(const std::string& digest, const internal::BlobRecord& b) {
  return BlobInfo{digest, b.size, b.labels};
}

}  // namespace

std::vector<BlobInfo> StandinDaemon::Blobs(const std::string& ns) const {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  std::vector<BlobInfo> out;
  if (const auto* n = st.Find(ns)) {
    for (const auto& [d, b] : n->blobs) out.push_back(ToBlobInfo(d, b));
  }
  return out;
}

std::optional<BlobInfo> StandinDaemon::Blob(const std::string& ns,
                                            const std::string& digest) const {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  const auto* n = st.Find(ns);
  if (n == nullptr) return std::nullopt;
  auto it = n->blobs.find(digest);
  if (it == n->blobs.end()) return std::nullopt;
  return ToBlobInfo(digest, it->second);
}

// Takes no lock, because the path is computed from the root and the digest alone. It does not tell
// whether the blob exists.
std::string StandinDaemon::BlobPath(const std::string& digest) const {
  return impl_->core->state.BlobPath(digest);
}

std::vector<IngestInfo> StandinDaemon::Ingests(const std::string& ns) const {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  std::vector<IngestInfo> out;
  if (const auto* n = st.Find(ns)) {
    for (const auto& [ref, in] : n->ingests) {
      out.push_back(IngestInfo{ref, in->offset.load(), in->total, in->expected, in->open});
    }
  }
  return out;
}

std::vector<SnapshotInfo> StandinDaemon::Snapshots(const std::string& ns,
                                                   const std::string& snapshotter) const {
  auto& st = impl_->core->state;
  std::lock_guard lock(st.mu);
  // The records are stored by key, not by age, so each is paired with its sequence number for
  // sorting. Key "a" with seq 7 and key "b" with seq 3 come out as b, a.
  std::vector<std::pair<std::uint64_t, SnapshotInfo>> order;
  if (const auto* n = st.Find(ns)) {
    auto s = n->snapshots.find(snapshotter);
    if (s != n->snapshots.end()) {
      for (const auto& [k, r] : s->second) {
        // The snapshot's files are in the "fs" folder below its record's directory; callers get
        // that folder.
        order.emplace_back(r.seq, SnapshotInfo{k, r.parent, r.kind, r.labels, r.dir + "/fs"});
      }
    }
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SnapshotInfo> out;
  for (auto& [seq, info] : order) out.push_back(std::move(info));
  return out;
}

Result<void> StandinDaemon::FlattenSnapshot(const std::string& ns, const std::string& snapshotter,
                                            const std::string& name_or_key,
                                            const std::string& dest_dir) const {
  // Filled under the lock and used after it, so that laying out the files, which may take long,
  // does not block calls that need the state.
  std::vector<std::string> dirs;
  {
    auto& st = impl_->core->state;
    std::lock_guard lock(st.mu);
    const auto* n = st.Find(ns);
    if (n == nullptr) return Errorf("namespace {} does not exist", ns);
    ASSIGN_OR_RETURN(dirs, internal::ChainOf(*n, snapshotter, name_or_key));
  }
  return internal::FlattenLayers(dirs, dest_dir);
}

Result<std::string> InspectStateDir(const std::string& state_dir) {
  std::error_code ec;
  if (!fs::is_directory(state_dir, ec)) return Errorf("{} is not a directory", state_dir);
  // Durable must be true here: Open reads the metadata file only then, and the report would
  // otherwise show an empty state.
  internal::DaemonState st(fs::canonical(state_dir, ec).string(), /*durable=*/true);
  RETURN_IF_ERROR(st.Open());
  std::lock_guard lock(st.mu);
  return internal::InspectReport(st);
}

}  // namespace ctrimg::testenv
