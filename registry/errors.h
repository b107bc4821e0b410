// Errors that registry access builds from answers: the unexpected-status
// error, the registry's own error document, and the authorization failure
// that callers test for by identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg::transfer {

// "authorization failed": the registry refused a freshly authorized request.
// Test with is(err, ErrAuthorizationFailed()).
const Error& ErrAuthorizationFailed();

// Most body bytes an unexpected-status error keeps.
inline constexpr size_t kUnexpectedStatusBodyLimit = 64000;

// What an unexpected answer was; carried as the payload of its error
// (err.As<UnexpectedStatus>()).
struct UnexpectedStatus {
  int code = 0;
  std::string status;  // e.g. "404 Not Found"
  std::string method;
  std::string url;
  std::string body;    // at most kUnexpectedStatusBodyLimit bytes
};

// "unexpected status from <method> request to <url>: <status>", with `s` as
// its payload.
Error UnexpectedStatusError(UnexpectedStatus s);

// The payload of "failed to do request: %w": the request got no answer (name
// lookup, connection, TLS, proxy or redirect failure).
struct TransportFailure {};

class HttpResponse;

// The unexpected-status error of an answer, keeping the start of its body;
// the response is closed.
Error UnexpectedResponseError(HttpResponse& resp);

// The text of a registry error document ({"errors": [{code, message, detail}]}),
// or nullopt when `body` does not decode as one or lists no error. Only the
// first JSON value of the body is read.
std::optional<std::string> DecodeErrorDocument(std::string_view body);

}  // namespace ctrimg::transfer
