#include "transfer/registry/registry_remote.h"

#include <mutex>

#include "transfer/oci/digest.h"
#include "transfer/registry/endpoint.h"
#include "transfer/registry/reference.h"
#include "transfer/registry/registry_request.h"
#include "transfer/registry/remote_fetch.h"
#include "transfer/registry/resolver.h"

namespace ctrimg::transfer {
namespace {

// A stream that fails every read: what Open gives before a resolution.
class FailedStream final : public ReadSeeker {
 public:
  explicit FailedStream(Error e) : err_(std::move(e)) {}
  Result<size_t> Read(std::span<char>) override { return err_; }
  Result<int64_t> Seek(int64_t, Whence) override { return err_; }
  Result<void> Close() override { return Ok(); }

 private:
  Error err_;
};

class RegistryRemote final : public Remote {
 public:
  explicit RegistryRemote(HttpClient& http) : http_(http) {}

  Result<Resolved> Resolve(std::string_view ref, std::stop_token stop) override {
    ASSIGN_OR_RETURN(Reference parsed, ParseReference(ref));
    ASSIGN_OR_RETURN(Endpoint ep, EndpointFor(parsed.domain));
    if (parsed.object.empty()) return Error::New("object required");
    // An "@" starts a digest even when nothing follows it: "name:tag@" is
    // refused rather than resolved as "name:tag".
    if (parsed.HasDigest()) RETURN_IF_ERROR(ValidateDigest(parsed.Digest()));
    std::shared_ptr<RegistryClient> client;
    {
      std::lock_guard lock(mu_);
      // A second resolution of the same repository keeps the tokens.
      if (!client_ || client_->endpoint().host != ep.host || client_->repository() != parsed.repository) {
        client_ = std::make_shared<RegistryClient>(http_, ep, parsed.repository);
      }
      client = client_;
    }
    return ResolveReference(*client, parsed, ref, stop);
  }

  std::unique_ptr<ReadSeeker> Open(const Descriptor& desc, std::stop_token stop) override {
    std::shared_ptr<RegistryClient> client;
    {
      std::lock_guard lock(mu_);
      client = client_;
    }
    if (!client) {
      return std::make_unique<FailedStream>(
          Errorf("failed to open stream for {}: no reference has been resolved", desc.digest));
    }
    return NewFetchStream(std::move(client), desc, std::move(stop));
  }

 private:
  HttpClient& http_;
  std::mutex mu_;
  std::shared_ptr<RegistryClient> client_;
};

}  // namespace

std::unique_ptr<Remote> NewRegistryRemote() { return NewRegistryRemote(HttpClient::Shared()); }

std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client) { return std::make_unique<RegistryRemote>(client); }

}  // namespace ctrimg::transfer
