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

// Most body bytes of an unexpected answer read off before it is closed.
inline constexpr size_t kUnexpectedStatusBodyLimit = 64000;

// "unexpected status from <method> request to <url>: <status>", the status
// as in "404 Not Found".
Error UnexpectedStatusError(std::string_view method, std::string_view url, std::string_view status);

class HttpResponse;

// The unexpected-status error of an answer; the start of its body is read
// off and the response closed.
Error UnexpectedResponseError(HttpResponse& resp);

// The text of a registry error document ({"errors": [{code, message, detail}]}),
// or nullopt when `body` does not decode as one or lists no error. Only the
// first JSON value of the body is read.
std::optional<std::string> DecodeErrorDocument(std::string_view body);

}  // namespace ctrimg::transfer
