// The registry access of one transfer to one repository, shared by the
// pull, the push and the signature fetch: the hosts asked (the mirrors in
// order, then the server), each with its TLS settings, headers, login and
// token authorizer, on one HTTP client.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/stream.h"
#include "http/backoff.h"
#include "http/client.h"
#include "oci/descriptor.h"
#include "oci/reference.h"
#include "oci/source.h"
#include "registry/credentials.h"
#include "registry/options.h"
#include "registry/push.h"
#include "registry/ranged_fetch.h"
#include "registry/request.h"

namespace ctrimg::transfer {

// A reference that a registry can be asked for: it parses, its domain makes
// an endpoint, it names an object, and a digest it names is valid. Errors:
// those of ParseReference and EndpointFor, "object required", and those of
// ValidateDigest (an "@" with nothing after it names an empty digest).
Result<Reference> ParseRegistryReference(std::string_view ref);

// What a session is for. A pull session asks every host of the repository
// that may resolve or serve content; a push session sends to the first host
// with the "push" capability alone, its requests declaring the
// repository's pull and push scope.
enum class SessionRole { kPull, kPush };

class Session {
 public:
  // Reads the hosts directory's settings for `ref`'s registry, then the
  // credentials file (unless `previous` read it), then the login of each
  // host the session asks (for the server: `opts.user`, else what the file
  // holds for the registry; for a mirror: what it holds for the mirror's own
  // host). `previous` is the session that the same transfer used before for
  // another repository: its credentials file, the back-off gates of its
  // hosts, its spread of downloads over connections and its budget of
  // pieces fetched ahead carry over; its tokens do not. Warns once per host
  // that skips TLS verification. Errors: those of LoadRegistryHosts, of
  // AuthFile::Load and of AuthFile::Lookup, and for a push "no host of
  // DOMAIN takes pushes: none has the \"push\" capability".
  static Result<std::shared_ptr<const Session>> Open(HttpClient& http, const Reference& ref,
                                                     const RegistryOptions& opts, SessionRole role,
                                                     const Session* previous = nullptr);

  const std::string& domain() const { return domain_; }
  const std::string& repository() const { return repository_; }

  // Resolves `ref` (parsed into `parsed` by ParseRegistryReference, of this
  // session's repository) at the hosts that may resolve it (any host that
  // serves content when it names a digest), moving on from a host whose
  // failure ShouldTryNextHost accepts. Errors: "no host of DOMAIN may
  // resolve REF", and the last host's failure.
  Result<Resolved> Resolve(const Reference& parsed, std::string_view ref, std::stop_token stop) const;

  // Whether any host serves content (by digest).
  bool ServesContent() const { return !pullers_.empty(); }

  // A stream over `desc` from the hosts that serve content, in order (see
  // NewFetchStream): documents on the first connection, with the
  // resolution's requests; with more than one connection, other blobs each
  // on the next connection, and blobs above the ranged threshold without
  // alternative URLs as concurrent ranges (see NewRangedFetchStream), in
  // the turn of `rank` when given. Requires ServesContent().
  std::unique_ptr<ReadSeeker> Fetch(const Descriptor& desc, std::stop_token stop,
                                    std::optional<size_t> rank = std::nullopt) const;

  // The pusher of a push session's host; valid while the session lives.
  RegistryPusher Pusher() const { return RegistryPusher(*pushing_); }

 private:
  Session() = default;

  std::string domain_;
  std::string repository_;
  std::vector<std::shared_ptr<RegistryClient>> resolvers_;  // asked to resolve a tag
  std::vector<std::shared_ptr<RegistryClient>> pullers_;    // asked for content by digest
  std::shared_ptr<RegistryClient> pushing_;                 // a push session's host
  // What the sessions of one transfer share.
  std::shared_ptr<const std::optional<AuthFile>> authfile_;
  std::shared_ptr<HostGates> gates_;
  std::shared_ptr<ConnectionSpread> spread_;
  std::shared_ptr<PieceBudget> budget_;
};

}  // namespace ctrimg::transfer
