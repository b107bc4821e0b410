// Writing one blob into the daemon's content store over one Write stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/errors.h"
#include "daemon/request_context.h"
#include "transfer/buffer_pool.h"
#include "daemon/content_store.h"
#include "transfer/copy_order.h"
#include "oci/descriptor.h"
#include "oci/source.h"
#include "daemon/labels.h"
#include "transfer/progress.h"

namespace ctrimg::transfer {

// Where the bytes of a blob come from: bytes in memory, or a stream opened
// only when bytes are actually needed (a blob the store holds already is
// never fetched).
struct WriteSource {
  std::optional<std::string_view> bytes;
  std::function<std::unique_ptr<ReadSeeker>()> open;
};

struct WriteOptions {
  // Labels the commit gives the new blob.
  Labels commit_labels;
  // For content the pull made itself: no status or size checks before the
  // copy, and a failed opening reads "failed to open writer: %w".
  bool generated = false;
  // The copy's place in a group whose lowest ranks go first.
  CopyTurn turn;
  // Told when the blob waits for a held ingest, starts downloading (with a
  // live offset updated after each piece), is committed or was present.
  TransferObserver* observer = nullptr;
  // A failed write aborts its ingest instead of leaving it for a later
  // write to resume: for a source that gives no offset to resume from (an
  // archive read once).
  bool abort_on_failure = false;
};

// Stores the blob `desc` under its ingest reference, resuming at the offset
// the daemon already holds under that reference. Succeeds at once when the
// store holds the blob (nothing is read from the source). When another
// writer holds the reference (the daemon's unavailable answer), waits a
// random pause below 16 ms, doubling up to 2048 ms, and tries again until
// rc.stop is requested. An unavailable that no daemon sent (no connection
// could be made) ends the write at once with that error, as nobody is there
// to release the reference. Registry bytes
// travel in 1 MiB pieces from `pool`; embedded bytes in one piece. The
// commit checks size and digest. A failed write leaves the partial ingest in
// place for a later write to resume, unless opts.abort_on_failure; bytes
// that the daemon refuses at the commit (the failed-precondition class: not
// the blob's size or digest) are aborted whatever it says, since no later
// write could commit them. Errors: the daemon's (opening), "error
// getting writer status: %w", "unable to fetch descriptor (%s) which reports
// content size of zero: %w", "failed to get status: %w", "unable to resume
// write to %v: %w", "failed to copy: %w", "failed to read expected number of
// bytes: %w", "failed commit on ref %q: %w".
Result<void> WriteContent(const DaemonConnection& d, const RequestContext& rc, const Descriptor& desc,
                          const WriteSource& src, BufferPool& pool,
                          const WriteOptions& opts = {});

// Stores `size` bytes of `src` whose digest nobody knows beforehand (a file
// of an archive named otherwise than by its digest): under a fresh ingest
// reference, hashed on the way, and committed under the digest they have.
// Gives that digest. The store holding the blob already is no failure; the
// bytes are sent all the same, since only they tell which blob it is. A
// failed write aborts its ingest, which nothing could resume. Errors: the daemon's (opening), "failed to copy: %w", "failed to read
// expected number of bytes: %w", "failed commit on ref %q: %w".
Result<std::string> WriteUnnamedContent(const DaemonConnection& d, const RequestContext& rc,
                                        int64_t size, ReadSeeker& src, BufferPool& pool);

}  // namespace ctrimg::transfer
