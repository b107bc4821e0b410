#include "registry/request.h"

#include <vector>

#include "registry/errors.h"
#include "base/url.h"

namespace ctrimg::transfer {
namespace {

std::string HostOf(const std::string& url) {
  auto u = ParseUrl(url);
  return u.ok() ? u->host : "";
}

}  // namespace

RetryAction RetryFor(int status, std::string_view method, std::string_view target) {
  switch (status) {
    case 401:
      return RetryAction::kChallenge;
    case 405:
      return method == "HEAD" && target.find("/manifests/") != std::string_view::npos
                 ? RetryAction::kAgainAsGet
                 : RetryAction::kHandOn;
    case 408:  // Request Timeout
    case 429:  // Too Many Requests
      return RetryAction::kAgain;
    default:
      return RetryAction::kHandOn;
  }
}

RegistryClient::RegistryClient(HttpClient& http, Endpoint endpoint, std::string repository, HostSettings settings)
    : http_(http),
      endpoint_(std::move(endpoint)),
      repository_(std::move(repository)),
      scope_("repository:" + repository_ + ":pull"),
      settings_(std::move(settings)),
      auth_(http, settings_.credential, HostTls{endpoint_.host, settings_.tls}) {
  if (settings_.backoff.enabled && !settings_.gates) settings_.gates = std::make_shared<HostGates>();
}

Result<std::unique_ptr<HttpResponse>> RegistryClient::Send(RegistryRequest req, std::stop_token stop) {
  const std::string url = req.alternative || req.absolute ? req.target : endpoint_.Url(req.target);
  const std::vector<std::string> scopes = req.scopes.empty() ? std::vector<std::string>{scope_} : req.scopes;
  // Every answer but those that the back-off waited out: they count neither
  // against kMaxResponsesPerRequest nor as an earlier answer that makes a
  // challenge with an "error" parameter final.
  std::vector<AnsweredRequest> answered;
  // A target given whole (a session's Location, a mirror's URL) may name
  // another host than the endpoint's.
  const std::string host = req.absolute || req.alternative ? HostOf(url) : endpoint_.host;
  static HostGate never_closed;
  const std::shared_ptr<HostGate> gate = settings_.backoff.enabled ? settings_.gates->For(host) : nullptr;
  RequestBackoff backoff(settings_.backoff, gate ? *gate : never_closed, host);
  RedirectHook authorize_hop;
  if (!req.alternative) {
    authorize_hop = [&](HttpRequest& next, const std::vector<HttpRequest>&) -> Result<void> {
      auto a = auth_.Authorize(HostOf(next.url), scopes, stop);
      if (!a.ok()) return Wrapf(a.error(), "failed to authorize redirect");
      if (a->has_value()) {
        next.headers.Set("Authorization", **a);
      } else if (auto carried = next.headers.Get("Authorization"); carried && carried->rfind("Basic ", 0) == 0) {
        // A password goes to its own host alone, not to its subdomains.
        next.headers.Del("Authorization");
      }
      return Ok();
    };
  }
  while (true) {
    // After a stop the wait ends at once, and so does the request below.
    backoff.BeforeAttempt(stop);
    HttpRequest hr = RequestTo(url, req);
    hr.headers.Set("User-Agent", UserAgent());
    hr.headers.Del("Authorization");
    if (!req.alternative) {
      if (host == endpoint_.host) {
        for (const auto& [name, value] : settings_.headers) hr.headers.Add(name, value);
        hr.tls = settings_.tls;
      }
      auto a = auth_.Authorize(host, scopes, stop);
      if (!a.ok()) return Wrapf(a.error(), "failed to authorize");
      if (a->has_value()) hr.headers.Set("Authorization", **a);
    }
    auto sent = http_.Do(std::move(hr), stop, authorize_hop);
    if (!sent.ok()) {
      if (sent.error().As<RequestBodyFailure>() != nullptr) return sent.error();
      return Error::WithPayload("failed to do request: " + sent.error().text(), TransportFailure{}, sent.error());
    }
    std::unique_ptr<HttpResponse> resp = std::move(*sent);
    if (settings_.backoff.enabled && AsksForPatience(resp->status_code())) {
      // Waited out while the budget lasts; then the answer is the request's.
      if (!backoff.AfterAnswer(resp->status_code(), resp->status(), resp->headers().Get("Retry-After"))) return resp;
      (void)resp->Close();
      continue;
    }
    const auto carried = resp->request().headers.Get("Authorization");
    answered.push_back({resp->request().method, resp->request().url, HostOf(resp->request().url),
                        resp->headers().Values("WWW-Authenticate"), carried && carried->rfind("Basic ", 0) == 0});
    if (answered.size() >= kMaxResponsesPerRequest) return resp;
    switch (RetryFor(resp->status_code(), req.method, req.target)) {
      case RetryAction::kChallenge: {
        if (req.alternative) return resp;  // never authorized, so never challenged
        auto accepted = auth_.AddResponses(answered);
        if (!accepted.ok()) {
          (void)resp->Close();
          return accepted.error();
        }
        if (!*accepted) return resp;
        break;
      }
      case RetryAction::kAgainAsGet:
        req.method = "GET";
        break;
      case RetryAction::kAgain:
        break;
      case RetryAction::kHandOn:
        return resp;
    }
    (void)resp->Close();
  }
}

}  // namespace ctrimg::transfer
