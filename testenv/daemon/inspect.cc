// The text report of what a stand-in daemon's state holds.
#include "testenv/daemon/inspect.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "testenv/daemon/snapshots.h"
#include "testenv/temp_dir.h"

namespace ctrimg::testenv::internal {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::TimeUtil;

// The config label is compared as a whole key. The two constants after it are only the fixed start
// of a key, and what follows the snapshot prefix is the snapshotter's name.
constexpr char kConfigLabel[] = "containerd.io/gc.ref.content.config";
constexpr char kManifestLabelPrefix[] = "containerd.io/gc.ref.content.m.";
constexpr char kSnapshotLabelPrefix[] = "containerd.io/gc.ref.snapshot.";

// Appends one line for each label, and nothing at all for an empty set, so callers need no check
// unless they print a heading of their own.
void PrintLabels(std::string* out, const Labels& labels, std::string_view indent) {
  for (const auto& [k, v] : labels) *out += fmt::format("{}{}={}\n", indent, k, v);
}

// Image and lease messages carry their labels in a protobuf map. This copies the pairs into the
// type that PrintLabels takes.
template <class Map>
Labels ToLabels(const Map& m) {
  return Labels(m.begin(), m.end());
}

// The top snapshots of an image, found through the labels that a pull
// leaves: target → (index → manifest) → config → snapshot reference label.
// Gives (snapshotter, chain ID) pairs.
std::vector<std::pair<std::string, std::string>> TopSnapshots(const NamespaceState& ns,
                                                              const std::string& target) {
  std::vector<std::string> manifests;
  // A target whose blob is not held gives no pairs, so the report simply has no file section for
  // that image.
  auto t = ns.blobs.find(target);
  if (t == ns.blobs.end()) return {};
  // A config label on the target itself marks it as a manifest. Otherwise it is treated as an
  // index, and its manifests are taken from its own labels.
  if (t->second.labels.count(kConfigLabel) > 0) {
    manifests.push_back(target);
  } else {
    for (const auto& [k, v] : t->second.labels) {
      // rfind with position 0 can match only at the start of the key, which makes it a prefix
      // test. The count check matters further down: each name in manifests is a blob that exists,
      // so mb is dereferenced there without a test.
      if (k.rfind(kManifestLabelPrefix, 0) == 0 && ns.blobs.count(v) > 0) manifests.push_back(v);
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& m : manifests) {
    auto mb = ns.blobs.find(m);
    auto cfg = mb->second.labels.find(kConfigLabel);
    // A manifest without a config label, or one whose config blob is not held, is passed over. The
    // other manifests of the index still contribute.
    if (cfg == mb->second.labels.end()) continue;
    auto cb = ns.blobs.find(cfg->second);
    if (cb == ns.blobs.end()) continue;
    for (const auto& [k, v] : cb->second.labels) {
      if (k.rfind(kSnapshotLabelPrefix, 0) == 0) {
        // The rest of the key is the snapshotter and the value is the chain ID:
        // "containerd.io/gc.ref.snapshot.overlayfs" gives "overlayfs". The string_view's size
        // leaves out the terminating NUL, which sizeof would count, cutting off the first letter
        // of the name.
        out.emplace_back(k.substr(std::string_view(kSnapshotLabelPrefix).size()), v);
      }
    }
  }
  return out;
}

// A failure here becomes a line in the report in place of the file list, and the rest of the
// report goes on. The chain is resolved to its layer directories, these are flattened into a
// temporary directory, and that tree is listed.
void PrintFiles(std::string* out, const NamespaceState& ns, const std::string& snapshotter,
                const std::string& chain) {
  Result<std::vector<std::string>> dirs = ChainOf(ns, snapshotter, chain);
  if (!dirs.ok()) {
    *out += fmt::format("      ({})\n", dirs.error().text());
    return;
  }
  Result<TempDir> made = TempDir::Make("ctrimg-inspect-");
  if (!made.ok()) {
    *out += "      (no temporary directory to flatten into)\n";
    return;
  }
  const std::string tmp = made->str();
  Result<void> flat = FlattenLayers(*dirs, tmp);
  if (!flat.ok()) {
    *out += fmt::format("      ({})\n", flat.error().text());
  } else {
    std::vector<std::string> lines;
    std::error_code ec;
    // With an error_code the walk reports a failure instead of throwing. A failed increment ends
    // the loop, and the lines gathered so far are still printed.
    for (auto it = fs::recursive_directory_iterator(tmp, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(tmp).string();
      // symlink_status does not follow links, so a link to a directory is listed as a link, such
      // as "bin -> usr/bin", and not as a directory. The iterator does not descend into such links
      // either.
      const fs::file_status st = it->symlink_status(ec);
      if (fs::is_symlink(st)) {
        lines.push_back(fmt::format("{} -> {}", rel, fs::read_symlink(it->path(), ec).string()));
      } else if (fs::is_directory(st)) {
        lines.push_back(rel + "/");
      } else {
        lines.push_back(fmt::format("{} {}", rel, fs::file_size(it->path(), ec)));
      }
    }
    // Directory iteration has no fixed order. Sorting the finished lines makes the same tree print
    // the same way each time.
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) *out += fmt::format("      {}\n", l);
  }
}

}  // namespace

std::string InspectReport(const DaemonState& st) {
  std::string out;
  // This part is left out as long as no collection is recorded.
  if (st.last_gc) {
    const GcRun& g = *st.last_gc;
    out += fmt::format("last collection {}: {} freed, {} bytes of blobs and {} bytes of snapshots\n",
                       TimeUtil::ToString(g.at), g.freed.size(), g.blob_bytes, g.snapshot_bytes);
    for (const auto& f : g.freed) {
      out += fmt::format("  {} {} {} ({} bytes)\n", f.ns, f.kind, f.name, f.bytes);
    }
  }
  for (const auto& [name, ns] : st.namespaces) {
    out += fmt::format("namespace {}\n", name);
    if (!ns.labels.empty()) {
      out += "  labels:\n";
      PrintLabels(&out, ns.labels, "    ");
    }
    out += fmt::format("  images: {}\n", ns.images.size());
    for (const auto& img : ns.images) {
      out += fmt::format("    {} -> {} {} ({} bytes)\n", img.name(), img.target().media_type(),
                         img.target().digest(), img.target().size());
      PrintLabels(&out, ToLabels(img.labels()), "      ");
    }
    out += fmt::format("  leases: {}\n", ns.leases.size());
    for (const auto& l : ns.leases) {
      out += fmt::format("    {} (created {})\n", l.id(), TimeUtil::ToString(l.created_at()));
      PrintLabels(&out, ToLabels(l.labels()), "      ");
    }
    out += fmt::format("  blobs: {}\n", ns.blobs.size());
    for (const auto& [d, b] : ns.blobs) {
      out += fmt::format("    {} {} bytes\n", d, b.size);
      PrintLabels(&out, b.labels, "      ");
    }
    out += fmt::format("  ingests: {}\n", ns.ingests.size());
    for (const auto& [ref, in] : ns.ingests) {
      out += fmt::format("    {} {}/{}\n", ref, in->offset.load(), in->total);
    }
    // Printed only when there are some, so that a state without them reads
    // as it always did.
    if (!ns.containers.empty()) out += fmt::format("  containers: {}\n", ns.containers.size());
    for (const auto& c : ns.containers) {
      out += fmt::format("    {} image {} snapshot {} {}\n", c.id(), c.image(), c.snapshotter(),
                         c.snapshot_key());
    }
    for (const auto& [sn, snaps] : ns.snapshots) {
      out += fmt::format("  snapshots ({}): {}\n", sn, snaps.size());
      // The snapshots are listed by sequence number rather than by key. Pairs compare their first
      // member first, so key "b" with seq 1 comes before key "a" with seq 2, and the key decides
      // only between equal numbers.
      std::vector<std::pair<std::uint64_t, std::string>> order;
      for (const auto& [k, r] : snaps) order.emplace_back(r.seq, k);
      std::sort(order.begin(), order.end());
      for (const auto& [seq, k] : order) {
        const SnapshotRecord& r = snaps.at(k);
        // Any kind other than COMMITTED prints as active. The parent is named only if there is
        // one, so a base snapshot has no " on " part.
        out += fmt::format("    {} {}{}\n", k,
                           r.kind == snapshots_v1::COMMITTED ? "committed" : "active",
                           r.parent.empty() ? "" : " on " + r.parent);
        PrintLabels(&out, r.labels, "      ");
      }
    }
    // The file lists come after everything else in the namespace. An index can lead to several top
    // snapshots, and each gets a section of its own. Images that share a target are flattened and
    // listed once for each image.
    for (const auto& img : ns.images) {
      for (const auto& [sn, chain] : TopSnapshots(ns, img.target().digest())) {
        out += fmt::format("  files of {} ({} {}):\n", img.name(), sn, chain);
        PrintFiles(&out, ns, sn, chain);
      }
    }
  }
  return out;
}

}  // namespace ctrimg::testenv::internal
