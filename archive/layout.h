// What an archive's documents mean: the images it holds, their names, and
// the documents an import needs that the archive does not hold as blobs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "archive/archive_reader.h"
#include "oci/descriptor.h"

namespace ctrimg::transfer::archive {

// Deepest nesting of indexes below index.json that is walked.
inline constexpr int kMaxIndexDepth = 16;

struct ArchiveImage {
  // A full reference ("docker.io/library/alpine:3.20"): the index entry's
  // io.containerd.image.name, else its org.opencontainers.image.ref.name
  // when that is more than a tag (completed as CompleteReference does), else
  // a docker RepoTags entry, completed; empty when none.
  std::string name;
  // Where in the archive `name` or `tag` was read, for errors:
  // "index.json: manifest 2" or "manifest.json: image 0".
  std::string entry;
  // A tag alone from org.opencontainers.image.ref.name ("3.20"); empty when
  // none.
  std::string tag;
  // The index entry (media type, digest, size, platform, annotations); for
  // a docker-save image without an OCI layout the built manifest, with
  // `data` holding its bytes and the platform of its config.
  Descriptor root;
};

struct Layout {
  std::vector<ArchiveImage> images;  // in archive order
  // digest -> bytes of documents the archive does not hold as blobs but the
  // images need: the built docker manifests, and docker-save configs kept
  // as documents.
  std::map<std::string, std::string> generated;
  // digest -> path inside the archive of each blob the sink received (links
  // followed), however the archive names it (blobs/sha256/HEX,
  // <id>/layer.tar, <HEX>.tar).
  std::map<std::string, std::string> blob_paths;
};

// Interprets what ReadArchive or ReadLayoutDirectory found; `name` names the
// archive in errors ("archive NAME: FILE: CAUSE"). With index.json, its
// entries are the images, and manifest.json's RepoTags (docker 25+) name
// the entries that have no full name, matched by the config their manifest
// leads to. Without it, each manifest.json entry gives a Docker schema 2
// manifest built from its config and layers: compact, deterministic JSON,
// with layer media types from the layers' compression (plain and gzip: the
// Docker rootfs types; zstd: the OCI zstd layer type, Docker having none).
// One image per RepoTags entry (one without a name when there are none).
// Fails on a document that does not decode (naming its file), on a config
// or layer that manifest.json names and the archive lacks, on a loop of
// nested indexes or nesting deeper than kMaxIndexDepth, and when the
// archive has neither index.json nor manifest.json.
Result<Layout> InterpretLayout(const Contents& c, std::string_view name);

// The path that `path` names once links are followed, through any folder
// or file component that is a link; fails on a loop of links.
Result<std::string> ResolvePath(const Contents& c, std::string_view path);

// The final names, as (name, root) pairs in archive order:
// - `name_flag` empty: each image's `name`;
// - `name_flag` a repository alone (no tag, no digest): that, besides, for
//   the images that have only a tag: REPO:TAG, completed;
// - `name_flag` with a tag or digest: the one image of the archive (more
//   than one is an error saying so) is named `name_flag`, completed.
// Fails when the layout holds no image, when an image is left without a
// name (the error says to give --name), when `name_flag` or a name is not
// an image reference as ParseImageReference reads one ("--name: CAUSE" or
// "ENTRY: CAUSE", ENTRY being the image's `entry`), and when two images of
// different roots get the same name. The same name for the same root is
// given once.
Result<std::vector<std::pair<std::string, Descriptor>>> NameImages(const Layout& l,
                                                                    std::string_view name_flag);

}  // namespace ctrimg::transfer::archive
