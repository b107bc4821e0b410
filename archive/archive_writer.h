// Writing image archives: a plain POSIX tar in one pass, and the small
// documents of the OCI layout and of docker save that go in it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "oci/descriptor.h"
#include "oci/source.h"

struct archive;

namespace ctrimg::transfer::archive {

// Entries get fixed metadata (mode 0644, folders 0755, mtime 0, uid and gid
// 0, no owner names), so that the same content always gives the same
// archive; each file's folders are written before it, once.
class ArchiveWriter {
 public:
  // A plain (uncompressed) POSIX tar written to `fd` in one pass; `name`
  // for errors. `fd` is not closed.
  static Result<std::unique_ptr<ArchiveWriter>> Open(int fd, std::string_view name);
  // Without Finish, what was written stays an archive with no end: the end
  // marks are never written by the destructor.
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // A file holding `bytes`. The path is relative, without "..", and not
  // written before (that fails with class kAlreadyExists, the archive
  // staying usable).
  Result<void> AddBytes(std::string_view path, std::string_view bytes);
  // A file of exactly `size` bytes read from `body` (fewer or more is an
  // error), in bounded pieces. Paths as for AddBytes.
  Result<void> AddStream(std::string_view path, int64_t size, ReadSeeker& body);
  // Writes the end of the archive; nothing valid without it. Any failure of
  // a write leaves the writer failed: later calls fail with it.
  Result<void> Finish();

 private:
  ArchiveWriter(int fd, std::string_view name) : fd_(fd), name_(name) {}
  static long WriteOut(struct ::archive* a, void* client, const void* buf, size_t n);
  Result<std::string> Begin(std::string_view path);
  Result<void> Header(const std::string& path, int64_t size, bool folder);
  Result<void> Data(const char* data, size_t n);
  Error Fail(const std::string& path, Error e);
  Error WriteError() const;

  int fd_;
  std::string name_;
  struct ::archive* a_ = nullptr;
  std::set<std::string> files_;
  std::set<std::string> folders_;
  std::optional<Error> failed_;
  bool finished_ = false;
  bool discard_ = false;  // set when the writer goes unfinished or a write failed
  int write_error_ = 0;   // the errno of the first failed write
};

// {"imageLayoutVersion":"1.0.0"}
std::string OciLayoutDocument();

// index.json: schemaVersion 2, the OCI index media type, one manifest entry
// per (full name, descriptor), annotated with
// "org.opencontainers.image.ref.name" and "io.containerd.image.name", both
// the full name (beside the descriptor's own annotations). Compact JSON.
std::string OciIndexDocument(const std::vector<std::pair<std::string, Descriptor>>& entries);

struct DockerEntry {
  std::string config_path;
  std::vector<std::string> repo_tags;  // none: written as null, as docker does
  std::vector<std::string> layer_paths;
};
// manifest.json of docker save: [{"Config":..,"RepoTags":..,"Layers":..}].
std::string DockerManifestDocument(const std::vector<DockerEntry>& entries);

// The blob path of both formats, "blobs/ALG/HEX", for a valid digest.
std::string BlobPath(std::string_view digest);

}  // namespace ctrimg::transfer::archive
