// Fetching the content of a descriptor from the registry, and the seekable
// stream that resumes it after a dropped connection.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "oci/descriptor.h"
#include "oci/source.h"
#include "http/client.h"
#include "registry/request.h"

namespace ctrimg::transfer {

// The reopen policy of a fetch stream. A body that ends before its length
// (a dropped connection, or the HTTP client's stall limit) is asked for
// again at once from the offset reached, with no pause, while both bounds
// hold:
// - kMaxReopensWithoutProgress: premature ends in a row without a byte that
//   a stream reopens after; the next one fails the read.
// - kMaxReopensPerStream: reopenings in all, whatever each attempt
//   delivered, so that a registry that sends a little on every connection
//   and then goes silent fails the blob instead of holding the pull for
//   hours. A pull run again resumes from what the daemon holds.
// So a stream makes at most kMaxReopensPerStream + 1 attempts, each ended by
// the end of its body, a dropped connection or the stall limit. When a
// stream gives up, the read fails with "unexpected EOF" and an information
// line names the blob, the offset and the reason of the last attempt (a
// stall, a dropped connection, or a reopening refused by the registry).
inline constexpr int kMaxReopensWithoutProgress = 3;
inline constexpr int kMaxReopensPerStream = 8;

// Where a fetch reads and over which connection: `end` < 0 reads to the end
// of the content; otherwise [offset, end) is asked for as
// "Range: bytes=offset-(end-1)", and only a 206 answer whose Content-Range
// starts at the offset is accepted: any other success (a 200 with the whole
// body, or a 206 without Content-Range) fails with the RangeRefused
// payload, so that the caller can fall back to one stream.
struct FetchWindow {
  int64_t end = -1;
  unsigned connection_group = 0;  // as in HttpRequest
};
struct RangeRefused {};

// Whether the media type is one of the manifest and index types fetched
// from the manifest path.
bool IsManifestMediaType(std::string_view media_type);

// An answer whose body is the content of `desc` from `offset` on: the
// descriptor's alternative URLs first (never authorized), then the manifest
// path for manifest types, else the blob path. Errors: "content at %v not
// found: %w", "could not fetch content descriptor %v (%v) from remote: %w"
// (both of the not-found class), "unexpected status code %v: %v",
// "unexpected status code %v: %s - Server message: %s", "unhandled content
// range in response: %v", "failed to discard to offset: %w", "unable to
// discard to offset", and those of RegistryClient::Send.
Result<std::unique_ptr<HttpResponse>> FetchContent(RegistryClient& client, const Descriptor& desc,
                                                   int64_t offset, std::stop_token stop,
                                                   const FetchWindow& window = {});

// A stream over `desc` that sends nothing until its first read, reopened
// after premature ends by the policy above. Open failures read "failed to
// open stream for <digest>: <cause>".
std::unique_ptr<ReadSeeker> NewFetchStream(std::shared_ptr<RegistryClient> client, Descriptor desc,
                                           std::stop_token stop);
// The same over several hosts: each (re)opening asks them in order and
// moves on from a host whose failure ShouldTryNextHost accepts; the last
// host's failure is the stream's.
std::unique_ptr<ReadSeeker> NewFetchStream(std::vector<std::shared_ptr<RegistryClient>> hosts, Descriptor desc,
                                           std::stop_token stop);
// The same within a window: its reads end at window.end (when >= 0), and
// every (re)opening asks for the window's range on its connection group.
std::unique_ptr<ReadSeeker> NewFetchStream(std::vector<std::shared_ptr<RegistryClient>> hosts, Descriptor desc,
                                           std::stop_token stop, FetchWindow window);

}  // namespace ctrimg::transfer
