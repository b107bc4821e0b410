// What the archive tests build archives from: a tar made with libarchive
// (plain or compressed) from a list of entries, a small image in OCI form,
// the reader fed through a pipe as standard input would feed it, and a sink
// that keeps what streamed past.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "tests/support/test_support.h"
#include "transfer/archive/archive_reader.h"
#include "transfer/oci/digest.h"
#include "transfer/oci/media_types.h"

namespace ctrimg::transfer::archive::testing {

struct TarEntry {
  enum Kind { kFile, kSymlink, kHardlink, kFolder } kind = kFile;
  std::string path;
  std::string data;  // a file's bytes, or a link's target
};

inline TarEntry File(std::string path, std::string data) { return {TarEntry::kFile, std::move(path), std::move(data)}; }
inline TarEntry Symlink(std::string path, std::string to) { return {TarEntry::kSymlink, std::move(path), std::move(to)}; }
inline TarEntry Hardlink(std::string path, std::string to) { return {TarEntry::kHardlink, std::move(path), std::move(to)}; }
inline TarEntry Folder(std::string path) { return {TarEntry::kFolder, std::move(path), ""}; }

enum class Filter { kNone, kGzip, kZstd };

// The tar of `entries` in their order, compressed with `filter`.
inline std::string MakeTar(const std::vector<TarEntry>& entries, Filter filter = Filter::kNone) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (filter == Filter::kGzip) archive_write_add_filter_gzip(a);
  if (filter == Filter::kZstd) archive_write_add_filter_zstd(a);
  // Zeros after a zstd frame are not zstd; tools that compress do not pad.
  if (filter != Filter::kNone) archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    archive_entry_set_perm(e, 0644);
    switch (t.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.data.c_str());
        break;
      case TarEntry::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.data.c_str());
        break;
      case TarEntry::kFolder: archive_entry_set_filetype(e, AE_IFDIR); break;
    }
    archive_write_header(a, e);
    if (t.kind == TarEntry::kFile) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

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
    plain_layer = MakeTar({File("etc/hello", "hello " + std::to_string(seed))});
    gzip_layer = MakeTar({File("etc/other", ::ctrimg::testing::Pattern(3000, seed))}, Filter::kGzip);
    config = Json({{"architecture", arch},
                   {"os", "linux"},
                   {"rootfs", {{"type", "layers"}, {"diff_ids", {Sha256Digest(plain_layer)}}}}});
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

}  // namespace ctrimg::transfer::archive::testing
