#include "registry/remote.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "oci/digest.h"
#include "registry/credentials.h"
#include "registry/endpoint.h"
#include "registry/host_fallback.h"
#include "registry/hosts_config.h"
#include "registry/ranged_fetch.h"
#include "oci/reference.h"
#include "registry/request.h"
#include "registry/remote_fetch.h"
#include "registry/resolver.h"

namespace ctrimg::transfer {
namespace {

// The bytes of blob pieces fetched ahead that one pull holds at once.
constexpr int64_t kPieceBudget = 20ll << 20;

static_assert(kMaxConnections <= HttpRequest::kMaxConnectionGroups, "a pull's connections are groups of its own");

// The hosts of one repository, each with its own registry-access state.
struct RepositoryHosts {
  std::string domain;
  std::string repository;
  std::vector<std::shared_ptr<RegistryClient>> resolvers;  // asked to resolve a tag
  std::vector<std::shared_ptr<RegistryClient>> pullers;    // asked for content by digest
};

class RegistryRemote final : public Remote {
 public:
  RegistryRemote(HttpClient& http, RegistryOptions opts)
      : http_(http),
        opts_(std::move(opts)),
        spread_(std::make_shared<ConnectionSpread>(
            std::clamp(opts_.max_connections, 1u, kMaxConnections))),
        budget_(std::make_shared<PieceBudget>(kPieceBudget)) {}

  Result<Resolved> Resolve(std::string_view ref, std::stop_token stop) override {
    ASSIGN_OR_RETURN(Reference parsed, ParseReference(ref));
    // The endpoint's own checks come first, with or without configuration.
    ASSIGN_OR_RETURN(Endpoint ep, EndpointFor(parsed.domain));
    (void)ep;
    if (parsed.object.empty()) return Error::New("object required");
    // An "@" starts a digest even when nothing follows it: "name:tag@" is
    // refused rather than resolved as "name:tag".
    if (parsed.HasDigest()) RETURN_IF_ERROR(ValidateDigest(parsed.Digest()));
    std::shared_ptr<const RepositoryHosts> hosts;
    {
      std::lock_guard lock(mu_);
      // A second resolution of the same repository keeps the tokens.
      if (!hosts_ || hosts_->domain != parsed.domain || hosts_->repository != parsed.repository) {
        ASSIGN_OR_RETURN(auto made, MakeHosts(parsed));
        hosts_ = std::move(made);
      }
      hosts = hosts_;
    }
    // A host without "resolve" still serves what is named by digest.
    const auto& candidates = parsed.HasDigest() ? hosts->pullers : hosts->resolvers;
    if (candidates.empty()) return Errorf("no host of {} may resolve {}", parsed.domain, ref);
    for (size_t i = 0;; ++i) {
      auto r = ResolveReference(*candidates[i], parsed, ref, stop);
      if (r.ok() || i + 1 == candidates.size() || !ShouldTryNextHost(r.error())) return r;
      LogSkippedHost(r.error(), candidates[i]->endpoint().host);
    }
  }

  std::unique_ptr<ReadSeeker> Open(const Descriptor& desc, std::stop_token stop) override {
    return OpenRanked(desc, std::move(stop), std::nullopt);
  }

  std::unique_ptr<ReadSeeker> OpenInTurn(const Descriptor& desc, std::stop_token stop, size_t rank) override {
    return OpenRanked(desc, std::move(stop), rank);
  }

 private:
  std::unique_ptr<ReadSeeker> OpenRanked(const Descriptor& desc, std::stop_token stop, std::optional<size_t> rank) {
    std::shared_ptr<const RepositoryHosts> hosts;
    {
      std::lock_guard lock(mu_);
      hosts = hosts_;
    }
    if (!hosts || hosts->pullers.empty()) {
      return std::make_unique<FailedStream>(
          Errorf("failed to open stream for {}: no reference has been resolved", desc.digest));
    }
    // Documents share the first connection with the resolution's requests.
    if (IsManifestMediaType(desc.media_type) || spread_->groups() == 1) {
      return NewFetchStream(hosts->pullers, desc, std::move(stop));
    }
    const RangedFetchOptions ranged;
    if (desc.size > ranged.threshold && desc.urls.empty()) {
      return NewRangedFetchStream(hosts->pullers, desc, std::move(stop), spread_, budget_, rank, ranged);
    }
    return NewFetchStream(hosts->pullers, desc, std::move(stop), FetchWindow{-1, spread_->Next()});
  }

  Result<std::shared_ptr<const RepositoryHosts>> MakeHosts(const Reference& parsed) {
    ASSIGN_OR_RETURN(std::vector<RegistryHost> hosts,
                     LoadRegistryHosts(parsed.domain, opts_.hosts_dir, opts_.plain_http));
    if (!authfile_ && !opts_.authfile.empty()) {
      ASSIGN_OR_RETURN(AuthFile f, AuthFile::Load(opts_.authfile));
      authfile_ = std::move(f);
    }
    auto out = std::make_shared<RepositoryHosts>();
    out->domain = parsed.domain;
    out->repository = parsed.repository;
    for (RegistryHost& h : hosts) {
      ASSIGN_OR_RETURN(HostSettings settings, SettingsForHost(h, parsed.domain, opts_, authfile_));
      settings.gates = gates_;
      auto client = std::make_shared<RegistryClient>(http_, h.endpoint, parsed.repository, std::move(settings));
      if (h.capabilities & kCapabilityResolve) out->resolvers.push_back(client);
      if (h.capabilities & (kCapabilityPull | kCapabilityResolve)) out->pullers.push_back(client);
    }
    return std::shared_ptr<const RepositoryHosts>(std::move(out));
  }

  HttpClient& http_;
  const RegistryOptions opts_;
  const std::shared_ptr<ConnectionSpread> spread_;
  const std::shared_ptr<PieceBudget> budget_;
  std::mutex mu_;
  std::optional<AuthFile> authfile_;
  std::shared_ptr<const RepositoryHosts> hosts_;
  // By host, for every client made above, also after a second resolution.
  const std::shared_ptr<HostGates> gates_ = std::make_shared<HostGates>();
};

}  // namespace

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

std::unique_ptr<Remote> NewRegistryRemote() { return NewRegistryRemote(HttpClient::Shared()); }

std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client) { return NewRegistryRemote(client, {}); }

std::unique_ptr<Remote> NewRegistryRemote(RegistryOptions options) {
  return NewRegistryRemote(HttpClient::Shared(), std::move(options));
}

std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client, RegistryOptions options) {
  return std::make_unique<RegistryRemote>(client, std::move(options));
}

}  // namespace ctrimg::transfer
