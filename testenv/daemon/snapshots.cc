/*
 * Turns snapshot records back into files: it finds the active snapshot that a set of mounts
 * describes, lists the directories of a parent chain, and merges such a list into one tree.
 * ChainOf gives the directories base first, and FlattenLayers takes them in that order. The record
 * lookups read namespace state and need its lock, while flattening works on paths alone. A flatten
 * that fails midway leaves the destination partly filled.
 */
#include "testenv/daemon/snapshots.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/quote.h"

namespace ctrimg::testenv::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kOpaque = ".wh..wh..opq";

// Whether dest/rel and each directory on the way are real directories, so
// that nothing done below it can leave `dest` through a symbolic link.
bool RealDirectory(const fs::path& dest, const fs::path& rel) {
  fs::path p = dest;
  std::error_code ec;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    p /= part;
    if (!fs::is_directory(fs::symlink_status(p, ec))) return false;
  }
  // The only check left when rel is empty or ".", as for an entry at the top of a layer.
  return fs::is_directory(fs::symlink_status(dest, ec));
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Result<void> ApplyWhiteouts(const fs::path& layer, const fs::path& dest) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(layer, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kWhiteoutPrefix, 0) != 0) continue;
    const fs::path rel = it->path().parent_path().lexically_relative(layer);
    if (!RealDirectory(dest, rel)) continue;  // nothing below to hide
    const fs::path at = dest / rel;
    if (name == kOpaque) {
      // CopyLayer has not yet run for this layer, so what is emptied out here came from lower
      // layers.
      for (const auto& e : fs::directory_iterator(at, ec)) fs::remove_all(e.path(), ec);
    } else {
      const std::string hidden = name.substr(kWhiteoutPrefix.size());
      // An empty name would resolve to the directory itself and ".." to its parent, so a removal
      // would take far more than one entry.
      if (hidden.empty() || hidden == "." || hidden == "..") continue;  // names nothing
      fs::remove_all(at / hidden, ec);
    }
    if (ec) return Errorf("whiteout {}: {}", (rel / name).string(), ec.message());
  }
  if (ec) return Errorf("walk {}: {}", layer.string(), ec.message());
  return Ok();
}

Result<void> CopyLayer(const fs::path& layer, const fs::path& dest) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(layer, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kWhiteoutPrefix, 0) == 0) continue;
    const fs::path rel = it->path().lexically_relative(layer);
    if (!RealDirectory(dest, rel.parent_path())) {
      return Errorf("flatten {}: its directory is not a directory", rel.string());
    }
    const fs::path to = dest / rel;
    const fs::file_status st = it->symlink_status(ec);
    const fs::file_status have = fs::symlink_status(to, ec);
    // A destination that does not exist yet may leave an error here, though that is the usual
    // case.
    ec.clear();
    if (fs::is_directory(st)) {
      // A directory already in place keeps its contents and takes this layer's mode; anything else
      // there is removed first.
      if (Exists(to) && !fs::is_directory(have)) fs::remove_all(to, ec);
      if (!ec && !fs::is_directory(have)) fs::create_directory(to, ec);
      if (!ec) fs::permissions(to, st.permissions(), ec);
    } else if (fs::is_symlink(st)) {
      if (Exists(to)) fs::remove_all(to, ec);
      const fs::path target = fs::read_symlink(it->path(), ec);
      if (!ec) fs::create_symlink(target, to, ec);
    } else if (fs::is_regular_file(st)) {
      // copy_file would write through a symbolic link at the destination, so anything but a
      // regular file goes first. Devices, sockets and pipes match no branch and are left out.
      if (Exists(to) && !fs::is_regular_file(have)) fs::remove_all(to, ec);
      if (!ec) fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return Errorf("flatten {}: {}", rel.string(), ec.message());
  }
  if (ec) return Errorf("walk {}: {}", layer.string(), ec.message());
  return Ok();
}

}  // namespace

Result<std::string> ApplyTargetOf(
    const NamespaceState& ns,
    const google::protobuf::RepeatedPtrField<containerd::types::Mount>& mounts) {
  std::string dir;
  // A bind mount names the directory as its source, an overlay mount in its upperdir option, whose
  // prefix is 9 characters long. Other types, or more than one mount, leave dir empty, which
  // matches nothing below.
  if (mounts.size() == 1 && mounts[0].type() == "bind") {
    dir = mounts[0].source();
  } else if (mounts.size() == 1 && mounts[0].type() == "overlay") {
    for (const auto& o : mounts[0].options()) {
      if (o.rfind("upperdir=", 0) == 0) dir = o.substr(9);
    }
  }
  for (const auto& [sn, snaps] : ns.snapshots) {
    for (const auto& [key, r] : snaps) {
      // The path must equal that of a recorded active snapshot, so mounts cannot direct a layer
      // into a committed one or outside the records.
      if (r.kind == snapshots_v1::ACTIVE && !dir.empty() && r.dir + "/fs" == dir) return dir;
    }
  }
  return Error::Wrap("mounts name no active snapshot of this daemon",
                     Error::OfClass(ErrorClass::kInvalidArgument));
}

Result<std::vector<std::string>> ChainOf(const NamespaceState& ns, const std::string& snapshotter,
                                         const std::string& key) {
  auto s = ns.snapshots.find(snapshotter);
  std::vector<std::string> dirs;
  // An empty parent ends the chain, so an empty key gives an empty list and no error.
  for (std::string k = key; !k.empty();) {
    const SnapshotRecord* r = nullptr;
    if (s != ns.snapshots.end()) {
      auto it = s->second.find(k);
      if (it != s->second.end()) r = &it->second;
    }
    if (r == nullptr) {
      return Error::Wrap(fmt::format("snapshot {} does not exist", Quote(k)),
                         Error::OfClass(ErrorClass::kNotFound));
    }
    // A chain without a loop has no more directories than the map has snapshots. When the map
    // holds just two that name each other, three are pushed and the fourth step fails.
    if (dirs.size() > s->second.size()) return Errorf("snapshot {} has a parent loop", Quote(key));
    dirs.push_back(r->dir + "/fs");
    k = r->parent;
  }
  std::reverse(dirs.begin(), dirs.end());
  return dirs;
}

Result<void> FlattenLayers(const std::vector<std::string>& dirs, const std::string& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return Errorf("create {}: {}", dest, ec.message());
  for (const std::string& d : dirs) {
    // Whiteouts go first: after the copy, an opaque marker would also delete the files its own
    // layer adds beside it.
    RETURN_IF_ERROR(ApplyWhiteouts(d, dest));
    RETURN_IF_ERROR(CopyLayer(d, dest));
  }
  return Ok();
}

}  // namespace ctrimg::testenv::internal
