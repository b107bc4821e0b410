// Decoding the JSON documents of an image (index, manifest, config) and
// encoding a manifest again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "oci/descriptor.h"

namespace ctrimg::transfer {

// Largest manifest, index or config read as a document (4 x 1048 x 1048
// bytes), whether from a registry or from the content store.
inline constexpr int64_t kMaxManifestSize = 4 * 1048 * 1048;

// An OCI image manifest, every member kept so that it can be written again.
struct Manifest {
  int64_t schema_version = 0;
  std::string media_type;
  std::string artifact_type;
  Descriptor config;
  std::optional<std::vector<Descriptor>> layers;  // absent or null: nullopt
  std::optional<Descriptor> subject;
  std::map<std::string, std::string> annotations;
};

// The members of an image config the pull uses.
struct ImageConfig {
  std::string os;
  std::string architecture;
  std::vector<std::string> diff_ids;
};

// What a person inspecting an image wants of its config: the platform, when
// and how it was built, and how it runs. Members of the wrong JSON type are
// left empty rather than failing: the config is shown, not used.
struct ImageConfigDetails {
  std::string os, architecture, variant, created, user, working_dir;
  std::vector<std::string> entrypoint, cmd, env;
  std::map<std::string, std::string> labels;
  struct History {
    std::string created, created_by, comment;
    bool empty_layer = false;
  };
  std::vector<History> history;
};

// The children of a manifest (its config, then its layers) or of an index
// (its manifests), in document order, after checking that the document is
// of the kind `desc` announces. A document of the wrong kind, a schema 1
// document, or one that is not JSON fails with "children: invalid desc
// DIGEST: CAUSE"; members of the wrong JSON type fail with the decoder's
// message. The children's own digests and sizes are not checked here: a
// child that is never followed (another platform's manifest) may use a
// digest algorithm this client does not know. Documents nested deeper than
// kMaxJsonDepth fail like other invalid JSON.
Result<std::vector<Descriptor>> DecodeChildren(const Descriptor& desc, std::string_view doc);

// Checks a child that is about to be followed, `position` being its place
// in the parent's document: its digest is valid and supported and its size
// is not negative, since the digest ends up in ingest references and
// registry paths. Fails with "children: invalid desc PARENT: child N has
// digest "D": CAUSE" or "children: invalid desc PARENT: child N has a
// negative size S".
Result<void> CheckFollowedChild(const Descriptor& parent, const Descriptor& child, size_t position);

// Decodes an OCI image manifest; fails with the decoder's message.
Result<Manifest> DecodeManifest(std::string_view doc);

// The OCI index's manifest entries; fails with the decoder's message.
Result<std::vector<Descriptor>> DecodeIndex(std::string_view doc);

// Decodes an image config; fails with the decoder's message.
Result<ImageConfig> DecodeImageConfig(std::string_view doc);

// Decodes the shown members of an image config; fails only when the
// document is no JSON object.
Result<ImageConfigDetails> DecodeImageConfigDetails(std::string_view doc);

// The manifest as indented JSON: members in the manifest's order, empty
// optional members left out, three blanks of indentation per level, and
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c and so on, so that the
// same manifest always gives the same bytes.
std::string EncodeManifest(const Manifest& m);

// An OCI index (schemaVersion 2 and its media type) of `manifests`, as
// compact JSON with descriptors encoded and escaped as EncodeManifest's.
std::string EncodeIndex(const std::vector<Descriptor>& manifests);

}  // namespace ctrimg::transfer
