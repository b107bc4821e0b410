// Fetching the content of a descriptor from the registry, and the seekable
// stream that resumes it after a dropped connection.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "transfer/oci/descriptor.h"
#include "transfer/registry/fetch_stream.h"
#include "transfer/registry/http_client.h"
#include "transfer/registry/registry_request.h"

namespace ctrimg::transfer {

// Premature ends in a row without a byte that a stream reopens after; the
// next one fails the read with "unexpected EOF".
inline constexpr int kMaxReopensWithoutProgress = 3;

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
                                                   int64_t offset, std::stop_token stop);

// A stream over `desc` that sends nothing until its first read. Open
// failures read "failed to open stream for <digest>: <cause>".
std::unique_ptr<ReadSeeker> NewFetchStream(std::shared_ptr<RegistryClient> client, Descriptor desc,
                                           std::stop_token stop);
// The same over several hosts: each (re)opening asks them in order and
// moves on from a host whose failure ShouldTryNextHost accepts; the last
// host's failure is the stream's.
std::unique_ptr<ReadSeeker> NewFetchStream(std::vector<std::shared_ptr<RegistryClient>> hosts, Descriptor desc,
                                           std::stop_token stop);

}  // namespace ctrimg::transfer
