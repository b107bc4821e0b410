#include "registry/session.h"

#include <algorithm>

#include "base/log.h"
#include "oci/digest.h"
#include "registry/endpoint.h"
#include "registry/host_fallback.h"
#include "registry/hosts_config.h"
#include "registry/remote_fetch.h"
#include "registry/resolver.h"

namespace ctrimg::transfer {
namespace {

// The bytes of blob pieces fetched ahead that one transfer holds at once.
constexpr int64_t kPieceBudget = 20ll << 20;

static_assert(kMaxConnections <= HttpRequest::kMaxConnectionGroups, "a pull's connections are groups of its own");

// What requests to host `h` of registry `domain` carry: its TLS settings,
// headers and back-off, and a login (for the server: `opts.user`, else what
// the credentials file holds for `domain`; for a mirror: what the file holds
// for the mirror's own host).
Result<HostSettings> SettingsForHost(const RegistryHost& h, std::string_view domain, const RegistryOptions& opts,
                                     const std::optional<AuthFile>& authfile) {
  HostSettings settings;
  settings.tls = h.tls;
  settings.headers = h.headers;
  settings.backoff = opts.backoff;
  // The server answers with the reference's login; a mirror only with
  // what the credentials file holds for the mirror itself.
  const std::string name = h.server ? std::string(domain) : h.endpoint.host;
  std::optional<Credential> cred = h.server ? opts.user : std::nullopt;
  if (!cred && authfile) {
    ASSIGN_OR_RETURN(cred, authfile->Lookup(name));
  }
  if (cred) settings.credential = HostCredential{h.endpoint.host, name, std::move(*cred)};
  if (h.tls.skip_verify && h.endpoint.scheme == "https") {
    Log().warn("skip_verify is set for host {} ({}): its TLS certificate is not verified", h.endpoint.host,
               h.config_path);
  }
  return settings;
}

}  // namespace

Result<Reference> ParseRegistryReference(std::string_view ref) {
  ASSIGN_OR_RETURN(Reference parsed, ParseReference(ref));
  // The endpoint's own checks come first, with or without configuration.
  ASSIGN_OR_RETURN(Endpoint ep, EndpointFor(parsed.domain));
  (void)ep;
  if (parsed.object.empty()) return Error::New("object required");
  // An "@" starts a digest even when nothing follows it: "name:tag@" is
  // refused rather than taken as "name:tag".
  if (parsed.HasDigest()) RETURN_IF_ERROR(ValidateDigest(parsed.Digest()));
  return parsed;
}

Result<std::shared_ptr<const Session>> Session::Open(HttpClient& http, const Reference& ref,
                                                     const RegistryOptions& opts, SessionRole role,
                                                     const Session* previous) {
  ASSIGN_OR_RETURN(std::vector<RegistryHost> hosts, LoadRegistryHosts(ref.domain, opts.hosts_dir, opts.plain_http));
  if (role == SessionRole::kPush) {
    auto first = std::find_if(hosts.begin(), hosts.end(),
                              [](const RegistryHost& h) { return (h.capabilities & kCapabilityPush) != 0; });
    if (first == hosts.end()) {
      return Errorf("no host of {} takes pushes: none has the \"push\" capability", ref.domain);
    }
    hosts = {std::move(*first)};
  }
  std::shared_ptr<Session> s(new Session());
  s->domain_ = ref.domain;
  s->repository_ = ref.repository;
  if (previous != nullptr) {
    s->authfile_ = previous->authfile_;
    s->gates_ = previous->gates_;
    s->spread_ = previous->spread_;
    s->budget_ = previous->budget_;
  } else {
    std::optional<AuthFile> authfile;
    if (!opts.authfile.empty()) {
      ASSIGN_OR_RETURN(AuthFile f, AuthFile::Load(opts.authfile));
      authfile = std::move(f);
    }
    s->authfile_ = std::make_shared<const std::optional<AuthFile>>(std::move(authfile));
    s->gates_ = std::make_shared<HostGates>();
    s->spread_ = std::make_shared<ConnectionSpread>(std::clamp(opts.max_connections, 1u, kMaxConnections));
    s->budget_ = std::make_shared<PieceBudget>(kPieceBudget);
  }
  for (RegistryHost& h : hosts) {
    ASSIGN_OR_RETURN(HostSettings settings, SettingsForHost(h, ref.domain, opts, *s->authfile_));
    settings.gates = s->gates_;
    auto client = std::make_shared<RegistryClient>(http, h.endpoint, ref.repository, std::move(settings));
    if (role == SessionRole::kPush) {
      s->pushing_ = std::move(client);
      continue;
    }
    if (h.capabilities & kCapabilityResolve) s->resolvers_.push_back(client);
    if (h.capabilities & (kCapabilityPull | kCapabilityResolve)) s->pullers_.push_back(client);
  }
  return std::shared_ptr<const Session>(std::move(s));
}

Result<Resolved> Session::Resolve(const Reference& parsed, std::string_view ref, std::stop_token stop) const {
  // A host without "resolve" still serves what is named by digest.
  const auto& candidates = parsed.HasDigest() ? pullers_ : resolvers_;
  if (candidates.empty()) return Errorf("no host of {} may resolve {}", parsed.domain, ref);
  for (size_t i = 0;; ++i) {
    auto r = ResolveReference(*candidates[i], parsed, ref, stop);
    if (r.ok() || i + 1 == candidates.size() || !ShouldTryNextHost(r.error())) return r;
    LogSkippedHost(r.error(), candidates[i]->endpoint().host);
  }
}

std::unique_ptr<ReadSeeker> Session::Fetch(const Descriptor& desc, std::stop_token stop,
                                           std::optional<size_t> rank) const {
  // Documents share the first connection with the resolution's requests.
  if (IsManifestMediaType(desc.media_type) || spread_->groups() == 1) {
    return NewFetchStream(pullers_, desc, std::move(stop));
  }
  const RangedFetchOptions ranged;
  if (desc.size > ranged.threshold && desc.urls.empty()) {
    return NewRangedFetchStream(pullers_, desc, std::move(stop), spread_, budget_, rank, ranged);
  }
  return NewFetchStream(pullers_, desc, std::move(stop), FetchWindow{-1, spread_->Next()});
}

}  // namespace ctrimg::transfer
