// Reading image archives: an OCI image layout, as a directory or as a tar
// of one, and the tars of `docker save` (legacy, skopeo-style and the
// docker 25+ form with an OCI layout beside), plain or compressed with gzip
// or zstd. The tar is read in one pass from a descriptor that may be a pipe:
// the small documents are kept in memory, every other file streams through
// a sink of the caller's. What the documents mean is layout.h's concern.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "oci/source.h"

namespace ctrimg::transfer::archive {

// Most bytes of documents (and small JSON blobs) that one archive may have
// kept in memory in all; past it the archive fails to read.
inline constexpr int64_t kMaxKeptBytes = int64_t{128} << 20;

struct EntryInfo {
  std::string path;  // cleaned, relative ("./" dropped)
  int64_t size = 0;
  // "sha256:HEX" when the path names it: blobs/sha256/HEX, or a top-level
  // <64 hex>.tar / <64 hex>.json as docker save writes them; none
  // otherwise. In Contents::blobs: the digest the sink gave.
  std::optional<std::string> digest;
  // What the entry's first bytes say it is compressed with: "gzip", "zstd",
  // or "" for anything else (a plain tar layer, a document).
  std::string compression;
};

// Receives each large or unknown regular file as it streams past. `body`
// reads exactly the entry's bytes: Read; Seek only forward from the current
// offset (done by reading past the bytes, for resuming); Close. The sink
// need not read to the end (a blob already held elsewhere). Gives the
// sha256 digest of the whole entry as it was stored ("sha256:HEX"), or an
// error that ends the pass.
using BlobSink = std::function<Result<std::string>(const EntryInfo&, ReadSeeker& body)>;

struct Contents {
  // path -> bytes of the small documents kept in memory: oci-layout,
  // index.json, manifest.json, repositories, every *.json file and the
  // legacy <id>/json and <id>/VERSION, each at most kMaxManifestSize.
  std::map<std::string, std::string> documents;
  // path -> what went to the sink, its digest filled from the sink's answer.
  std::map<std::string, EntryInfo> blobs;
  // path -> cleaned target path of a link (symbolic or hard) that stays
  // inside the archive; the target may be a file that comes later.
  std::map<std::string, std::string> links;
  // digest -> bytes of the blobs that are small JSON documents (manifests,
  // indexes, configs of an OCI layout), kept beside what the sink got so
  // that the layout can be walked without reading the archive again. The
  // digest is the reader's own hash of the bytes.
  std::map<std::string, std::string> json_blobs;
};

// One pass over the tar read from `fd` (plain, gzip or zstd, told from the
// bytes); `name` names the archive in errors, which read "archive NAME:
// CAUSE" or "archive NAME: entry PATH: CAUSE": a truncated or corrupt
// archive or compressed stream, an entry path that is absolute or holds
// "..", a link that is absolute or leads outside the archive, a document
// over kMaxManifestSize, more than kMaxKeptBytes kept in all, an entry
// whose content does not have the digest its name gives, the same path
// twice with different content, or the sink's error. `fd` is neither
// seeked nor closed. A stop request on `stop` ends a wait for input with an
// error of class kCancelled.
Result<Contents> ReadArchive(int fd, std::string_view name, const BlobSink& sink,
                             std::stop_token stop = {});

// Reads an OCI image layout directory without copying its blobs: documents
// gets oci-layout (when present), index.json and manifest.json (when
// present); blobs gets every blobs/ALG/HEX regular file with its size and
// the digest its name gives (not hashed); json_blobs gets the indexes and
// manifests that index.json leads to. Fails on a missing index.json, a
// document over kMaxManifestSize, a manifest or index whose bytes do not
// have their digest, and a blob path that leads outside `dir`.
Result<Contents> ReadLayoutDirectory(const std::string& dir);

// Opens blobs/ALG/HEX of the layout `dir` for reading. The digest is
// checked as ALG:HEX (ValidateDigest) before it forms a path; the path may
// not lead outside `dir` through a link, and must be a regular file. A
// missing blob fails with class kNotFound.
Result<std::unique_ptr<ReadSeeker>> OpenLayoutBlob(const std::string& dir, std::string_view digest);

}  // namespace ctrimg::transfer::archive
