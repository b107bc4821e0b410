/*
 * Walks an image through the daemon's content store, from its root through nested indexes to
 * manifests, configs and layers, and collects the descriptors met. One Walker serves one walk:
 * Visit recurses and fills the shared result, then Finish hands it over or reports the blobs found
 * missing. The set of digests already seen keeps each blob listed once. ReadWholeImage runs the
 * same walk with all blobs required and then picks what stands for the image.
 */
#include "transfer/stored_image.h"

#include <set>

#include <fmt/format.h>
#include "transfer/blob_handler.h"
#include "daemon/content_store.h"
#include "oci/media_types.h"

namespace ctrimg::transfer {

namespace {

bool IsDocument(const Descriptor& e) { return IsManifestType(e.media_type) || IsIndexType(e.media_type); }

std::string Named(const Descriptor& d) {
  if (!d.platform) return d.digest;
  return d.digest + " (" + FormatPlatform(*d.platform) + ")";
}

// Holds references to the connection, context and options, so it must not outlive the call that
// supplied them.
class Walker {
 public:
  Walker(const DaemonConnection& d, const RequestContext& rc, const StoredWalk& w)
      : d_(d), rc_(rc), w_(w), matcher_(w.platforms.Matcher()) {}

  Result<void> Visit(const Descriptor& desc, int depth, const Descriptor& root) {
    if (IsManifestType(desc.media_type)) return VisitManifest(desc);
    if (!IsIndexType(desc.media_type)) {
      return Wrapf(Error::OfClass(ErrorClass::kNotFound), "unexpected media type {} for {}",
                   desc.media_type, desc.digest);
    }
    // The root is at depth 0, so indexes are read at depths 0 to 7. Manifests are dispatched above
    // this check and may still sit at depth 8.
    if (depth >= kMaxIndexDepth) return Errorf("manifest {}: indexes nested too deep", root.digest);
    ASSIGN_OR_RETURN(std::string doc, ReadContent(d_, rc_, desc, kMaxDocumentSize));
    ASSIGN_OR_RETURN(std::vector<Descriptor> entries, DecodeIndex(doc));
    // Added before its entries are visited, which puts parents ahead of children in the list.
    Add(desc);
    std::vector<size_t> followed;
    if (w_.platforms.all) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (IsDocument(entries[i])) followed.push_back(i);
      }
    } else {
      auto best = matcher_.Preferred(entries, IsDocument);
      if (!best) return Wrapf(Error::OfClass(ErrorClass::kNotFound), "manifest {}", desc.digest);
      followed.push_back(*best);
    }
    for (size_t i : followed) {
      RETURN_IF_ERROR(CheckFollowedChild(desc, entries[i], i));
      // Only with all platforms is an absent entry tolerated here; a single preferred entry goes
      // straight to Visit. If both options are set, require_blobs wins and the entry is recorded
      // as missing.
      if ((w_.require_blobs || w_.stored_only) && w_.platforms.all) {
        auto info = ContentInfo(d_, rc_, entries[i].digest);
        if (!info.ok()) {
          if (!is(info.error(), ErrorClass::kNotFound)) return info.error();
          if (w_.require_blobs) missing_.push_back(Named(entries[i]));
          continue;
        }
      }
      RETURN_IF_ERROR(Visit(entries[i], depth + 1, root));
    }
    return Ok();
  }

  Result<StoredImage> Finish() {
    if (!missing_.empty()) {
      return Wrapf(Error::OfClass(ErrorClass::kNotFound), "content missing from the store: {}",
                   fmt::join(missing_, ", "));
    }
    // Moves the result out, so this may be called only once.
    return std::move(out_);
  }

 private:
  Result<void> VisitManifest(const Descriptor& desc) {
    // A manifest listed twice is recorded once, with the descriptor of the entry met first.
    if (seen_.contains(desc.digest)) return Ok();
    ASSIGN_OR_RETURN(std::string doc, ReadContent(d_, rc_, desc, kMaxDocumentSize));
    ASSIGN_OR_RETURN(transfer::Manifest m, DecodeManifest(doc));
    Add(desc);
    // The config takes position 0 and the layers follow from 1; these are the positions passed to
    // the child check.
    std::vector<Descriptor> parts = {m.config};
    if (m.layers) parts.insert(parts.end(), m.layers->begin(), m.layers->end());
    for (size_t i = 0; i < parts.size(); ++i) {
      RETURN_IF_ERROR(CheckFollowedChild(desc, parts[i], i));
      if (seen_.contains(parts[i].digest)) continue;
      if (w_.require_blobs) {
        auto info = ContentInfo(d_, rc_, parts[i].digest);
        if (!info.ok()) {
          if (!is(info.error(), ErrorClass::kNotFound)) return info.error();
          missing_.push_back(parts[i].digest);
          // Marking the absent blob as seen names it once even when several manifests share it.
          seen_.insert(parts[i].digest);
          continue;
        }
      }
      Add(parts[i]);
    }
    out_.manifests.push_back({desc, std::move(m)});
    return Ok();
  }

  void Add(const Descriptor& desc) {
    if (!seen_.insert(desc.digest).second) return;
    Descriptor plain = desc;
    // Content embedded in the descriptor is dropped, so the list carries only references to blobs.
    plain.data.reset();
    out_.blobs.push_back(std::move(plain));
  }

  const DaemonConnection& d_;
  const RequestContext& rc_;
  const StoredWalk& w_;
  const PlatformMatcher matcher_;
  std::set<std::string> seen_;
  std::vector<std::string> missing_;
  StoredImage out_;
};

}  // namespace

Result<StoredImage> ReadStoredImage(const DaemonConnection& d, const RequestContext& rc,
                                    const Descriptor& root, const StoredWalk& walk) {
  Walker w(d, rc, walk);
  RETURN_IF_ERROR(w.Visit(root, 0, root));
  return w.Finish();
}

Result<WholeImage> ReadWholeImage(const DaemonConnection& d, const RequestContext& rc, const Descriptor& target,
                                  const PlatformSelection& platforms) {
  ASSIGN_OR_RETURN(StoredImage stored,
                   ReadStoredImage(d, rc, target, {.platforms = platforms, .require_blobs = true}));
  if (platforms.all) return WholeImage{target, std::move(stored)};
  // Of one platform, the manifest is the image.
  Descriptor root = stored.manifests.front().descriptor;
  std::erase_if(stored.blobs, [](const Descriptor& b) { return IsIndexType(b.media_type); });
  return WholeImage{std::move(root), std::move(stored)};
}

}  // namespace ctrimg::transfer
