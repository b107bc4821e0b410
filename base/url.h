// URL parsing and escaping with the semantics registries and references are
// written against: a parser whose acceptance and error texts follow Go's
// net/url (references are read through it), path cleaning as Go's
// path.Clean, and the query and path escapers of the same family.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace ctrimg {

struct Url {
  std::string scheme;     // lower case
  std::string opaque;     // "scheme:opaque" form (no "//")
  bool has_user = false;  // userinfo was present
  std::string username;   // percent-decoded
  bool has_password = false;
  std::string password;   // percent-decoded
  std::string host;       // host and port, percent-decoded
  std::string path;       // percent-decoded
  std::string raw_path;   // the escaped form as written, when it differs from the default
  bool force_query = false;
  std::string raw_query;  // without "?"
  std::string fragment;   // percent-decoded

  // The path as it goes on the wire.
  std::string EscapedPath() const;
  // The canonical text of the URL.
  std::string String() const;
  // Host without port (brackets of an IPv6 literal removed), and the port.
  std::string Hostname() const;
  std::string Port() const;
};

// Parses an absolute or relative URL. Errors read
// `parse "<url>": <reason>`, e.g. `parse "dummy://a:b": invalid port ":b" after host`.
Result<Url> ParseUrl(std::string_view raw);

// Lexical path cleaning: repeated slashes folded, "." and ".." resolved, no
// trailing slash; "" becomes ".", a rooted path never climbs above "/".
std::string CleanPath(std::string_view path);

// The escapers of the URL writer: a whole path ("/" kept, "?" escaped), one
// path segment ("/" escaped too, and a "." or ".." segment escaped so that it
// cannot be resolved away), and a query component (space as "+").
std::string EscapePath(std::string_view path);
std::string EscapePathSegment(std::string_view segment);
std::string QueryEscape(std::string_view s);

// Query parameters in order of appearance, names and values decoded.
// Malformed pairs (bad escapes, ";") are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// "name=value&..." with names in byte order (stable for equal names) and
// both sides query-escaped.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

// ASCII case folding, as names in URLs and HTTP fields are compared.
bool EqualFold(std::string_view a, std::string_view b);
std::string AsciiLower(std::string_view s);

// Splits "host:port" / "[v6]:port" with the texts of a standard host-port
// splitter, e.g. "address a:b:c: too many colons in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Whether `ip` is an IPv4 or IPv6 literal in the loopback range.
bool IsLoopbackIp(std::string_view ip);

// Whether a host (with optional port) is loopback: "::1", "[::1]", or a host
// part that is "localhost" or parses as an IP address in 127.0.0.0/8 or ::1.
Result<bool> IsLoopbackHost(std::string_view host);

}  // namespace ctrimg
