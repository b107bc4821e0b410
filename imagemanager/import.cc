// Import: the images of an archive or an OCI layout directory into the
// store. An archive is read in one pass, so that it may come from a pipe:
// its blobs go into the store as they stream past, its small documents stay
// in memory, and once it has ended the same steps as a pull's store, unpack
// and record each image from what the store then holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/quote.h"
#include "imagemanager/containerd.h"

#include "daemon/client.h"
#include "daemon/image_records.h"
#include "imagemanager/image_transfer.h"
#include "daemon/lease.h"
#include "archive/archive_reader.h"
#include "archive/layout.h"
#include "transfer/buffer_pool.h"
#include "transfer/content_writer.h"
#include "oci/media_types.h"
#include "daemon/snapshotter.h"

namespace ctrimg {
namespace {

namespace archive = transfer::archive;
using transfer::Descriptor;
using ctrimg::BytesStream;
using ctrimg::FailedStream;
using ctrimg::ReadSeeker;

// Another's stream, not owned: the archive reader's entry, handed to the
// content writer that wants to own what it reads.
class BorrowedStream final : public ReadSeeker {
 public:
  explicit BorrowedStream(ReadSeeker& s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
  Result<int64_t> Seek(int64_t offset, ctrimg::Whence whence) override { return s_.Seek(offset, whence); }
  Result<void> Close() override { return Ok(); }

 private:
  ReadSeeker& s_;
};

// The source of the steps once the archive is read: documents built or kept
// in memory, blobs of a layout directory, or blobs the pass stored. A blob
// the store holds is never opened: the content writer finds it present, so
// a descriptor's size is checked against what the archive holds instead.
class ArchiveSource final : public transfer::BlobSource {
 public:
  ArchiveSource(std::string name, std::string dir, const archive::Contents& contents,
                const archive::Layout& layout)
      : name_(std::move(name)), dir_(std::move(dir)), layout_(layout) {
    for (const auto& [path, info] : contents.blobs) {
      if (info.digest) sizes_[*info.digest] = info.size;
    }
    for (const auto& [digest, bytes] : layout.generated) sizes_[digest] = static_cast<int64_t>(bytes.size());
  }

  Result<void> Check(const Descriptor& desc) override {
    auto it = sizes_.find(desc.digest);
    if (it == sizes_.end() || it->second == desc.size) return Ok();
    return Errorf("{}: blob {} has {} bytes, not the {} its descriptor gives", name_, desc.digest, it->second,
                  desc.size);
  }

  std::unique_ptr<ReadSeeker> Open(const Descriptor& desc, std::stop_token) override {
    if (auto it = layout_.generated.find(desc.digest); it != layout_.generated.end()) {
      return std::make_unique<BytesStream>(it->second);
    }
    if (!dir_.empty()) {
      auto opened = archive::OpenLayoutBlob(dir_, desc.digest);
      if (opened.ok()) return std::move(*opened);
      return std::make_unique<FailedStream>(opened.error());
    }
    return std::make_unique<FailedStream>(Errorf("{}: blob {} is missing from the archive", name_, desc.digest));
  }

 private:
  std::string name_;
  std::string dir_;
  const archive::Layout& layout_;
  std::map<std::string, int64_t> sizes_;  // digest -> bytes the archive holds
};

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pass over an archive: every file that is no small document goes into
// the store under the import's lease.
Result<archive::Contents> ReadIntoStore(const DaemonConnection& d, const RequestContext& rc, int fd,
                                        const std::string& name, transfer::TransferObserver* observer) {
  transfer::BufferPool& pool = transfer::BufferPool::Shared();
  auto sink = [&](const archive::EntryInfo& e, ReadSeeker& body) -> Result<std::string> {
    if (!e.digest) {
      auto written = transfer::WriteUnnamedContent(d, rc, e.size, body, pool);
      if (!written.ok()) return Wrapf(written.error(), "{}: entry {}", name, Quote(e.path));
      return written;
    }
    if (e.size == 0) return *e.digest;
    Descriptor desc;
    // What the entry is becomes known only once the archive's documents
    // are read; it is stored under a layer's ingest name, which is what
    // most of an archive's bytes are.
    desc.media_type = e.compression == "gzip"   ? transfer::kMediaTypeOCILayerGzip
                      : e.compression == "zstd" ? transfer::kMediaTypeOCILayerZstd
                                                : transfer::kMediaTypeOCILayer;
    desc.digest = *e.digest;
    desc.size = e.size;
    transfer::WriteSource src;
    src.open = [&body] { return std::make_unique<BorrowedStream>(body); };
    transfer::WriteOptions wo;
    wo.observer = observer;
    wo.abort_on_failure = true;
    if (auto w = transfer::WriteContent(d, rc, desc, src, pool, wo); !w.ok()) {
      return Wrapf(w.error(), "{}: entry {}", name, Quote(e.path));
    }
    return *e.digest;
  };
  return archive::ReadArchive(fd, name, sink, rc.stop);
}

// Where an import reads from: a layout directory, or an archive on a
// descriptor.
struct ImportInput {
  std::string name;  // for errors
  std::string dir;   // a layout directory, or empty
  int fd = -1;       // the archive otherwise
};

Result<std::vector<ImportedImage>> ImportUnderLease(const Client& daemon, const RequestContext& rc,
                                                    const ImportInput& in, const ImportOptions& opts) {
  const std::string& name = in.name;
  const std::string& dir = in.dir;
  archive::Contents contents;
  if (!dir.empty()) {
    ASSIGN_OR_RETURN(contents, archive::ReadLayoutDirectory(dir));
  } else {
    ASSIGN_OR_RETURN(contents, ReadIntoStore(daemon, rc, in.fd, name, opts.observer));
  }
  ASSIGN_OR_RETURN(archive::Layout layout, archive::InterpretLayout(contents, name));
  ASSIGN_OR_RETURN(auto named, archive::NameImages(layout, opts.name));

  StoreSteps steps;
  steps.platforms = opts.platforms;
  steps.snapshotter = opts.snapshotter;
  steps.observer = opts.observer;
  steps.abort_failed_writes = true;
  if (opts.snapshotter.unpack) {
    ASSIGN_OR_RETURN(steps.resolved_snapshotter, ResolveSnapshotterOption(daemon, rc, opts.snapshotter));
  }

  ArchiveSource source(name, dir, contents, layout);
  // The records are written once every image is stored, so that a fault in
  // a later one leaves no record of an earlier one.
  std::vector<std::pair<std::string, Descriptor>> targets;
  std::map<std::string, Descriptor> stored;
  for (const auto& [image_name, root] : named) {
    Descriptor target;
    if (auto it = stored.find(root.digest); it != stored.end()) {
      target = it->second;
    } else {
      if (opts.observer != nullptr) opts.observer->Resolved(root);
      Descriptor walked = root;
      if (auto g = layout.generated.find(root.digest); g != layout.generated.end()) walked.data = g->second;
      auto r = StoreImage(daemon, rc, source, walked, steps, [&](const Descriptor& t) -> Result<void> {
        target = t;
        return Ok();
      });
      if (!r.ok()) return Wrapf(r.error(), "image {}", image_name);
      stored[root.digest] = target;
    }
    targets.emplace_back(image_name, target);
  }
  std::vector<ImportedImage> out;
  for (const auto& [image_name, target] : targets) {
    RETURN_IF_ERROR(WriteImageRecord(daemon, rc, image_name, target));
    out.push_back({image_name, target.digest});
  }
  return out;
}

}  // namespace

namespace {

Result<std::vector<ImportedImage>> RunImport(const Client& client, const RequestContext& ctx,
                                             const ImportInput& in, const ImportOptions& opts) {
  std::vector<ImportedImage> out;
  Result<void> r = UnderTemporaryLease(client, ctx, [&](const RequestContext& rc) -> Result<void> {
    ASSIGN_OR_RETURN(out, ImportUnderLease(client, rc, in, opts));
    return Ok();
  });
  if (!r.ok()) r = Wrapf(r.error(), "failed to import {}", in.name);
  if (opts.observer != nullptr) {
    opts.observer->End(r.ok() ? "" : r.error().text(), out.empty() ? "" : out.back().Digest);
  }
  if (!r.ok()) return r.error();
  return out;
}

}  // namespace

Result<std::vector<ImportedImage>> Containerd::Import(int fd, std::string_view name, const ImportOptions& opts) {
  return RunImport(*client, ctx, {std::string(name), "", fd}, opts);
}

Result<std::vector<ImportedImage>> Containerd::Import(std::string_view path, const ImportOptions& opts) {
  if (path == "-") return Import(STDIN_FILENO, "standard input", opts);
  const std::string p(path);
  if (IsDirectory(p)) return RunImport(*client, ctx, {p, p, -1}, opts);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = Errorf("failed to import {}: open: {}", p, std::strerror(errno));
    if (opts.observer != nullptr) opts.observer->End(e.text(), "");
    return e;
  }
  auto r = RunImport(*client, ctx, {p, "", fd}, opts);
  ::close(fd);
  return r;
}

}  // namespace ctrimg
