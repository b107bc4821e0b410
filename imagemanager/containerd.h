// The image manager: the daemon-backed object that pulls, lists, pins,
// unpins and removes the images of one namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "daemon/request_context.h"
#include "imagemanager/archive_options.h"
#include "imagemanager/pull_options.h"
#include "imagemanager/push_options.h"
#include "oci/descriptor.h"

namespace ctrimg {

// The connection to the daemon (daemon/client.h).
class Client;

// One entry of a listing.
struct Image {
  std::string Name;
  bool Pinned = false;
  bool operator==(const Image&) const = default;
};

// One entry of a detailed listing: what a person looking at the images
// wants besides the name.
struct ImageDetails {
  std::string Name;
  // The image record's target.
  std::string MediaType;
  std::string Digest;
  int64_t TargetSize = 0;
  std::map<std::string, std::string> Labels;
  bool Pinned = false;
  // The bytes of the config and layers of the host platform's manifest (the
  // one a pull without options stores), as the manifest states them. None
  // when the content store does not hold the documents to tell.
  std::optional<int64_t> Size;
};

// What `inspect` shows of one image: its record, the platforms its index
// lists, and for one platform the manifest, the config's shown members and
// the layers with whether their snapshots exist.
struct ImageInspection {
  std::string Name;
  transfer::Descriptor Target;
  std::map<std::string, std::string> Labels;
  std::string CreatedAt, UpdatedAt;  // RFC 3339 in UTC; empty when unset
  bool Pinned = false;

  struct PlatformEntry {
    transfer::Descriptor Manifest;  // the index entry, with its platform
    bool Stored = false;            // whether the content store holds it
  };
  // Of an index, every entry (nested indexes' entries after their own);
  // empty for an image of one manifest.
  std::vector<PlatformEntry> Platforms;

  // The platform's manifest, as the index names it (or the target).
  transfer::Descriptor Manifest;
  std::string ConfigDigest;
  struct Config {
    std::string Os, Architecture, Variant, Created, User, WorkingDir;
    std::vector<std::string> Entrypoint, Cmd, Env;
    std::map<std::string, std::string> Labels;
    struct History {
      std::string Created, CreatedBy, Comment;
      bool EmptyLayer = false;
    };
    std::vector<History> History;
  } Config;
  struct Layer {
    transfer::Descriptor Blob;
    bool Snapshot = false;  // whether the layer's committed snapshot exists
  };
  std::vector<Layer> Layers;
  std::string Snapshotter;  // the one whose snapshots were looked for
};

// What the images of a namespace take in the store.
struct ImageUsage {
  std::string Name;
  std::string Digest;  // the record's target
  // The bytes of the image's blobs that the store holds, for every platform
  // it stores: index, manifests, configs and layers, each blob once.
  int64_t Size = 0;
  // The part of Size in blobs that no other image of the namespace uses.
  int64_t Unique = 0;
  // The snapshots' usage over the chains of its unpacked platforms (a
  // snapshot shared with another image counts for both).
  int64_t SnapshotSize = 0;
  bool Pinned = false;
};

struct DiskUsageTotals {
  int64_t Blobs = 0, ContentBytes = 0;        // every blob of the namespace
  int64_t Snapshots = 0, SnapshotBytes = 0;   // of the snapshotters looked at
  int64_t Ingests = 0, IngestBytes = 0;       // writes in progress, bytes held
};

struct DiskUsageReport {
  std::vector<ImageUsage> Images;  // in the daemon's order
  DiskUsageTotals Totals;
  // The snapshotters looked at: the namespace's default and every one that
  // an image's config names.
  std::vector<std::string> Snapshotters;
};

struct PruneOptions {
  // Every unpinned image that no container names; false: only those whose
  // name is a bare digest (NAME@sha256:..., no tag).
  bool all = false;
  // Only images whose record was not updated for this long.
  std::optional<std::chrono::seconds> until;
  // Says what would be removed, and removes nothing.
  bool dry_run = false;
  // Asked once with the names before anything is removed (not asked when
  // there is nothing to remove, or on a dry run); false removes nothing.
  std::function<bool(const std::vector<std::string>&)> confirm;
};

struct PruneResult {
  // What was removed (on a dry run, or when not confirmed: what would be),
  // in the daemon's order.
  std::vector<std::string> Removed;
  // Images left alone that the options would have taken, with why: "pinned"
  // or "used by container ID".
  std::vector<std::pair<std::string, std::string>> Kept;
  // Removals that failed, each with its error; the others went ahead.
  std::vector<std::pair<std::string, Error>> Failed;
  bool Confirmed = true;  // false: confirm said no
  // The bytes of content and snapshots that the store no longer holds
  // afterwards (the daemon collects before a removal answers), and those of
  // the ingests aborted; 0 when the work was stopped.
  int64_t Freed = 0;
  // The ingests aborted, which no live lease held (none on a dry run).
  std::vector<std::string> AbortedIngests;
};

// The label that names the image a pin lease holds.
inline constexpr char kPinLabel[] = "containerd.io/gc.ref.content.image";

// Concurrency: the operations of one image manager may run at once on
// several threads (they share the connection and keep no state between
// calls), and Stop and Close may come from any thread while they run. Two
// pulls of the same image at once are safe: the second waits for the ingests
// the first holds. What one operation sees of another running beside it is
// what the daemon answers at that moment (a List during a Pull shows the
// image only once its record is written).
class Containerd {
 public:
  ~Containerd();
  Containerd(const Containerd&) = delete;
  Containerd& operator=(const Containerd&) = delete;
  // Every image of the namespace, in the daemon's order, each with whether a
  // pin lease names it. Exactly two requests per call. Fails with
  // "failed to list images: %w" or "failed to list leases: %w".
  Result<std::vector<Image>> List();
  // The images as List gives them, with their targets, labels and sizes.
  // Two requests as List makes, then reads of the stored index and manifest
  // of each image; a document that cannot be read leaves its image's Size
  // empty rather than failing the call. Fails as List does.
  Result<std::vector<ImageDetails>> ListDetails();
  // Creates a pin lease ("pin-" ID "-" nanoseconds, the pin label alone) for
  // an image that exists. Fails with "failed to get image %s: %w" (nothing
  // created) or "failed to create lease: %w". Once the lease exists, a prune
  // that may be removing the image is waited for and the image looked up
  // again (see prune_announcement.h): a success means that the image is
  // there and that no prune takes it while the lease lives. A failure from
  // there on ("failed to list leases: %w", "failed to get image %s: %w", the
  // cancelled class on a stop) deletes the lease again.
  Result<void> Pin(std::string_view imageRef);
  // Deletes every pin lease that names imageRef. Fails with
  // "failed to list leases: %w", "failed to delete lease %s: %w" (at the
  // first failed delete; earlier ones stay deleted) or, when none names it,
  // "no lease found for image %s" (no cause).
  Result<void> Unpin(std::string_view imageRef);
  // Deletes the image, synchronously. Fails with "image %s not found" (no
  // cause, not of the not-found class), "failed to get image %s: %w" or
  // "failed to delete image %s: %w".
  Result<void> Remove(std::string_view imageRef);
  // Brings the image into the namespace, unpacked, and records it under
  // imageRef. Every failure reads "failed to pull image REF: CAUSE".
  Result<void> Pull(std::string_view imageRef);
  // The same with other settings: a platform, a snapshotter, an observer of
  // the pull's progress. Pull(ref) is Pull(ref, {}).
  Result<void> Pull(std::string_view imageRef, const PullOptions& opts);
  // Records dst with src's target and labels. Gives whether a record of dst
  // was there and is replaced. A temporary lease holds the target while the
  // record is written, and the store must still hold it. Fails with "image
  // %s not found" (src), "failed to get image %s: %w" or "failed to tag image
  // %s: %w" (of the not-found class when src's content has gone).
  Result<bool> Tag(std::string_view src, std::string_view dst);
  // What the store holds of the image, for `platform` (none: the host's).
  // Fails with "image %s not found", "failed to get image %s: %w" or
  // "failed to inspect image %s: %w".
  Result<ImageInspection> Inspect(std::string_view imageRef,
                                  const std::optional<transfer::Platform>& platform = std::nullopt);
  // Stores and records the images of an archive or a layout: `path` is an
  // OCI layout directory, a tar archive (an OCI layout, a `docker save`
  // archive, plain or compressed with gzip or zstd), or "-" for standard
  // input. The archive is read in one pass; the images are recorded only
  // once all of them are stored. Gives the images recorded, in archive
  // order. Every failure reads "failed to import FILE: CAUSE" and leaves no
  // record.
  Result<std::vector<ImportedImage>> Import(std::string_view path, const ImportOptions& opts = {});
  // The same for an archive read from the open descriptor `fd` (a pipe, say;
  // not closed); `name` names it in errors.
  Result<std::vector<ImportedImage>> Import(int fd, std::string_view name, const ImportOptions& opts = {});
  // Writes the images to `path` as an archive, streamed from the store: a
  // regular file or a path where nothing is yet is written beside and
  // renamed into place once complete (through symbolic links, the file they
  // lead to, the links staying); a device or a FIFO is opened and written
  // into; a name of one of the process's descriptors (/dev/stdout,
  // /dev/fd/N) is written to as the descriptor stands, appending where it
  // appends; "-" is standard output.
  // A directory fails before anything is read. Fails with "failed to export
  // to FILE: CAUSE".
  Result<void> Export(const std::vector<std::string>& imageRefs, std::string_view path,
                      const ExportOptions& opts = {});
  // The same, written to the open descriptor `fd` (not closed); `name` names
  // it in errors.
  Result<void> Export(const std::vector<std::string>& imageRefs, int fd, std::string_view name,
                      const ExportOptions& opts = {});
  // What the namespace's images take: per image its content, unique part,
  // snapshots and pinned state, and the namespace's totals (content,
  // snapshots, ingests). A document that cannot be read leaves its image's
  // figures at what could be read. Fails with "failed to list images: %w",
  // "failed to list leases: %w" or "failed to read disk usage: %w".
  Result<DiskUsageReport> DiskUsage();
  // Removes the unpinned images that no container of the namespace names,
  // as `opts` choose them, each synchronously, and measures what the store
  // freed. The pins are read once more, under a lease that names the chosen
  // images, right before the removals, so that a Pin beside it either keeps
  // its image or fails (see prune_announcement.h). Fails, removing nothing,
  // with the listing's errors, "failed to list containers: %w", "failed to
  // read disk usage: %w" or "failed to create lease: %w"; a removal that
  // fails is in Failed and does not stop the others, except a stop (Stop,
  // Close), after which nothing more is removed. Then, unless on a dry run
  // or refused, aborts the ingests that no live lease holds (see
  // AbortedIngests; an ingest a writer holds open is passed over, and an
  // abort that fails is in Failed, named by the ingest's reference), or
  // fails with "failed to list ingests: %w".
  Result<PruneResult> Prune(const PruneOptions& opts = {});
  // Pushes the stored image imageRef to dest (a full reference; its tag,
  // or its digest, which must then be the pushed root's): its blobs (those
  // the registry lacks, mounted from another repository of the registry
  // where their distribution-source labels name one), then its manifests,
  // children before the index, each with its stored bytes, the root under
  // dest's tag (or digest). What the registry holds already (a manifest by
  // digest, the root under the tag) is not sent again.
  // The root is the platform's manifest, or with all platforms the stored
  // index. Gives the pushed root's digest. Every failure reads "failed to
  // push image REF to DEST: CAUSE"; the store is never changed.
  Result<std::string> Push(std::string_view imageRef, std::string_view dest, const PushOptions& opts = {});
  // Closes the connection; later requests fail with the cancelled class.
  Result<void> Close();
  // Requests the stop of the work in flight, from any thread (a signal
  // handler's thread, say): calls to the daemon, registry transfers and the
  // tasks of a pull end soon with the cancelled class. A pull still deletes
  // its temporary lease, under a short deadline of its own. Final: later
  // operations fail at once with the cancelled class. The connection stays
  // open until Close.
  void Stop();

 private:
  friend Result<std::unique_ptr<Containerd>> NewImageManager(std::string_view socketPath,
                                                             std::string_view ns);
  Containerd(std::unique_ptr<Client> c, std::string ns);

  // 32 lower-case hexadecimal digits from 16 secure random bytes.
  static std::string generateID();

  std::unique_ptr<Client> client;
  // The namespace; no deadline, and stopped by Stop or Close.
  RequestContext ctx;
  std::stop_source stop_;
  // Close stops the work in flight as Stop does.
  std::optional<std::stop_callback<std::function<void()>>> closeStops_;
};

// Connects to the daemon at socketPath (blocking, at most 10 seconds) and
// binds the request context to namespace `ns`. Sends no request, and takes
// any namespace: one the daemon does not know, or that cannot be sent, makes
// the requests fail instead. Fails with
// "failed to connect to containerd at PATH: CAUSE" (Client::Dial's error).
Result<std::unique_ptr<Containerd>> NewImageManager(std::string_view socketPath,
                                                    std::string_view ns);

}  // namespace ctrimg
