/*
 * Turns what a reader collected from an image archive into a list of images, then settles their
 * final names. A single-use Interpreter indexes the blobs by digest, checks the layout version and
 * decodes manifest.json, then takes one of two routes. With index.json its entries are the images,
 * and manifest.json lends names by matching config digests that a walk over nested indexes
 * gathers. Without it a manifest is built for each manifest.json image, its config and layers
 * found through ResolvePath. NameImages works later, on the finished Layout: it applies the name
 * flag, checks each name and refuses one name for two roots.
 */
#include "archive/layout.h"

#include <deque>
#include <set>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "archive/internal/archive_paths.h"
#include "oci/digest.h"
#include "oci/json_depth.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "oci/image_name.h"
#include "oci/reference.h"

namespace ctrimg::transfer::archive {
namespace {

using json = nlohmann::json;

// Bounds the walk in ResolvePath: two links that point at each other would otherwise keep it going
// for ever.
constexpr int kMaxLinkHops = 40;
constexpr char kRefNameAnnotation[] = "org.opencontainers.image.ref.name";
constexpr char kImageNameAnnotation[] = "io.containerd.image.name";
constexpr char kDockerLayer[] = "application/vnd.docker.image.rootfs.diff.tar";

Result<json> ParseJson(std::string_view doc) {
  // Depth is checked on the raw text, so a document nested too deeply is refused before a value
  // tree is built from it.
  RETURN_IF_ERROR(CheckJsonDepth(doc));
  // Without exceptions a malformed document comes back as a discarded value, which the next line
  // turns into an ordinary error.
  json v = json::parse(doc.begin(), doc.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Errorf("invalid JSON document");
  return v;
}

// A tag as references write it, which is what tells "3.20" from a name.
bool IsBareTag(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Dots and dashes are accepted anywhere but first: "3.20" and "v1-rc" pass, "-rc" does not.
    // "/" and ":" never pass, so "alpine:3.20" is taken for a name, while a lone word such as
    // "alpine" counts as a tag.
    if (!word && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

// One image of manifest.json, as docker save writes it.
struct DockerItem {
  std::string config;
  std::vector<std::string> repo_tags;
  std::vector<std::string> layers;
};

Result<void> GetStrings(const json& item, const char* member, std::vector<std::string>& out) {
  auto it = item.find(member);
  // An absent or null member leaves `out` as it was. docker save writes null RepoTags for an
  // untagged image, so this must not be an error.
  if (it == item.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Errorf("{} is not an array", member);
  for (const json& s : *it) {
    if (!s.is_string()) return Errorf("{} holds a value that is not a string", member);
    out.push_back(s.get<std::string>());
  }
  return Ok();
}

Result<std::vector<DockerItem>> DecodeDockerManifest(std::string_view doc) {
  ASSIGN_OR_RETURN(json v, ParseJson(doc));
  if (!v.is_array()) return Errorf("not a JSON array of images");
  std::vector<DockerItem> items;
  for (size_t i = 0; i < v.size(); ++i) {
    const json& e = v[i];
    DockerItem item;
    Result<void> r = Ok();
    if (!e.is_object()) {
      r = Errorf("not an object");
    } else if (auto c = e.find("Config"); c == e.end() || !c->is_string()) {
      r = Errorf("Config is not a string");
    } else {
      item.config = c->get<std::string>();
      r = GetStrings(e, "RepoTags", item.repo_tags);
      if (r.ok()) r = GetStrings(e, "Layers", item.layers);
    }
    if (!r.ok()) return Wrapf(r.error(), "image {}", i);
    items.push_back(std::move(item));
  }
  return items;
}

// Any value but "gzip" and "zstd", the empty one included, gets the uncompressed type.
std::string LayerMediaType(std::string_view compression) {
  if (compression == "gzip") return kMediaTypeDockerLayerGzip;
  if (compression == "zstd") return kMediaTypeOCILayerZstd;
  return kDockerLayer;
}

// Returns no platform at all when the config states neither os nor architecture; one of the two is
// enough to give a platform with the other left empty.
std::optional<Platform> ConfigPlatform(const ImageConfig& ic, const json& v) {
  if (ic.os.empty() && ic.architecture.empty()) return std::nullopt;
  Platform p;
  p.os = ic.os;
  p.architecture = ic.architecture;
  // Variant and OS version are read from the raw JSON `v` and skipped quietly when absent or not
  // strings, so they cannot fail an import.
  if (auto it = v.find("variant"); it != v.end() && it->is_string()) p.variant = it->get<std::string>();
  if (auto it = v.find("os.version"); it != v.end() && it->is_string()) p.os_version = it->get<std::string>();
  return p;
}

// Good for one Run, which moves `out_` away. It keeps a reference to the Contents, and
// Config::bytes points into them, so they must outlive it.
class Interpreter {
 public:
  Interpreter(const Contents& c, std::string_view name) : c_(c), name_(name) {}

  Result<Layout> Run() {
    // Filled before anything else because BlobFile looks up paths here to word errors. When
    // several paths hold the same digest, emplace keeps the first one visited.
    for (const auto& [path, info] : c_.blobs) {
      if (info.digest) out_.blob_paths.emplace(*info.digest, path);
    }
    if (auto it = c_.documents.find("oci-layout"); it != c_.documents.end()) {
      if (auto r = CheckLayoutVersion(it->second); !r.ok()) return FileError("oci-layout", r.error());
    }
    std::vector<DockerItem> docker;
    const bool has_index = c_.documents.contains("index.json");
    if (auto it = c_.documents.find("manifest.json"); it != c_.documents.end()) {
      // Decoded even when index.json is present, since its tags may still name entries; a broken
      // manifest.json therefore fails the archive in both cases.
      auto items = DecodeDockerManifest(it->second);
      if (!items.ok()) return FileError("manifest.json", items.error());
      docker = std::move(*items);
    } else if (!has_index) {
      return Errorf("archive {}: neither index.json nor manifest.json found: not an image archive", name_);
    }
    RETURN_IF_ERROR(has_index ? FromIndex(docker) : FromDocker(docker));
    return std::move(out_);
  }

 private:
  Error FileError(std::string_view file, Error cause) const {
    return Wrapf(std::move(cause), "archive {}: {}", name_, file);
  }

  // Names a blob in errors by its path in the archive, or as "blob DIGEST" when no path is known.
  std::string BlobFile(const std::string& digest) const {
    auto it = out_.blob_paths.find(digest);
    return it != out_.blob_paths.end() ? it->second : "blob " + digest;
  }

  static Result<void> CheckLayoutVersion(std::string_view doc) {
    ASSIGN_OR_RETURN(json v, ParseJson(doc));
    auto it = v.is_object() ? v.find("imageLayoutVersion") : v.end();
    if (!v.is_object() || it == v.end() || !it->is_string()) return Errorf("no imageLayoutVersion");
    // Any 1.x version is accepted, "1.0.0" for example; "2.0.0" and a bare "1" are refused.
    if (!it->get<std::string>().starts_with("1.")) {
      return Errorf("unsupported image layout version {}", Quote(it->get<std::string>()));
    }
    return Ok();
  }

  // The configs that `d` leads to, walking the indexes and manifests the
  // archive holds as JSON blobs; `stack` holds the indexes above `d`.
  Result<void> Walk(const Descriptor& d, std::set<std::string>& stack, std::set<std::string>& configs) {
    // A manifest or index reached by several routes is decoded once; later visits merge the
    // remembered configs into the caller's set.
    if (auto done = walked_.find(d.digest); done != walked_.end()) {
      configs.insert(done->second.begin(), done->second.end());
      return Ok();
    }
    auto doc = c_.json_blobs.find(d.digest);
    // A blob not kept as JSON, or of another media type, adds no configs and is no error, so an
    // index may list platforms whose manifests the archive lacks.
    if (doc == c_.json_blobs.end() || (!IsManifestType(d.media_type) && !IsIndexType(d.media_type))) {
      return Ok();
    }
    auto children = DecodeChildren(d, doc->second);
    if (!children.ok()) return FileError(BlobFile(d.digest), children.error());
    // Collected apart from `configs`, which may already hold what siblings added; the entry in
    // `walked_` must list only what lies below `d`.
    std::set<std::string> found;
    if (IsManifestType(d.media_type)) {
      // For a manifest the first child is taken as the config, and the rest are not followed.
      if (!children->empty()) found.insert(children->front().digest);
    } else {
      // `stack` does not yet count `d`: with 16 indexes above it, a seventeenth fails, while a
      // manifest at that depth is still read.
      if (stack.size() >= kMaxIndexDepth) {
        return FileError(BlobFile(d.digest), Errorf("indexes nested deeper than {} levels", kMaxIndexDepth));
      }
      stack.insert(d.digest);
      for (const Descriptor& child : *children) {
        // Tested before descending, because `walked_` learns a digest only once its subtree is
        // done and so cannot stop a loop. An index that lists itself is caught too, as `d` is
        // already on the stack.
        if (stack.contains(child.digest)) {
          return FileError(BlobFile(d.digest), Errorf("index {} holds itself through its children", child.digest));
        }
        RETURN_IF_ERROR(Walk(child, stack, found));
      }
      // Taken off again so that a sibling branch may hold the same index without being mistaken
      // for a loop.
      stack.erase(d.digest);
    }
    configs.insert(found.begin(), found.end());
    walked_.emplace(d.digest, std::move(found));
    return Ok();
  }

  struct Config {
    std::string path;
    std::string digest;
    const std::string* bytes = nullptr;  // null when held only by the sink
    bool document = false;
  };

  Result<Config> FindConfig(const DockerItem& item) const {
    ASSIGN_OR_RETURN(std::string path, ResolvePath(c_, item.config));
    Config cfg;
    cfg.path = path;
    // A config kept as a document has no recorded digest, so it is computed from the bytes.
    // `document` then tells BuildManifest that the config has to be handed on in `generated`.
    if (auto d = c_.documents.find(path); d != c_.documents.end()) {
      cfg.digest = Sha256Digest(d->second);
      cfg.bytes = &d->second;
      cfg.document = true;
    } else if (auto b = c_.blobs.find(path); b != c_.blobs.end() && b->second.digest) {
      cfg.digest = *b->second.digest;
      // `bytes` stays null when the blob was not kept as JSON. Its digest is still enough for
      // FromIndex to match names, but BuildManifest refuses such a config.
      if (auto j = c_.json_blobs.find(cfg.digest); j != c_.json_blobs.end()) cfg.bytes = &j->second;
    } else {
      return Errorf("config {} is missing from the archive", Quote(path));
    }
    return cfg;
  }

  Result<void> FromIndex(const std::vector<DockerItem>& docker) {
    auto entries = DecodeIndex(c_.documents.at("index.json"));
    if (!entries.ok()) return FileError("index.json", entries.error());
    // Only names come from manifest.json here: an entry whose config the
    // archive lacks names nothing.
    std::vector<std::string> docker_configs;
    for (const DockerItem& item : docker) {
      auto cfg = FindConfig(item);
      // Runs parallel to `docker`, so a failed lookup still pushes a placeholder; skipping it
      // would give later images the wrong tags.
      docker_configs.push_back(cfg.ok() ? cfg->digest : "");
    }
    for (size_t i = 0; i < entries->size(); ++i) {
      Descriptor& d = (*entries)[i];
      if (auto v = ValidateDigest(d.digest); !v.ok()) {
        return FileError("index.json", Wrapf(v.error(), "manifest {} has digest {}", i, Quote(d.digest)));
      }
      if (d.size < 0) return FileError("index.json", Errorf("manifest {} has a negative size {}", i, d.size));
      // Must come before Walk, which goes by the media type and would find no configs below an
      // entry without one.
      if (d.media_type.empty()) d.media_type = MediaTypeOfBlob(d.digest);
      std::set<std::string> stack, configs;
      RETURN_IF_ERROR(Walk(d, stack, configs));

      ArchiveImage img;
      img.root = d;
      img.entry = fmt::format("index.json: manifest {}", i);
      // Taken as written, whereas names from the ref.name annotation and RepoTags go through
      // CompleteReference.
      if (auto it = d.annotations.find(kImageNameAnnotation); it != d.annotations.end()) img.name = it->second;
      if (auto it = d.annotations.find(kRefNameAnnotation); it != d.annotations.end()) {
        // A bare tag is kept even if the image has a name already; NameImages turns to it only
        // when the name is empty.
        if (IsBareTag(it->second)) {
          img.tag = it->second;
        } else if (img.name.empty()) {
          img.name = CompleteReference(it->second);
        }
      }
      bool named = false;
      // `img` itself is never changed in this loop, so its name stays empty and every matching
      // image contributes. An index over two platforms can match two manifest.json images and take
      // the tags of both.
      for (size_t k = 0; img.name.empty() && k < docker.size(); ++k) {
        if (docker_configs[k].empty() || !configs.contains(docker_configs[k])) continue;
        for (const std::string& tag : docker[k].repo_tags) {
          // Each tag gives a full copy with the same root: RepoTags "alpine:3.20" and
          // "alpine:latest" turn one index entry into two images.
          ArchiveImage tagged = img;
          tagged.name = CompleteReference(tag);
          tagged.entry = fmt::format("manifest.json: image {}", k);
          out_.images.push_back(std::move(tagged));
          named = true;
        }
      }
      // Also reached when the matching image has no tags, so the entry is kept without a name
      // rather than lost.
      if (!named) out_.images.push_back(std::move(img));
    }
    return Ok();
  }

  // The media type a blob's own document states, for an index entry that
  // left it out.
  std::string MediaTypeOfBlob(const std::string& digest) const {
    auto it = c_.json_blobs.find(digest);
    if (it == c_.json_blobs.end()) return "";
    auto v = ParseJson(it->second);
    if (!v.ok() || !v->is_object()) return "";
    auto mt = v->find("mediaType");
    return mt != v->end() && mt->is_string() ? mt->get<std::string>() : "";
  }

  Result<Descriptor> DockerLayer(const std::string& layer) const {
    // Links are followed first, because a layer's path may be a link to another image's identical
    // layer, and blobs are looked up by their real path.
    ASSIGN_OR_RETURN(std::string path, ResolvePath(c_, layer));
    auto b = c_.blobs.find(path);
    if (b == c_.blobs.end() || !b->second.digest) {
      return Errorf("layer {} is missing from the archive", Quote(path));
    }
    Descriptor d;
    d.media_type = LayerMediaType(b->second.compression);
    d.digest = *b->second.digest;
    d.size = b->second.size;
    return d;
  }

  Result<Descriptor> BuildManifest(const DockerItem& item) {
    ASSIGN_OR_RETURN(Config cfg, FindConfig(item));
    if (cfg.bytes == nullptr) return Errorf("config {} is not a JSON document", Quote(cfg.path));
    auto ic = DecodeImageConfig(*cfg.bytes);
    if (!ic.ok()) return Wrapf(ic.error(), "config {}", Quote(cfg.path));
    // The ordered type keeps keys as inserted, and dump() without indent adds no whitespace, so
    // the same config and layers give the same bytes and digest. Reordering these lines would
    // change the digest of every manifest built here.
    nlohmann::ordered_json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kMediaTypeDockerManifest;
    m["config"] = {{"mediaType", kMediaTypeDockerConfig}, {"size", cfg.bytes->size()}, {"digest", cfg.digest}};
    m["layers"] = nlohmann::ordered_json::array();
    for (const std::string& layer : item.layers) {
      ASSIGN_OR_RETURN(Descriptor l, DockerLayer(layer));
      m["layers"].push_back({{"mediaType", l.media_type}, {"size", l.size}, {"digest", l.digest}});
    }
    std::string bytes = m.dump();
    Descriptor root;
    root.media_type = kMediaTypeDockerManifest;
    root.digest = Sha256Digest(bytes);
    root.size = static_cast<int64_t>(bytes.size());
    root.platform = ConfigPlatform(*ic, json::parse(*cfg.bytes, nullptr, false));
    // A config that is already a blob is found through `blob_paths`, so only one kept as a
    // document is added. Images sharing a config repeat the key, and emplace then changes nothing.
    if (cfg.document) out_.generated.emplace(cfg.digest, *cfg.bytes);
    out_.generated.emplace(root.digest, bytes);
    // Moved last: the digest, the size and the copy in `generated` all need `bytes` intact.
    root.data = std::move(bytes);
    return root;
  }

  Result<void> FromDocker(const std::vector<DockerItem>& docker) {
    for (size_t i = 0; i < docker.size(); ++i) {
      auto root = BuildManifest(docker[i]);
      if (!root.ok()) return FileError("manifest.json", Wrapf(root.error(), "image {}", i));
      ArchiveImage img;
      img.root = std::move(*root);
      img.entry = fmt::format("manifest.json: image {}", i);
      // `img.name` is still empty here, which gives an untagged image its single nameless entry;
      // the loop below then does nothing.
      if (docker[i].repo_tags.empty()) out_.images.push_back(img);
      for (const std::string& tag : docker[i].repo_tags) {
        img.name = CompleteReference(tag);
        out_.images.push_back(img);
      }
    }
    return Ok();
  }

  const Contents& c_;
  std::string name_;
  Layout out_;
  std::map<std::string, std::set<std::string>> walked_;  // digest -> configs below it
};

Error NoName(const ArchiveImage& img) {
  if (!img.tag.empty()) {
    return Errorf("image {} has only the tag {} and no name: give --name REPOSITORY", img.root.digest, Quote(img.tag));
  }
  return Errorf("image {} has no name: give --name", img.root.digest);
}

// A name that holds no tag (a ":" in its last component) and no digest.
bool IsRepositoryOnly(std::string_view name) {
  // Only the last component is searched for ":", so the port in "localhost:5000/app" is no tag,
  // while "app:1.0" has one. "@" is searched for in the whole name.
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last.find(':') == std::string_view::npos && name.find('@') == std::string_view::npos;
}

}  // namespace

Result<Layout> InterpretLayout(const Contents& c, std::string_view name) {
  return Interpreter(c, name).Run();
}

Result<std::string> ResolvePath(const Contents& c, std::string_view path) {
  ASSIGN_OR_RETURN(std::string clean, internal::CleanEntryPath(path));
  std::deque<std::string> rest;
  for (std::string_view part : internal::SplitPath(clean)) rest.emplace_back(part);
  if (rest.empty()) return Errorf("empty path {}", Quote(path));
  std::string done;
  int hops = 0;
  // `done` is the link-free prefix and `rest` what is still to be walked. With a link "a" to "b",
  // the path "a/x" gives `rest` "b", "x" and an empty `done`, then "b", then "b/x". The result
  // need not exist; callers look it up themselves.
  while (!rest.empty()) {
    std::string next = done.empty() ? rest.front() : done + "/" + rest.front();
    rest.pop_front();
    auto link = c.links.find(next);
    if (link == c.links.end()) {
      done = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return Errorf("path {}: too many levels of links", Quote(path));
    // Link targets are kept from the archive's root, so the walk restarts there.
    std::vector<std::string_view> target = internal::SplitPath(link->second);
    // Pushed to the front in reverse, so the target's parts come out in order and ahead of what
    // followed the link.
    for (auto it = target.rbegin(); it != target.rend(); ++it) rest.emplace_front(*it);
    done.clear();
  }
  return done;
}

Result<std::vector<std::pair<std::string, Descriptor>>> NameImages(const Layout& l,
                                                                    std::string_view name_flag) {
  struct Named {
    std::string name;
    Descriptor root;
    std::string from;  // what gave the name, for errors
  };
  std::vector<Named> named;
  if (l.images.empty()) return Errorf("the archive holds no image");
  // The flag is checked as written, so that a bad one is told as the
  // flag's fault even where no image would take it.
  if (!name_flag.empty()) {
    if (auto n = ParseImageReference(CompleteReference(name_flag)); !n.ok()) return Wrapf(n.error(), "--name");
  }
  if (!name_flag.empty() && !IsRepositoryOnly(name_flag)) {
    std::set<std::string> roots;
    for (const ArchiveImage& img : l.images) roots.insert(img.root.digest);
    // Distinct roots are counted, not images: one image under two tags still accepts a full
    // --name, which then replaces both names.
    if (roots.size() != 1) {
      return Errorf("--name {} names one image, but the archive holds {}", Quote(name_flag), roots.size());
    }
    named.push_back({CompleteReference(name_flag), l.images.front().root, "--name"});
  } else {
    for (const ArchiveImage& img : l.images) {
      // An image's own name wins over a repository given by the flag. With the flag
      // "docker.io/library/app" and no name, the tag "3.20" gives "docker.io/library/app:3.20";
      // with neither name nor tag the image is an error.
      if (!img.name.empty()) {
        named.push_back({img.name, img.root, img.entry});
      } else if (!name_flag.empty() && !img.tag.empty()) {
        named.push_back({CompleteReference(std::string(name_flag) + ":" + img.tag), img.root, img.entry});
      } else {
        return NoName(img);
      }
    }
  }
  std::map<std::string, std::string> digests;  // name -> root digest
  std::vector<std::pair<std::string, Descriptor>> out;
  for (auto& [n, root, from] : named) {
    // The grammar of every other command, so that what is recorded here
    // can be removed, inspected and exported by name.
    if (auto checked = ParseImageReference(n); !checked.ok()) {
      return from.empty() ? checked.error() : Wrapf(checked.error(), "{}", from);
    }
    // emplace copies the name, so `n` remains usable in the error and is moved only when first
    // recorded. A repeat with the same root is dropped silently.
    auto [it, fresh] = digests.emplace(n, root.digest);
    if (!fresh && it->second != root.digest) {
      return Errorf("two images are named {}: {} and {}", Quote(n), it->second, root.digest);
    }
    if (fresh) out.emplace_back(std::move(n), std::move(root));
  }
  return out;
}

}  // namespace ctrimg::transfer::archive
