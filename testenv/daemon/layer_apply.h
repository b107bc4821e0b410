// Applying a layer blob to a directory: streamed from disk through the
// decompressor, hashed as uncompressed tar in the same pass, and extracted
// with every entry confined to the directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg::testenv::internal {

enum class Compression { kNone, kGzip, kZstd };

// The compression that a layer media type announces: "+gzip", ".tar.gzip"
// (docker's "diff.tar.gzip" too) give gzip, "+zstd" zstd, a type ending in
// ".tar" none. nullopt for any other type. Parameters (";...") are ignored.
std::optional<Compression> CompressionOf(std::string_view media_type);

struct AppliedLayer {
  std::string digest;  // "sha256:..." of the uncompressed tar stream, all of it
  std::int64_t size = 0;
};

// Extracts the layer in `blob_path` into `dir` (which must be spelled without
// symbolic links). Refused, with the invalid-argument class: absolute entry
// names, names with a ".." component, hard links that leave the directory,
// and any write through a symbolic link. Device nodes are skipped; owners are
// not restored (files belong to the daemon), setuid and setgid bits are
// dropped, and extended attributes are not applied. Whiteout files are kept
// as they are. A damaged or cut compressed stream fails with the
// invalid-argument class and the decompressor's reason ("gzip: ...",
// "zstd: ..."), even when extraction stopped earlier on what the damage
// decoded into. Memory stays bounded whatever the layer's size.
Result<AppliedLayer> ApplyLayer(const std::string& blob_path, Compression compression,
                                const std::string& dir);

}  // namespace ctrimg::testenv::internal
