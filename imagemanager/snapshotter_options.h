// How the layers of a pulled or imported image go into snapshots, for
// PullOptions and ImportOptions. A plain struct: every field has the value
// that a call without options uses.
#pragma once

#include <string>

namespace ctrimg {

struct SnapshotterOptions {
  // Whether the platform's layers are unpacked into snapshots (false: the
  // blobs are stored only).
  bool unpack = true;
  // The snapshotter to unpack into. Empty: the namespace's default
  // (its "containerd.io/defaults/snapshotter" label), else "overlayfs".
  std::string name;
  // Whether the failure of the stored image's unpack names the snapshotter
  // that was resolved when none was asked for. Off, it names the setting,
  // empty for the default, as programs that match the text expect.
  bool name_resolved = false;

  // The snapshotter that the stored unpack's failure names, `resolved`
  // being the one the layers went into.
  const std::string& NamedInFailure(const std::string& resolved) const { return name_resolved ? resolved : name; }
};

}  // namespace ctrimg
