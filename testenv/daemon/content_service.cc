// The Content service: blobs on disk addressed by digest (shared by all
// namespaces), their metadata and labels per namespace, and ingests that
// outlive the streams that write them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/quote.h"
#include "content.grpc.pb.h"
#include "testenv/daemon/core.h"
#include "testenv/daemon/filters.h"
#include "testenv/daemon/gc.h"
#include "testenv/daemon/ingest_sink.h"
#include "oci/digest.h"

namespace ctrimg::testenv::internal {
namespace {

namespace content_v1 = ::containerd::services::content::v1;
namespace fs = std::filesystem;
using google::protobuf::Empty;

// Serves blobs out of files named by digest, while the record of each blob and each unfinished
// ingest sits in a per-namespace state guarded by `core_.state.mu`. A call passes the gate, then
// looks up its namespace under that lock. A Write stream gets a WriteSession, which claims one
// ingest, feeds its data through a sink to the file and the hash, and on commit turns the ingest
// into a blob record. A stream that ends without a commit gives up its claim but normally leaves
// the ingest, so a later stream with the same ref can go on from its offset.
constexpr char kWrite[] = "/containerd.services.content.v1.Content/Write";
// One read's worth of bytes, 1 MiB: it sizes the messages of a Read stream and the buffer that
// rehashes an ingest file.
constexpr std::size_t kReadChunk = 1 << 20;
// Infos per message of a List stream: far below the message limit even
// with labels at their largest.
constexpr int kListBatch = 100;

// Taken from the system clock, not a steady one, because statuses show the value as a Timestamp,
// which counts from the Unix epoch.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits a count of nanoseconds into whole seconds and the rest: 1500000000 becomes 1 second and
// 500000000 nanos.
Timestamp FromNanos(std::int64_t ns) {
  Timestamp t;
  t.set_seconds(ns / 1000000000);
  t.set_nanos(static_cast<std::int32_t>(ns % 1000000000));
  return t;
}

// Reads errno for its text, so it must be called right after the failed system call; a close() in
// between could replace the value.
grpc::Status Internal(std::string_view what, const std::string& path) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

grpc::Status ContentNotFound(const std::string& digest) {
  return NotFound(fmt::format("content digest {}", digest));
}

// Copies the record into the message, labels included, so the result stays valid once the lock is
// gone. Callers hold mu while `b` is read.
void FillInfo(const std::string& digest, const BlobRecord& b, content_v1::Info* out) {
  out->set_digest(digest);
  out->set_size(b.size);
  *out->mutable_created_at() = b.created_at;
  *out->mutable_updated_at() = b.updated_at;
  for (const auto& [k, v] : b.labels) (*out->mutable_labels())[k] = v;
}

// The handlers may run at the same time on several threads; the class has no state of its own
// beyond the reference to the core, so locking the core's state is what keeps them apart.
class ContentService final : public content_v1::Content::Service {
 public:
  explicit ContentService(Core& core) : core_(core) {}

  grpc::Status Info(grpc::ServerContext* ctx, const content_v1::InfoRequest* req,
                    content_v1::InfoResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.content.v1.Content/Info", *req);
    if (!a.status.ok()) return a.status;
    std::lock_guard lock(core_.state.mu);
    const NamespaceState* ns = core_.state.Find(a.ns);
    // A namespace without state holds no blobs, so it gets the same answer as an unknown digest,
    // even when another namespace holds the bytes.
    const BlobRecord* b = ns == nullptr ? nullptr : FindBlob(*ns, req->digest());
    if (b == nullptr) return ContentNotFound(req->digest());
    FillInfo(req->digest(), *b, resp->mutable_info());
    return grpc::Status::OK;
  }

  // Changes labels alone. An empty mask replaces the whole set; otherwise the paths apply in
  // order, "labels" replacing the set and "labels.KEY" touching one key. A path of another kind is
  // refused.
  grpc::Status Update(grpc::ServerContext* ctx, const content_v1::UpdateRequest* req,
                      content_v1::UpdateResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.content.v1.Content/Update", *req);
    if (!a.status.ok()) return a.status;
    const content_v1::Info& in = req->info();
    std::lock_guard lock(core_.state.mu);
    NamespaceState* ns = core_.state.Find(a.ns);
    // With no namespace there is no map to take an iterator from, so a value-initialized one
    // stands in; the next line tests `ns` first and never compares it.
    auto it = ns == nullptr ? decltype(ns->blobs.end())() : ns->blobs.find(in.digest());
    if (ns == nullptr || it == ns->blobs.end()) return ContentNotFound(in.digest());

    // The edits go to a copy, so a bad path or an oversized label further on returns with the
    // record unchanged.
    Labels labels = it->second.labels;
    // A key that the request leaves out or gives an empty value is removed; naming it in the mask
    // is enough to delete it.
    auto set_or_delete = [&](const std::string& key) {
      auto v = in.labels().find(key);
      if (v == in.labels().end() || v->second.empty()) {
        labels.erase(key);
      } else {
        labels[key] = v->second;
      }
    };
    auto replace_all = [&] {
      labels.clear();
      for (const auto& [k, v] : in.labels()) {
        if (!v.empty()) labels[k] = v;
      }
    };
    if (!req->has_update_mask() || req->update_mask().paths().empty()) {
      replace_all();
    } else {
      for (const std::string& path : req->update_mask().paths()) {
        if (path == "labels") {
          replace_all();
        } else if (path.rfind("labels.", 0) == 0) {
          // Seven is the length of "labels.", and the rest is the key as a whole, dots included:
          // "labels.a.b" edits the key "a.b".
          set_or_delete(path.substr(7));
        } else {
          return InvalidArgument(fmt::format("cannot update {} field on content info {}",
                                             Quote(path), Quote(in.digest())));
        }
      }
    }
    // Checks the merged set, so labels kept from before are measured again along with the new
    // ones.
    grpc::Status s = ValidateLabels(labels);
    if (!s.ok()) return s;
    it->second.labels = std::move(labels);
    it->second.updated_at = Now();
    FillInfo(in.digest(), it->second, resp->mutable_info());
    return core_.state.Save();
  }

  // Streams the range from `offset` in messages of at most kReadChunk bytes. The size comes from
  // the record, not from the file, so a file that turns out shorter is reported as data loss.
  grpc::Status Read(grpc::ServerContext* ctx, const content_v1::ReadContentRequest* req,
                    grpc::ServerWriter<content_v1::ReadContentResponse>* writer) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.content.v1.Content/Read", *req);
    if (!a.status.ok()) return a.status;
    std::int64_t size = 0;
    std::string path;
    {
      // The lock covers the lookup only. Size and path are copied out, so a long stream does not
      // hold up other calls.
      std::lock_guard lock(core_.state.mu);
      const NamespaceState* ns = core_.state.Find(a.ns);
      const BlobRecord* b = ns == nullptr ? nullptr : FindBlob(*ns, req->digest());
      if (b == nullptr) return ContentNotFound(req->digest());
      size = b->size;
      path = core_.state.BlobPath(req->digest());
    }
    std::int64_t offset = req->offset();
    // An offset equal to the size is allowed and gives an empty stream with an OK status.
    if (offset < 0 || offset > size) {
      return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          fmt::format("read past object length {} bytes: out of range", size));
    }
    std::int64_t left = size - offset;
    // A size of 0 asks for all that is left, and a larger size than that is cut to it. For a blob
    // of 10 bytes read from offset 4, size 3 sends 3 bytes, and size 0 or 50 sends 6.
    if (req->size() > 0 && req->size() < left) left = req->size();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Internal("open", path);
    content_v1::ReadContentResponse msg;
    grpc::Status st = grpc::Status::OK;
    while (left > 0 && !ctx->IsCancelled()) {
      const std::size_t want = std::min<std::size_t>(kReadChunk, static_cast<std::size_t>(left));
      std::string* data = msg.mutable_data();
      data->resize(want);
      // Reading at an explicit offset leaves the descriptor's position out of it; `offset` alone
      // says where the next turn goes on.
      const ssize_t n = ::pread(fd, data->data(), want, offset);
      // A signal interrupted the read before it got any bytes; neither `offset` nor `left` has
      // moved, so the same piece is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // `left` is still above 0 here, so an end of file means missing bytes. The status is built
        // before the close below, while errno is still that of the read.
        st = n == 0 ? grpc::Status(grpc::StatusCode::DATA_LOSS, "blob shorter than its size")
                    : Internal("read", path);
        break;
      }
      // A read may give fewer bytes than wanted; the message is cut to what came, and the next
      // turn starts right after it.
      data->resize(static_cast<std::size_t>(n));
      msg.set_offset(offset);
      // The client is gone when a write fails, so the loop stops without an error of its own.
      if (!writer->Write(msg)) break;
      offset += n;
      left -= n;
    }
    ::close(fd);
    return st;
  }

  grpc::Status Write(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<content_v1::WriteContentResponse, content_v1::WriteContentRequest>*
          stream) override;

  grpc::Status List(grpc::ServerContext* ctx, const content_v1::ListContentRequest* req,
                    grpc::ServerWriter<content_v1::ListContentResponse>* writer) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.content.v1.Content/List", *req);
    if (!a.status.ok()) return a.status;
    Filters filters;
    // Filters are parsed before the namespace is looked up, so a malformed filter is refused even
    // where there is nothing to list.
    grpc::Status s = Filters::Parse({req->filters().begin(), req->filters().end()}, &filters);
    if (!s.ok()) return s;
    // The messages are built under the lock and sent after it is released, so a slow client cannot
    // block the other calls.
    std::vector<content_v1::ListContentResponse> batches;
    {
      std::lock_guard lock(core_.state.mu);
      const NamespaceState* ns = core_.state.Find(a.ns);
      if (ns == nullptr) return grpc::Status::OK;
      for (const auto& [d, b] : ns->blobs) {
        content_v1::Info info;
        FillInfo(d, b, &info);
        // Gives a filter the value of one field path: the digest, the size as decimal text, or
        // else whatever LabelField finds among the labels.
        auto get = [&](const std::vector<std::string>& p) -> std::optional<std::string> {
          if (p.size() == 1 && p[0] == "digest") return d;
          if (p.size() == 1 && p[0] == "size") return std::to_string(b.size);
          return LabelField(p, info.labels());
        };
        if (!filters.Match(get)) continue;
        // Starts a message when there is none yet or the last one is full, so no empty message is
        // sent: 250 matches make messages of 100, 100 and 50.
        if (batches.empty() || batches.back().info_size() >= kListBatch) batches.emplace_back();
        *batches.back().add_info() = std::move(info);
      }
    }
    for (const auto& b : batches) {
      if (!writer->Write(b)) break;
    }
    return grpc::Status::OK;
  }

  // The record goes; the file goes with the last namespace that holds it.
  grpc::Status Delete(grpc::ServerContext* ctx, const content_v1::DeleteContentRequest* req,
                      Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.content.v1.Content/Delete", *req);
    if (!a.status.ok()) return a.status;
    if (!transfer::ValidateDigest(req->digest()).ok()) {
      return InvalidArgument(fmt::format("invalid digest {}", Quote(req->digest())));
    }
    grpc::Status s;
    {
      std::lock_guard lock(core_.state.mu);
      NamespaceState* ns = core_.state.Find(a.ns);
      if (ns == nullptr || ns->blobs.erase(req->digest()) == 0) {
        return ContentNotFound(req->digest());
      }
      // This comes after the erase, so this namespace's own record no longer counts as a holder.
      // Unlinking a file that a Read has open does not disturb that read, since the descriptor
      // keeps the bytes.
      if (!core_.state.BlobHeld(req->digest())) ::unlink(core_.state.BlobPath(req->digest()).c_str());
      s = core_.state.Save();
    }
    core_.gc.MarkDue();
    return s;
  }

  grpc::Status ListStatuses(grpc::ServerContext* ctx, const content_v1::ListStatusesRequest* req,
                            content_v1::ListStatusesResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.content.v1.Content/ListStatuses", *req);
    if (!a.status.ok()) return a.status;
    Filters filters;
    grpc::Status s = Filters::Parse({req->filters().begin(), req->filters().end()}, &filters);
    if (!s.ok()) return s;
    std::lock_guard lock(core_.state.mu);
    const NamespaceState* ns = core_.state.Find(a.ns);
    // Unlike Status, which answers not found, a listing of a namespace without state is empty and
    // succeeds.
    if (ns == nullptr) return grpc::Status::OK;
    for (const auto& [ref, in] : ns->ingests) {
      // "ref" is the one field that ingest filters can see; other paths count as absent.
      auto get = [&](const std::vector<std::string>& p) -> std::optional<std::string> {
        if (p.size() == 1 && p[0] == "ref") return ref;
        return std::nullopt;
      };
      if (!filters.Match(get)) continue;
      FillStatus(ref, *in, resp->add_statuses());
    }
    return grpc::Status::OK;
  }

  grpc::Status Status(grpc::ServerContext* ctx, const content_v1::StatusRequest* req,
                      content_v1::StatusResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.content.v1.Content/Status", *req);
    if (!a.status.ok()) return a.status;
    std::lock_guard lock(core_.state.mu);
    const Ingest* in = FindIngest(core_.state.Find(a.ns), req->ref());
    if (in == nullptr) return IngestNotFound(req->ref());
    FillStatus(req->ref(), *in, resp->mutable_status());
    return grpc::Status::OK;
  }

  // Forgets an ingest that no stream holds and removes its directory. One that is being written is
  // refused as unavailable, because its session still writes to the file.
  grpc::Status Abort(grpc::ServerContext* ctx, const content_v1::AbortRequest* req,
                     Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.content.v1.Content/Abort", *req);
    if (!a.status.ok()) return a.status;
    std::string dir;
    grpc::Status s;
    {
      std::lock_guard lock(core_.state.mu);
      NamespaceState* ns = core_.state.Find(a.ns);
      const Ingest* in = FindIngest(ns, req->ref());
      if (in == nullptr) return IngestNotFound(req->ref());
      if (in->open) return Unavailable(fmt::format("ref {} locked by another writer", Quote(req->ref())));
      // Copied before the erase, which may drop the last reference to the ingest that `in` points
      // to. Since `in` was found, `ns` is not null here.
      dir = in->dir;
      ns->ingests.erase(req->ref());
      core_.state.ReleaseIngest(*ns, req->ref());
      s = core_.state.Save();
    }
    std::error_code ec;
    // Runs without the lock, as the ingest can no longer be found by its ref. A failed removal is
    // ignored and does not change the answer.
    fs::remove_all(dir, ec);
    return s;
  }

 private:
  // The ingest `ref` of `ns` (none: no such namespace), or null (mu held).
  static const Ingest* FindIngest(const NamespaceState* ns, const std::string& ref) {
    if (ns == nullptr) return nullptr;
    auto it = ns->ingests.find(ref);
    return it == ns->ingests.end() ? nullptr : it->second.get();
  }
  static grpc::Status IngestNotFound(const std::string& ref) {
    return NotFound(fmt::format("ingest ref {}", Quote(ref)));
  }
  static void FillStatus(const std::string& ref, const Ingest& in, content_v1::Status* st) {
    *st->mutable_started_at() = in.started_at;
    *st->mutable_updated_at() = FromNanos(in.updated_ns);
    st->set_ref(ref);
    st->set_offset(in.offset);
    st->set_total(in.total);
    st->set_expected(in.expected);
  }

  // What a stream under a lease wrote stays while the lease does.
  void HoldUnderLease(const std::string& ns, const std::string& lease, const char* type,
                      const std::string& id) {
    // Does nothing for a call without a lease. Otherwise it takes mu itself, so the caller must
    // not hold it; code that does, such as WriteSession::Open, calls the state's function
    // directly.
    if (lease.empty()) return;
    std::lock_guard lock(core_.state.mu);
    core_.state.HoldUnderLease(core_.state.Ensure(ns), lease, type, id);
  }

  // The pointer aims into the namespace's map: use it only under mu, and not after the record is
  // erased.
  static const BlobRecord* FindBlob(const NamespaceState& ns, const std::string& digest) {
    auto it = ns.blobs.find(digest);
    return it == ns.blobs.end() ? nullptr : &it->second;
  }

  Core& core_;
};

// One Write stream: it holds its ingest from the first message to its end.
// The ingest is a resource of the stream's lease (when it names one) from
// its opening to its commit or abort.
class WriteSession {
 public:
  WriteSession(Core& core, std::string ns, std::string lease)
      : core_(core), ns_(std::move(ns)), lease_(std::move(lease)) {}
  // Each way out of the stream ends here, so the claim on the ingest is dropped on errors and lost
  // connections too.
  ~WriteSession() { Release(); }

  grpc::Status Open(const content_v1::WriteContentRequest& first);
  grpc::Status Handle(content_v1::WriteContentRequest& req, content_v1::WriteContentResponse* resp);
  void SetCut(Faults::Cut cut) { cut_ = cut; }

 private:
  grpc::Status ExpectedExists(const std::string& expected);
  grpc::Status WriteData(content_v1::WriteContentRequest& req,
                         content_v1::WriteContentResponse* resp);
  grpc::Status Commit(const content_v1::WriteContentRequest& req,
                      content_v1::WriteContentResponse* resp);
  grpc::Status RebuildHash();
  // Waits for the bytes on their way to the file and the hash. After a
  // failed write the ingest is taken from its file again.
  grpc::Status Settle();
  void AbortIngest();  // mu held
  void Release();

  Core& core_;
  std::string ns_;
  std::string lease_;
  // Null until Open has claimed the ingest. It is shared with the namespace's map, so it stays
  // usable here after AbortIngest has taken it out of the map.
  std::shared_ptr<Ingest> ing_;
  int fd_ = -1;
  // Works on `fd_` and on the hash inside the ingest, so it must be settled before either is
  // closed, reset or let go.
  std::unique_ptr<IngestSink> sink_;
  bool committed_ = false;
  Faults::Cut cut_;
  // Counts from the start of this stream, not of the ingest: after resuming at offset 1000 it
  // still begins at 0.
  std::int64_t received_ = 0;  // data bytes taken by this stream
};

// Claims the ingest named by the first message, creating it if the ref is new. Lookup, test and
// claim happen under one lock, so two streams cannot both take the same ref.
grpc::Status WriteSession::Open(const content_v1::WriteContentRequest& first) {
  if (first.ref().empty()) return InvalidArgument("first message must have a reference");
  std::lock_guard lock(core_.state.mu);
  NamespaceState& ns = core_.state.Ensure(ns_);
  if (!first.expected().empty() && ns.blobs.count(first.expected()) > 0) {
    return AlreadyExists(fmt::format("content {}", first.expected()));
  }
  auto it = ns.ingests.find(first.ref());
  if (it != ns.ingests.end()) {
    // `ing_` is still null on this return, which keeps the destructor from clearing the flag that
    // belongs to the other stream.
    if (it->second->open) {
      return Unavailable(fmt::format("ref {} locked by another writer", Quote(first.ref())));
    }
    // A total of 0 means unknown on either side; only two known totals that differ are a conflict.
    if (first.total() > 0 && it->second->total > 0 && first.total() != it->second->total) {
      return FailedPrecondition(fmt::format("provided total differs from status: {} != {}",
                                            first.total(), it->second->total));
    }
    ing_ = it->second;
  } else {
    auto dir = core_.state.NewDir("ingest");
    if (!dir.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, dir.error().text());
    auto ing = std::make_shared<Ingest>();
    ing->ref = first.ref();
    ing->dir = *dir;
    ing->started_at = Now();
    ing->updated_ns = NowNanos();
    // A new file is empty, so its hash can start at once; an ingest without a hash has it rebuilt
    // from the file by RebuildHash.
    ing->hash.emplace();
    const int fd = ::open(ing->DataPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Internal("create", ing->DataPath());
    ::close(fd);
    ns.ingests[first.ref()] = ing;
    ing_ = ing;
  }
  if (first.total() > 0) ing_->total = first.total();
  if (!first.expected().empty()) ing_->expected = first.expected();
  // Opened without O_TRUNC, so the bytes of a resumed ingest stay.
  fd_ = ::open(ing_->DataPath().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) {
    grpc::Status s = Internal("open", ing_->DataPath());
    // Without this the destructor would treat the ingest as one this session had claimed.
    ing_.reset();
    return s;
  }
  ing_->open = true;
  core_.state.HoldUnderLease(ns, lease_, "ingests", first.ref());
  return core_.state.Save();
}

// Needed before the file is truncated, the digest read or the descriptor closed. It drops the sink
// either way, and the next WriteData makes a new one at the current offset.
grpc::Status WriteSession::Settle() {
  if (!sink_) return grpc::Status::OK;
  std::optional<std::string> err = sink_->Drain();
  sink_.reset();
  if (!err) return grpc::Status::OK;
  struct stat st {};
  // After a failed write the counted offset may be ahead of the file, so the file's real size
  // replaces it. The hash may cover other bytes than the file holds; dropping it makes RebuildHash
  // read them again.
  ing_->offset = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  ing_->hash.reset();
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      fmt::format("write {}: {}", ing_->DataPath(), *err));
}

void WriteSession::Release() {
  // The order matters: the sink is drained while the descriptor is open, and `open` is cleared
  // last, so no other stream can claim the ingest while bytes are still on their way. A write
  // error changes the ingest but has nobody left to be told to.
  if (ing_) (void)Settle();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!ing_) return;
  std::lock_guard lock(core_.state.mu);
  ing_->open = false;
  ing_.reset();
}

void WriteSession::AbortIngest() {
  if (NamespaceState* ns = core_.state.Find(ns_)) {
    auto it = ns->ingests.find(ing_->ref);
    // The ref may by now name another ingest, so the entry is removed only if it is the very one
    // this session holds.
    if (it != ns->ingests.end() && it->second == ing_) {
      ns->ingests.erase(it);
      core_.state.ReleaseIngest(*ns, ing_->ref);
    }
  }
  std::error_code ec;
  fs::remove_all(ing_->dir, ec);
  (void)core_.state.Save();
}

// A blob that came into being meanwhile ends the ingest, as the daemon does.
grpc::Status WriteSession::ExpectedExists(const std::string& expected) {
  std::lock_guard lock(core_.state.mu);
  NamespaceState& ns = core_.state.Ensure(ns_);
  if (expected.empty() || ns.blobs.count(expected) == 0) return grpc::Status::OK;
  // The session keeps its reference and descriptor, so Release can still drain the sink although
  // the directory is gone.
  AbortIngest();
  return AlreadyExists(fmt::format("content {}", expected));
}

// Makes sure the hash covers just what the file holds, and sets the offset to the number of bytes
// read. It costs nothing while the hash is in place.
grpc::Status WriteSession::RebuildHash() {
  if (ing_->hash) return grpc::Status::OK;
  // After a restart only the bytes are left; read them once.
  const int fd = ::open(ing_->DataPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Internal("open", ing_->DataPath());
  Sha256 h;
  std::string buf(kReadChunk, '\0');
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which could change errno.
      grpc::Status s = Internal("read", ing_->DataPath());
      ::close(fd);
      return s;
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<std::size_t>(n));
    total += n;
  }
  ::close(fd);
  ing_->hash.emplace(h);
  ing_->offset = total;
  return grpc::Status::OK;
}

// Answers one message of the stream. The hash is rebuilt first because that may correct the
// offset, which both the response and the actions below rely on.
grpc::Status WriteSession::Handle(content_v1::WriteContentRequest& req,
                                  content_v1::WriteContentResponse* resp) {
  if (committed_) return FailedPrecondition("ingest is committed already");
  grpc::Status s = RebuildHash();
  if (!s.ok()) return s;
  s = ExpectedExists(req.expected());
  if (!s.ok()) return s;
  {
    std::lock_guard lock(core_.state.mu);
    // An expected digest or total may arrive with a later message; empty or 0 leaves the earlier
    // value, and Commit checks against the last one given.
    if (!req.expected().empty()) ing_->expected = req.expected();
    if (req.total() > 0) ing_->total = req.total();
  }
  resp->set_action(req.action());
  resp->set_offset(ing_->offset);
  switch (req.action()) {
    case content_v1::STAT: {
      // The digest must cover all bytes accepted so far, some of which may still be with the sink.
      s = Settle();
      if (!s.ok()) return s;
      std::lock_guard lock(core_.state.mu);
      resp->set_total(ing_->total);
      *resp->mutable_started_at() = ing_->started_at;
      *resp->mutable_updated_at() = FromNanos(ing_->updated_ns);
      resp->set_digest(ing_->hash->Digest());
      return grpc::Status::OK;
    }
    case content_v1::WRITE:
      return WriteData(req, resp);
    case content_v1::COMMIT:
      return Commit(req, resp);
    default:
      return InvalidArgument(fmt::format("unknown write action {}", static_cast<int>(req.action())));
  }
}

// Takes bytes only at the current offset. With 4096 bytes held, a message at 4096 is appended, one
// at 100 is out of range, and one at 0 drops what is there and starts again.
grpc::Status WriteSession::WriteData(content_v1::WriteContentRequest& req,
                                     content_v1::WriteContentResponse* resp) {
  std::int64_t offset = ing_->offset;
  if (req.offset() > 0 && req.offset() != offset) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                        fmt::format("write @{} must occur at current offset {}: out of range",
                                    req.offset(), offset));
  }
  if (req.offset() == 0 && offset > 0) {
    // Writing from 0 again starts the ingest over.
    grpc::Status s = Settle();
    // The sink is gone at this point, so nothing can write to the file or update the hash while
    // both are emptied.
    if (!s.ok()) return s;
    if (::ftruncate(fd_, 0) != 0) return Internal("truncate", ing_->DataPath());
    ing_->hash->Reset();
    ing_->offset = offset = 0;
  }
  std::string data = std::move(*req.mutable_data());
  std::size_t n = data.size();
  bool cut = false;
  // A negative `after` means no cut. With `after` 10 and 6 bytes received, a message of 8 keeps
  // its first 4; they are stored, and then the stream fails with the chosen code.
  if (cut_.after >= 0 && received_ + static_cast<std::int64_t>(n) >= cut_.after) {
    n = static_cast<std::size_t>(cut_.after - received_);
    cut = true;
  }
  // Drops the last byte, so a message of 100 moves the offset by 99 and the response shows it. The
  // order of the tests keeps an empty or cut message from using up the fault.
  if (n > 0 && !cut && core_.faults.TakeShortWrite()) --n;
  data.resize(n);
  // One sink serves successive messages; it is made anew only after a Settle, and then starts at
  // the offset reached.
  if (!sink_) sink_ = std::make_unique<IngestSink>(fd_, &*ing_->hash, offset);
  sink_->Append(std::move(data));
  // The next message is received into a buffer that is done with, so that a
  // stream does not allocate (and fault in) a fresh buffer per message.
  *req.mutable_data() = sink_->Recycled();
  received_ += static_cast<std::int64_t>(n);
  ing_->offset = offset + static_cast<std::int64_t>(n);
  ing_->updated_ns = NowNanos();
  if (cut) {
    return grpc::Status(cut_.code,
                        fmt::format("write stream cut after {} bytes", received_));
  }
  resp->set_offset(ing_->offset);
  return grpc::Status::OK;
}

// Checks size, digest and labels before it changes any record, so a refused commit leaves the
// ingest in place. Only then does it take the lock and turn the file into a blob.
grpc::Status WriteSession::Commit(const content_v1::WriteContentRequest& req,
                                  content_v1::WriteContentResponse* resp) {
  std::int64_t total = 0;
  std::string expected;
  {
    std::lock_guard lock(core_.state.mu);
    total = ing_->total;
    expected = ing_->expected;
  }
  grpc::Status settled = Settle();
  if (!settled.ok()) return settled;
  // Read after Settle, so the size and the digest below speak of bytes that have reached the file.
  const std::int64_t size = ing_->offset;
  if (total > 0 && total != size) {
    return FailedPrecondition(
        fmt::format("unexpected commit size {}, expected {}", size, total));
  }
  const std::string digest = ing_->hash->Digest();
  if (!expected.empty() && expected != digest) {
    return FailedPrecondition(
        fmt::format("unexpected commit digest {}, expected {}", digest, expected));
  }
  grpc::Status s = ValidateLabels(req.labels());
  if (!s.ok()) return s;
  // Comes before the rename, so that a durable store does not put a blob under its final name
  // while its bytes may still be only in memory.
  if (core_.state.durable() && ::fsync(fd_) != 0) return Internal("fsync", ing_->DataPath());

  std::lock_guard lock(core_.state.mu);
  NamespaceState& ns = core_.state.Ensure(ns_);
  // The digest is looked up again because it is known only now: the stream may have named no
  // expected digest, or another stream may have committed the same bytes meanwhile.
  if (ns.blobs.count(digest) > 0) {
    AbortIngest();
    return AlreadyExists(fmt::format("content {}", digest));
  }
  const std::string target = core_.state.BlobPath(digest);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    // The first namespace to hold these bytes moves them in; later ones only
    // add their metadata.
    fs::create_directories(fs::path(target).parent_path());
    // A rename keeps the open descriptor valid and moves the data out of the ingest's directory,
    // so AbortIngest can remove that directory without touching the blob.
    if (::rename(ing_->DataPath().c_str(), target.c_str()) != 0) {
      return Internal("rename", ing_->DataPath());
    }
  }
  BlobRecord b;
  b.size = size;
  b.created_at = Now();
  b.updated_at = b.created_at;
  for (const auto& [k, v] : req.labels()) {
    if (!v.empty()) b.labels[k] = v;
  }
  // Stored before AbortIngest, so that its one save covers both the new blob and the end of the
  // ingest.
  ns.blobs[digest] = std::move(b);
  AbortIngest();  // the ingest is done with; this also saves
  committed_ = true;
  resp->set_offset(size);
  resp->set_digest(digest);
  // The record above is already right; only the response is altered, for instance reporting 11 for
  // a blob of 10 bytes, so that a client's own check can be exercised.
  switch (core_.faults.TakeCommitMisreport()) {
    case Faults::CommitMisreport::kSize: resp->set_offset(size + 1); break;
    case Faults::CommitMisreport::kDigest: resp->set_digest(transfer::Sha256Digest("not " + digest)); break;
    case Faults::CommitMisreport::kNone: break;
  }
  return grpc::Status::OK;
}

// Runs one stream: the first message opens the session and is then handled like the later ones,
// each getting one response. The first error ends the stream.
grpc::Status ContentService::Write(
    grpc::ServerContext* ctx,
    grpc::ServerReaderWriter<content_v1::WriteContentResponse, content_v1::WriteContentRequest>*
        stream) {
  content_v1::WriteContentRequest req;
  // The client closed the stream without sending anything, so there is no ref to open and no call
  // to record.
  if (!stream->Read(&req)) return grpc::Status::OK;
  // Bulk data is moved aside while the message is recorded.
  std::string data;
  data.swap(*req.mutable_data());
  auto a = core_.gate.Enter(ctx, kWrite, req, CallGate::NamespaceRule::kRequired, data.size());
  // The data goes back into the message before the session sees it; the gate was given only its
  // length.
  data.swap(*req.mutable_data());
  if (!a.status.ok()) return a.status;

  // The blob a stream under a lease means to write is the lease's before the
  // stream opens: then no collection can fall between its commit (or the
  // answer that it exists already) and the lease taking it.
  const std::string lease = RequestLease(*ctx);
  if (!req.expected().empty()) HoldUnderLease(a.ns, lease, "content", req.expected());
  WriteSession session(core_, a.ns, lease);
  grpc::Status s = session.Open(req);
  if (!s.ok()) return s;
  // Taken once the stream is open, so a refused opening does not use up an injected cut.
  session.SetCut(core_.faults.TakeCutWrite());
  // The first message was recorded by Enter, so the further ones are numbered from 1.
  for (int index = 1;; ++index) {
    content_v1::WriteContentResponse resp;
    s = session.Handle(req, &resp);
    if (!s.ok()) return s;
    // Covers a stream that named no expected digest in its first message, for which the hold
    // before the opening was skipped.
    if (req.action() == content_v1::COMMIT) HoldUnderLease(a.ns, lease, "content", resp.digest());
    if (!stream->Write(resp)) return grpc::Status::OK;
    // The end of the client's messages is a normal end, committed or not; without a commit the
    // ingest stays, with its offset, for a later stream.
    if (!stream->Read(&req)) return grpc::Status::OK;
    data.swap(*req.mutable_data());
    core_.gate.RecordStreamMessage(ctx, kWrite, req, a.stream_id, index, data.size());
    data.swap(*req.mutable_data());
  }
}

}  // namespace

// The service keeps a reference to `core`, which must outlive it.
std::unique_ptr<grpc::Service> MakeContentService(Core& core) {
  return std::make_unique<ContentService>(core);
}

}  // namespace ctrimg::testenv::internal
