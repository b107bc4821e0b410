/*
 * Resolves references and opens blob streams through one session, kept for the repository resolved
 * last. Resolve has to succeed in opening a session before Open or OpenInTurn can deliver content.
 * The mutex guards only the session pointer; each call then works on its own shared copy, outside
 * the lock.
 */
#include "registry/remote.h"

#include <optional>

#include "base/mutex.h"
#include "oci/reference.h"
#include "registry/session.h"

namespace ctrimg::transfer {
namespace {

class RegistryRemote final : public Remote {
 public:
  RegistryRemote(HttpClient& http, RegistryOptions opts) : http_(http), opts_(std::move(opts)) {}

  Result<Resolved> Resolve(std::string_view ref, std::stop_token stop) override {
    ASSIGN_OR_RETURN(Reference parsed, ParseRegistryReference(ref));
    std::shared_ptr<const Session> session;
    {
      MutexLock lock(mu_);
      // A second resolution of the same repository keeps the tokens.
      if (!session_ || session_->domain() != parsed.domain || session_->repository() != parsed.repository) {
        // The lock is held throughout, so concurrent resolutions of one repository share a
        // session. If opening fails, the previous session stays in place.
        ASSIGN_OR_RETURN(auto made, Session::Open(http_, parsed, opts_, SessionRole::kPull, session_.get()));
        session_ = std::move(made);
      }
      // This copy keeps the session alive even if another Resolve replaces it meanwhile.
      session = session_;
    }
    return session->Resolve(parsed, ref, stop);
  }

  std::unique_ptr<ReadSeeker> Open(const Descriptor& desc, std::stop_token stop) override {
    return OpenRanked(desc, std::move(stop), std::nullopt);
  }

  std::unique_ptr<ReadSeeker> OpenInTurn(const Descriptor& desc, std::stop_token stop, size_t rank) override {
    return OpenRanked(desc, std::move(stop), rank);
  }

 private:
  std::unique_ptr<ReadSeeker> OpenRanked(const Descriptor& desc, std::stop_token stop, std::optional<size_t> rank) {
    std::shared_ptr<const Session> session;
    {
      MutexLock lock(mu_);
      session = session_;
    }
    // The return type has no room for an error, so the failure travels inside the stream.
    if (!session || !session->ServesContent()) {
      return std::make_unique<FailedStream>(
          Errorf("failed to open stream for {}: no reference has been resolved", desc.digest));
    }
    return session->Fetch(desc, std::move(stop), rank);
  }

  // Held by reference, so the client must outlive the remote.
  HttpClient& http_;
  const RegistryOptions opts_;
  Mutex mu_;
  std::shared_ptr<const Session> session_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Remote> NewRegistryRemote() { return NewRegistryRemote(HttpClient::Shared()); }

std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client) { return NewRegistryRemote(client, {}); }

std::unique_ptr<Remote> NewRegistryRemote(RegistryOptions options) {
  return NewRegistryRemote(HttpClient::Shared(), std::move(options));
}

// The other overloads end up here, with the shared client or default options filled in.
std::unique_ptr<Remote> NewRegistryRemote(HttpClient& client, RegistryOptions options) {
  return std::make_unique<RegistryRemote>(client, std::move(options));
}

}  // namespace ctrimg::transfer
