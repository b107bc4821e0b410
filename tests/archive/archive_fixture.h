// What the archive tests build archives from: the daemon tests' tars of a
// list of entries, plain or compressed, a small image in OCI form (as a
// layout directory, or an OCI archive from the writer), the reader fed
// through a pipe as standard input would feed it, and a sink that keeps
// what streamed past.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "tests/support/test_support.h"
#include "tests/testenv/daemon/layers.h"
#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "archive/layout.h"
#include "oci/digest.h"
#include "oci/media_types.h"

namespace ctrimg::transfer::archive::testing {

using ::ctrimg::testenv::Dir;
using ::ctrimg::testenv::File;
using ::ctrimg::testenv::Hardlink;
using ::ctrimg::testenv::Symlink;
using ::ctrimg::testenv::TarEntry;

enum class Filter { kNone, kGzip, kZstd };

// The tar of `entries` in their order, compressed with `filter`.
inline std::string MakeArchive(const std::vector<TarEntry>& entries, Filter filter = Filter::kNone) {
  std::string tar = ::ctrimg::testenv::MakeTar(entries);
  if (filter == Filter::kGzip) return ::ctrimg::testenv::Gzip(tar);
  if (filter == Filter::kZstd) return ::ctrimg::testenv::Zstd(tar);
  return tar;
}

using ::ctrimg::BytesStream;

// Keeps each streamed entry's bytes by path.
struct KeepingSink {
  std::map<std::string, std::string> bytes;
  std::vector<EntryInfo> seen;
  BlobSink sink() {
    return [this](const EntryInfo& info, ReadSeeker& body) -> Result<std::string> {
      ASSIGN_OR_RETURN(std::string all, ::ctrimg::testing::ReadStream(body, 1000));
      seen.push_back(info);
      bytes[info.path] = all;
      return Sha256Digest(all);
    };
  }
};

// ReadArchive over a pipe that a thread fills with `tar`, as from standard
// input.
inline Result<Contents> ReadThroughPipe(const std::string& tar, const BlobSink& sink,
                                        std::string_view name = "test.tar") {
  // A reader that stops early makes the feeder's next write fail, which
  // must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe(fds) != 0) return Errorf("pipe failed");
  std::jthread feeder([&tar, w = fds[1]] {
    size_t off = 0;
    while (off < tar.size()) {
      ssize_t n = ::write(w, tar.data() + off, tar.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(w);
  });
  auto r = ReadArchive(fds[0], name, sink);
  ::close(fds[0]);
  return r;
}

inline std::string Json(const nlohmann::ordered_json& v) { return v.dump(); }

inline nlohmann::ordered_json DescJson(std::string_view mt, const std::string& bytes) {
  return {{"mediaType", mt}, {"digest", Sha256Digest(bytes)}, {"size", bytes.size()}};
}

// A small image in OCI form: a config, two layers (one plain tar, one gzip
// stream) and the manifest that holds them.
struct OciImage {
  std::string config, plain_layer, gzip_layer, manifest;

  explicit OciImage(int seed = 1, std::string arch = "amd64") {
    plain_layer = ::ctrimg::testenv::MakeTar({File("etc/hello", "hello " + std::to_string(seed))});
    const std::string other = ::ctrimg::testenv::MakeTar({File("etc/other", ::ctrimg::testing::Pattern(3000, seed))});
    gzip_layer = ::ctrimg::testenv::Gzip(other);
    config = Json({{"architecture", arch},
                   {"os", "linux"},
                   {"rootfs", {{"type", "layers"}, {"diff_ids", {Sha256Digest(plain_layer), Sha256Digest(other)}}}}});
    manifest = Json({{"schemaVersion", 2},
                     {"mediaType", kMediaTypeOCIManifest},
                     {"config", DescJson(kMediaTypeOCIConfig, config)},
                     {"layers",
                      {DescJson(kMediaTypeOCILayer, plain_layer), DescJson(kMediaTypeOCILayerGzip, gzip_layer)}}});
  }
  std::string digest() const { return Sha256Digest(manifest); }
  std::vector<std::string> blobs() const { return {config, plain_layer, gzip_layer, manifest}; }
};

inline std::string BlobEntryPath(const std::string& bytes) {
  return "blobs/sha256/" + Sha256Digest(bytes).substr(7);
}

// index.json with one manifest entry per (descriptor JSON) given.
inline std::string IndexJson(const std::vector<nlohmann::ordered_json>& manifests) {
  return Json({{"schemaVersion", 2}, {"mediaType", kMediaTypeOCIIndex}, {"manifests", manifests}});
}

// The (name, root digest) pairs that NameImages gives.
inline Result<std::vector<std::pair<std::string, std::string>>> NamedDigests(const Layout& l,
                                                                             std::string_view flag) {
  ASSIGN_OR_RETURN(auto named, NameImages(l, flag));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [n, d] : named) out.emplace_back(n, d.digest);
  return out;
}

// Writes `bytes` to dir/rel, making the folders.
inline void Put(const std::filesystem::path& dir, const std::string& rel, const std::string& bytes) {
  std::filesystem::create_directories((dir / rel).parent_path());
  std::ofstream(dir / rel, std::ios::binary) << bytes;
}

// The layout of `img` in `dir`, index.json naming it by `tag` alone.
inline void PutLayout(const std::filesystem::path& dir, const OciImage& img, const std::string& tag = "1") {
  Put(dir, "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  for (const std::string& b : img.blobs()) Put(dir, BlobEntryPath(b), b);
  auto desc = DescJson(kMediaTypeOCIManifest, img.manifest);
  desc["annotations"] = {{"org.opencontainers.image.ref.name", tag}};
  Put(dir, "index.json", IndexJson({desc}));
}

// Writes `img` as an OCI archive named `name` into the file `path`.
inline Result<void> WriteOciArchive(const std::string& path, const OciImage& img, const std::string& name) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open failed");
  auto w = ArchiveWriter::Open(fd, path);
  Result<void> r = w.ok() ? Result<void>() : Result<void>(w.error());
  if (r.ok()) r = (*w)->AddBytes("oci-layout", OciLayoutDocument());
  for (const std::string& b : img.blobs()) {
    BytesStream body(b);
    if (r.ok()) r = (*w)->AddStream(BlobPath(Sha256Digest(b)), static_cast<int64_t>(b.size()), body);
  }
  Descriptor root;
  root.media_type = kMediaTypeOCIManifest;
  root.digest = img.digest();
  root.size = static_cast<int64_t>(img.manifest.size());
  if (r.ok()) r = (*w)->AddBytes("index.json", OciIndexDocument({{name, root}}));
  if (r.ok()) r = (*w)->Finish();
  ::close(fd);
  return r;
}

}  // namespace ctrimg::transfer::archive::testing
