/*
 * Keeps the daemon's records in memory, grouped by namespace, and mirrors them to one JSON file
 * when the state is durable. Open prepares the directories and loads that file; after each change
 * the caller runs Save, which writes the whole document anew and replaces the old file in one
 * step. Blob, ingest and snapshot contents stay in their own files under the root, and the
 * document holds just what describes them. Save and Load must agree on every field name. Callers
 * in standin_daemon.cc hold `mu` around lookups, edits and Save.
 */
#include "testenv/daemon/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

namespace ctrimg::testenv::internal {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::TimeUtil;
using nlohmann::json;

constexpr char kMetadataFile[] = "metadata.json";
// Load refuses a file with another number, so raise it when a change makes old files unreadable.
constexpr int kMetadataVersion = 1;

std::string TimeText(const Timestamp& t) { return TimeUtil::ToString(t); }
// A missing or non-string value gives the zero Timestamp, that is 1970-01-01, rather than an
// error.
Timestamp TimeOf(const json& j) {
  Timestamp t;
  if (j.is_string()) (void)TimeUtil::FromString(j.get<std::string>(), &t);
  return t;
}

// Prints the message to text and parses that again, so that it becomes a nested object in the
// document and not a quoted string.
template <class M>
json MessageJson(const M& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return json::parse(out);
}

// False when the JSON does not fit the message type, which by default includes a field the type
// does not have.
template <class M>
bool MessageFromJson(const json& j, M* m) {
  return google::protobuf::util::JsonStringToMessage(j.dump(), m).ok();
}

// Anything but an object gives no labels. A label whose value is not a string throws, so this must
// be called inside Load's try block.
Labels LabelsOf(const json& j) {
  Labels l;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) l[it.key()] = it.value().get<std::string>();
  }
  return l;
}

// Reads errno, so call it before anything else can change that value.
Error Errno(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Readers of `path` see either the old content or the new, never a part. The temporary file lies
// in the same folder because rename cannot cross file systems. Its name is fixed, so two writes to
// one path must not overlap; holding `mu` around Save ensures that.
Result<void> WriteFileAtomically(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", tmp);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal arrived before a byte was written; try the same range again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      Error e = Errno("write", tmp);
      ::close(fd);
      return e;
    }
    // write may take less than asked: of 10 bytes it may store 6, and the next round then sends
    // the remaining 4 from offset 6.
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename. Otherwise a power cut could leave the final name
  // pointing at an empty or partial file.
  if (::fsync(fd) != 0) {
    Error e = Errno("fsync", tmp);
    ::close(fd);
    return e;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errno("rename", tmp);
  const std::string dir = fs::path(path).parent_path().string();
  // The rename itself is an entry in the folder, and syncing the folder makes it last. This step
  // is best effort: its failure is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace

Timestamp Now() {
  // TimeUtil's clock has whole seconds only here; the daemon's times have
  // nanoseconds.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return TimeUtil::NanosecondsToTimestamp(ns);
}

DaemonState::DaemonState(std::string root, bool durable)
    : root_(std::move(root)), durable_(durable) {}

// Call it once, before other use: NewDir creates just the last path level and needs these folders,
// and Load appends to the records already held. Folders that exist are no error.
Result<void> DaemonState::Open() {
  std::error_code ec;
  for (const char* sub : {"blobs/sha256", "ingest", "snapshots"}) {
    fs::create_directories(fs::path(root_) / sub, ec);
    if (ec) return Errorf("create {}/{}: {}", root_, sub, ec.message());
  }
  if (durable_) return Load();
  return Ok();
}

// Records that a lease holds a resource. An empty or unknown lease ID is ignored without an error,
// so no entry appears for a lease that does not exist. Holding the same pair twice keeps one.
void DaemonState::HoldUnderLease(NamespaceState& ns, const std::string& lease, std::string type,
                                 std::string id) {
  if (lease.empty()) return;
  for (const auto& l : ns.leases) {
    if (l.id() == lease) {
      ns.lease_resources[lease].emplace(std::move(type), std::move(id));
      return;
    }
  }
}

// Drops the ingest from every lease of the namespace, whichever of them held it, and removes
// leases' entries that have become empty.
void DaemonState::ReleaseIngest(NamespaceState& ns, const std::string& ref) {
  const std::pair<std::string, std::string> ingest("ingests", ref);
  for (auto it = ns.lease_resources.begin(); it != ns.lease_resources.end();) {
    it->second.erase(ingest);
    // erase invalidates the iterator but returns the next one, which is why the loop header does
    // not advance it.
    it = it->second.empty() ? ns.lease_resources.erase(it) : std::next(it);
  }
}

// Looks through all namespaces because they share blob files: BlobPath has no namespace in it, so
// a file may go only when no record anywhere names it.
bool DaemonState::BlobHeld(const std::string& digest) const {
  for (const auto& [name, ns] : namespaces) {
    if (ns.blobs.count(digest) > 0) return true;
  }
  return false;
}

// Creates an empty namespace if there is none. Use Find where a lookup must not do that.
NamespaceState& DaemonState::Ensure(const std::string& ns) { return namespaces[ns]; }

NamespaceState* DaemonState::Find(const std::string& ns) {
  auto it = namespaces.find(ns);
  return it == namespaces.end() ? nullptr : &it->second;
}

const NamespaceState* DaemonState::Find(const std::string& ns) const {
  auto it = namespaces.find(ns);
  return it == namespaces.end() ? nullptr : &it->second;
}

// With root /s, both "sha256:ab" and plain "ab" give /s/blobs/sha256/ab. The path is built without
// looking at the disk.
std::string DaemonState::BlobPath(const std::string& digest) const {
  const auto colon = digest.find(':');
  const std::string alg = colon == std::string::npos ? "sha256" : digest.substr(0, colon);
  const std::string hex = colon == std::string::npos ? digest : digest.substr(colon + 1);
  return fmt::format("{}/blobs/{}/{}", root_, alg, hex);
}

Result<std::string> DaemonState::NewDir(const std::string& kind) {
  for (;;) {
    // The number is used up even if mkdir fails. With next_id_ at 5 and snapshots/5 already there,
    // the first round fails with EEXIST and the second makes snapshots/6.
    const std::string dir = fmt::format("{}/{}/{}", root_, kind, next_id_++);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    // A directory left by a crashed daemon that the metadata does not know.
    if (errno != EEXIST) return Errno("mkdir", dir);
  }
}

// Without durability it succeeds and writes nothing, so callers need not ask which kind of state
// they have.
grpc::Status DaemonState::Save() {
  if (!durable_) return grpc::Status::OK;
  // Directories are stored relative to the root, /s/ingest/4 as "ingest/4", and Load puts its own
  // root in front. A state directory can thus be moved or reached by another path.
  auto rel = [&](const std::string& dir) {
    return fs::path(dir).lexically_relative(root_).string();
  };
  json nss = json::object();
  for (const auto& [name, ns] : namespaces) {
    json j;
    j["labels"] = ns.labels;
    j["images"] = json::array();
    for (const auto& img : ns.images) j["images"].push_back(MessageJson(img));
    j["leases"] = json::array();
    for (const auto& l : ns.leases) j["leases"].push_back(MessageJson(l));
    json blobs = json::object();
    for (const auto& [d, b] : ns.blobs) {
      blobs[d] = {{"size", b.size},
                  {"created_at", TimeText(b.created_at)},
                  {"updated_at", TimeText(b.updated_at)},
                  {"labels", b.labels}};
    }
    j["blobs"] = std::move(blobs);
    json ingests = json::object();
    // The offset and the open flag are left out. Load takes the offset from the data file, which
    // is right even if bytes arrived after the last Save.
    for (const auto& [ref, in] : ns.ingests) {
      ingests[ref] = {{"dir", rel(in->dir)},
                      {"total", in->total},
                      {"expected", in->expected},
                      {"started_at", TimeText(in->started_at)}};
    }
    j["ingests"] = std::move(ingests);
    json snaps = json::object();
    for (const auto& [sn, byname] : ns.snapshots) {
      json s = json::object();
      for (const auto& [key, r] : byname) {
        s[key] = {{"parent", r.parent},
                  {"kind", static_cast<int>(r.kind)},
                  {"labels", r.labels},
                  {"created_at", TimeText(r.created_at)},
                  {"updated_at", TimeText(r.updated_at)},
                  {"dir", rel(r.dir)},
                  {"seq", r.seq}};
      }
      snaps[sn] = std::move(s);
    }
    j["snapshots"] = std::move(snaps);
    // This section and the containers are written only when there is something in them; Load reads
    // a missing one as empty.
    if (!ns.lease_resources.empty()) {
      json held = json::object();
      for (const auto& [id, rs] : ns.lease_resources) {
        json list = json::array();
        for (const auto& [type, rid] : rs) list.push_back({{"type", type}, {"id", rid}});
        held[id] = std::move(list);
      }
      j["lease_resources"] = std::move(held);
    }
    if (!ns.containers.empty()) {
      j["containers"] = json::array();
      for (const auto& c : ns.containers) j["containers"].push_back(MessageJson(c));
    }
    nss[name] = std::move(j);
  }
  // The counters are saved with the records, so that a later daemon goes on numbering directories
  // and snapshots where this one stopped.
  json doc = {{"version", kMetadataVersion},
              {"next_id", next_id_},
              {"next_seq", next_seq_},
              {"namespaces", std::move(nss)}};
  if (last_gc) {
    json freed = json::array();
    for (const auto& f : last_gc->freed) {
      freed.push_back({{"ns", f.ns}, {"kind", f.kind}, {"name", f.name}, {"bytes", f.bytes}});
    }
    doc["last_gc"] = {{"at", TimeText(last_gc->at)},
                      {"blob_bytes", last_gc->blob_bytes},
                      {"snapshot_bytes", last_gc->snapshot_bytes},
                      {"freed", std::move(freed)}};
  }
  Result<void> w = WriteFileAtomically(root_ + "/" + kMetadataFile, doc.dump(1));
  if (!w.ok()) {
    // Turned into a gRPC status so that a service can return it to its client directly.
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "failed to write metadata: " + w.error().text());
  }
  return grpc::Status::OK;
}

// Expects an empty state, as lists are appended to. After an error some namespaces may already be
// filled in, so the object should be dropped, as TryStart does.
Result<void> DaemonState::Load() {
  const std::string path = root_ + "/" + kMetadataFile;
  std::ifstream in(path);
  if (!in) return Ok();  // a fresh state directory
  std::stringstream buf;
  buf << in.rdbuf();
  json doc = json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  // The tests must stay in this order: value() throws on anything that is not an object.
  if (doc.is_discarded() || !doc.is_object() || doc.value("version", 0) != kMetadataVersion) {
    return Errorf("{}: not a metadata file of this daemon", path);
  }
  // Covers missing required fields and wrong types in everything below; both become one Error that
  // names the file.
  try {
    next_id_ = doc.value("next_id", std::uint64_t{1});
    next_seq_ = doc.value("next_seq", std::uint64_t{1});
    for (const auto& [name, j] : doc.at("namespaces").items()) {
      NamespaceState& ns = namespaces[name];
      ns.labels = LabelsOf(j.value("labels", json::object()));
      for (const auto& ij : j.value("images", json::array())) {
        images_v1::Image img;
        if (!MessageFromJson(ij, &img)) return Errorf("{}: bad image in {}", path, name);
        ns.images.push_back(std::move(img));
      }
      for (const auto& lj : j.value("leases", json::array())) {
        leases_v1::Lease l;
        if (!MessageFromJson(lj, &l)) return Errorf("{}: bad lease in {}", path, name);
        ns.leases.push_back(std::move(l));
      }
      // Copied into named variables because items() only refers to its object: called on the
      // temporary that value() returns, it would outlive it within the loop below. The same goes
      // for `held`.
      const json blobs = j.value("blobs", json::object());
      const json ingests = j.value("ingests", json::object());
      const json snapshots = j.value("snapshots", json::object());
      for (const auto& [d, bj] : blobs.items()) {
        BlobRecord b;
        // Size is required and throws if absent, while times and labels fall back to defaults.
        b.size = bj.at("size").get<std::int64_t>();
        b.created_at = TimeOf(bj.value("created_at", json()));
        b.updated_at = TimeOf(bj.value("updated_at", json()));
        b.labels = LabelsOf(bj.value("labels", json::object()));
        ns.blobs[d] = std::move(b);
      }
      for (const auto& [ref, ij] : ingests.items()) {
        auto ing = std::make_shared<Ingest>();
        ing->ref = ref;
        ing->dir = root_ + "/" + ij.at("dir").get<std::string>();
        ing->total = ij.value("total", std::int64_t{0});
        ing->expected = ij.value("expected", std::string());
        ing->started_at = TimeOf(ij.value("started_at", json()));
        struct stat st {};
        // The file's size says how many bytes are held, so a writer resumes exactly there. If the
        // file is missing, the offset keeps its initial value.
        if (::stat(ing->DataPath().c_str(), &st) == 0) {
          ing->offset = st.st_size;
          // Whole nanoseconds since 1970: 2 s and 5 ns give 2000000005. The cast comes first so
          // that the product is computed in 64 bits.
          ing->updated_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec;
        }
        ns.ingests[ref] = std::move(ing);
      }
      for (const auto& [sn, sj] : snapshots.items()) {
        for (const auto& [key, rj] : sj.items()) {
          SnapshotRecord r;
          r.parent = rj.value("parent", std::string());
          r.kind = static_cast<snapshots_v1::Kind>(rj.value("kind", 0));
          r.labels = LabelsOf(rj.value("labels", json::object()));
          r.created_at = TimeOf(rj.value("created_at", json()));
          r.updated_at = TimeOf(rj.value("updated_at", json()));
          // Required, since a snapshot without its directory could not be used; a missing "dir"
          // fails the whole load.
          r.dir = root_ + "/" + rj.at("dir").get<std::string>();
          r.seq = rj.value("seq", std::uint64_t{0});
          ns.snapshots[sn][key] = std::move(r);
        }
      }
      const json held = j.value("lease_resources", json::object());
      for (const auto& [id, list] : held.items()) {
        for (const auto& r : list) {
          ns.lease_resources[id].emplace(r.at("type").get<std::string>(),
                                         r.at("id").get<std::string>());
        }
      }
      for (const auto& cj : j.value("containers", json::array())) {
        containers_v1::Container c;
        if (!MessageFromJson(cj, &c)) return Errorf("{}: bad container in {}", path, name);
        ns.containers.push_back(std::move(c));
      }
    }
    // Absent when no collection had been recorded at the last Save; last_gc then stays unset.
    if (doc.contains("last_gc")) {
      const json& g = doc.at("last_gc");
      GcRun run;
      run.at = TimeOf(g.value("at", json()));
      run.blob_bytes = g.value("blob_bytes", std::int64_t{0});
      run.snapshot_bytes = g.value("snapshot_bytes", std::int64_t{0});
      for (const auto& f : g.value("freed", json::array())) {
        run.freed.push_back({f.at("ns").get<std::string>(), f.at("kind").get<std::string>(),
                             f.at("name").get<std::string>(), f.value("bytes", std::int64_t{0})});
      }
      last_gc = std::move(run);
    }
  } catch (const json::exception& e) {
    return Errorf("{}: {}", path, e.what());
  }
  return Ok();
}

}  // namespace ctrimg::testenv::internal
