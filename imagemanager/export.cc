// Export: stored images into an archive, streamed from the content store in
// one pass, so that memory stays flat whatever the images weigh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/quote.h"
#include "imagemanager/containerd.h"

#include "daemon/client.h"
#include "daemon/image_records.h"
#include "archive/archive_writer.h"
#include "daemon/content_reader.h"
#include "daemon/labels.h"
#include "transfer/stored_image.h"
#include "oci/media_types.h"

namespace ctrimg {
namespace {

namespace archive = transfer::archive;
using transfer::Descriptor;

struct ExportedImage {
  std::string name;
  Descriptor entry;  // what the archive's index names
  transfer::StoredImage stored;
};

// Gives the digest of the last image's entry, which the observer's End
// names.
Result<std::string> WriteImages(const DaemonConnection& d, const RequestContext& rc,
                                const std::vector<std::string>& refs, int fd, std::string_view name,
                                const ExportOptions& opts) {
  if (opts.platforms.all && opts.format == ArchiveFormat::kDocker) {
    return Errorf("a docker archive holds one platform of each image: --all-platforms needs the OCI format");
  }
  std::vector<ExportedImage> images;
  for (const auto& ref : refs) {
    ASSIGN_OR_RETURN(images_v1::Image img, GetImageRecord(d, rc, ref));
    auto image = transfer::ReadWholeImage(d, rc, TargetOf(img), opts.platforms);
    if (!image.ok()) return Wrapf(image.error(), "image {}", ref);
    ExportedImage e{ref, std::move(image->root), std::move(image->stored)};
    if (!opts.platforms.all) {
      // What the index said of its entry stays with the index.
      e.entry.annotations.clear();
      e.entry.data.reset();
    }
    if (opts.observer != nullptr) opts.observer->Resolved(e.entry);
    images.push_back(std::move(e));
  }

  ASSIGN_OR_RETURN(std::unique_ptr<archive::ArchiveWriter> w, archive::ArchiveWriter::Open(fd, name));
  // A docker archive carries the OCI layout too, as docker itself writes
  // it since version 25: tools that read manifest.json alone rebuild a
  // manifest, while those that read the layout keep the images' digests.
  RETURN_IF_ERROR(w->AddBytes("oci-layout", archive::OciLayoutDocument()));
  std::set<std::string> written;
  for (const auto& image : images) {
    for (const Descriptor& b : image.stored.blobs) {
      if (!written.insert(b.digest).second) continue;
      transfer::Report(opts.observer, b, transfer::BlobState::kExporting);
      ASSIGN_OR_RETURN(std::unique_ptr<transfer::ContentReader> body, transfer::OpenContent(d, rc, b.digest));
      if (auto a = w->AddStream(archive::BlobPath(b.digest), body->size(), *body); !a.ok()) {
        return Wrapf(a.error(), "image {}", image.name);
      }
      transfer::Report(opts.observer, b, transfer::BlobState::kExported, b.size);
    }
  }
  std::vector<std::pair<std::string, Descriptor>> index;
  for (const auto& image : images) index.emplace_back(image.name, image.entry);
  RETURN_IF_ERROR(w->AddBytes("index.json", archive::OciIndexDocument(index)));
  if (opts.format == ArchiveFormat::kDocker) {
    std::vector<archive::DockerEntry> entries;
    for (const auto& image : images) {
      const transfer::Manifest& m = image.stored.manifests.front().manifest;
      archive::DockerEntry e;
      e.config_path = archive::BlobPath(m.config.digest);
      // A name that is a digest alone is no tag: docker names it nothing.
      if (image.name.find('@') == std::string::npos) e.repo_tags.push_back(image.name);
      if (m.layers) {
        for (const auto& l : *m.layers) e.layer_paths.push_back(archive::BlobPath(l.digest));
      }
      entries.push_back(std::move(e));
    }
    RETURN_IF_ERROR(w->AddBytes("manifest.json", archive::DockerManifestDocument(entries)));
  }
  RETURN_IF_ERROR(w->Finish());
  return images.empty() ? std::string() : images.back().entry.digest;
}

Result<std::string> ExportToFd(const DaemonConnection& d, const RequestContext& rc,
                               const std::vector<std::string>& refs, int fd, std::string_view name,
                               const ExportOptions& opts) {
  auto r = WriteImages(d, rc, refs, fd, name, opts);
  if (!r.ok()) return Wrapf(r.error(), "failed to export to {}", name);
  return r;
}

// The observer's last event, once the archive is complete in its place.
Result<void> Ended(const ExportOptions& opts, const Result<std::string>& r) {
  if (opts.observer != nullptr) opts.observer->End(r.ok() ? "" : r.error().text(), r.ok() ? *r : "");
  if (!r.ok()) return r.error();
  return Ok();
}

// Where the archive for `path` goes: replaced whole at `file` through a
// temporary file beside it, or written into what `path` opens.
struct ExportTarget {
  bool replace = false;
  std::string file{};  // with replace: the path that is renamed over
  int fd = -1;         // >= 0: a descriptor of this process that the path names
};

// The descriptor that `link`, a link in this process's own /proc fd folder
// (/dev/stdout, /dev/fd/N), stands for; -1 for any other link. Opening such
// a link anew would start a file of its own at offset 0 and truncate it,
// losing what a shell's ">>" keeps.
int OwnDescriptorOf(const std::filesystem::path& link) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::canonical(link.parent_path(), ec);
  if (ec || folder != std::filesystem::path("/proc") / std::to_string(::getpid()) / "fd") return -1;
  const std::string n = link.filename().string();
  int fd = 0;
  auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), fd);
  return err == std::errc() && end == n.data() + n.size() ? fd : -1;
}

// A file, or nothing yet, is replaced: a reader never sees half an archive
// under its name. A link to one replaces what the link names and keeps the
// link, as an editor saving through it would. Anything else (a device, a
// FIFO, a terminal, standard output by one of its names) is no file to
// replace, and taking its name would, as root, swap a regular file in for
// the system's /dev/null; it is opened and written into, as "-" is.
Result<ExportTarget> ExportTargetOf(const std::string& path) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Errorf("stat: {}", std::strerror(errno));
  if (exists && S_ISDIR(st.st_mode)) return Errorf("is a directory");
  // The last component's links, followed by name, lead to the path to
  // replace; the folders above it may be links, which the rename goes
  // through. One of this process's descriptors is written to as it is,
  // whatever it is open on (a socket cannot be opened anew at all).
  std::filesystem::path p = path;
  for (int hops = 0;; ++hops) {
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
    if (hops == 40) return Errorf("{}: too many levels of symbolic links", Quote(path));
    if (const int fd = OwnDescriptorOf(p); fd >= 0) return ExportTarget{.fd = fd};
    std::error_code ec;
    const std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) return Errorf("readlink {}: {}", Quote(p.string()), ec.message());
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  if (exists && !S_ISREG(st.st_mode)) return ExportTarget{};
  struct stat at {};
  const bool found = ::stat(p.c_str(), &at) == 0;
  // A name that leads elsewhere than the path does is a link of /proc
  // (/dev/stdout on a file, say): it names an open file, not a path, so it
  // is written into.
  if (found != exists || (found && (at.st_dev != st.st_dev || at.st_ino != st.st_ino))) return ExportTarget{};
  return ExportTarget{true, p.string()};
}

Result<std::string> ExportToPath(const DaemonConnection& d, const RequestContext& rc,
                                 const std::vector<std::string>& imageRefs, const std::string& dest,
                                 const ExportOptions& opts) {
  auto target = ExportTargetOf(dest);
  if (!target.ok()) return Wrapf(target.error(), "failed to export to {}", dest);
  if (target->fd >= 0) return ExportToFd(d, rc, imageRefs, target->fd, dest, opts);
  if (!target->replace) {
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_TRUNC);
    if (fd < 0) return Errorf("failed to export to {}: open: {}", dest, std::strerror(errno));
    Result<std::string> r = ExportToFd(d, rc, imageRefs, fd, dest, opts);
    if (::close(fd) != 0 && r.ok()) r = Errorf("failed to export to {}: close: {}", dest, std::strerror(errno));
    return r;
  }
  // Written beside the file replaced, so that the rename stays on one file
  // system and a reader never sees half an archive under the final name.
  const std::filesystem::path p(target->file);
  std::string tmpl = (p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path()) /
                     ("." + p.filename().string() + ".XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("failed to export to {}: create {}: {}", dest, tmpl, std::strerror(errno));
  // mkstemp's 0600 is for the name's safety; the archive gets what a new
  // file gets.
  mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  Result<std::string> r = ExportToFd(d, rc, imageRefs, fd, dest, opts);
  if (r.ok() && ::fsync(fd) != 0) r = Errorf("failed to export to {}: fsync: {}", dest, std::strerror(errno));
  if (::close(fd) != 0 && r.ok()) r = Errorf("failed to export to {}: close: {}", dest, std::strerror(errno));
  if (r.ok() && ::rename(tmpl.c_str(), target->file.c_str()) != 0) {
    r = Errorf("failed to export to {}: rename: {}", dest, std::strerror(errno));
  }
  if (!r.ok()) ::unlink(tmpl.c_str());
  return r;
}

}  // namespace

Result<void> Containerd::Export(const std::vector<std::string>& imageRefs, int fd, std::string_view name,
                                const ExportOptions& opts) {
  return Ended(opts, ExportToFd(*client, ctx, imageRefs, fd, name, opts));
}

Result<void> Containerd::Export(const std::vector<std::string>& imageRefs, std::string_view path,
                                const ExportOptions& opts) {
  if (path == "-") return Export(imageRefs, STDOUT_FILENO, "standard output", opts);
  return Ended(opts, ExportToPath(*client, ctx, imageRefs, std::string(path), opts));
}

}  // namespace ctrimg
