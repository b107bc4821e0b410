/*
 * Parses URL text into a Url's decoded parts, writes them back as text, and offers helpers for
 * paths, queries, and host and port pairs. Escape and Unescape share one table of characters per
 * mode, so what may stand bare depends on the part of the URL. ParseUrl cuts off the fragment
 * first, then scheme, query, authority and path in that order, and each cut relies on the earlier
 * ones. String does the reverse and keeps the path's original spelling through raw_path while that
 * still matches path. The address helpers at the end do their own splitting.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <cstring>
#include <variant>

#include <algorithm>

#include "base/quote.h"

namespace ctrimg {
namespace {

// The part of a URL a text belongs to. It decides which characters Escape rewrites and, for kHost
// and kZone, which raw ASCII characters Unescape refuses.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Gives whether c has to be written as %XX in this mode. A byte that no case lets through, such as
// '%', a space or a non-ASCII byte, reaches the final true.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // A host such as "[::1]:5000" needs its brackets and colons bare. Unescape asks the same
  // question of raw characters, so removing an entry here also makes ParseHost reject that
  // character.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      // What is escaped is what would end or split the part: '/' passes in a whole path but
      // becomes %2F in a single segment, and ':' is escaped in a user name because the first one
      // starts the password. Host modes break out and escape what is left.
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

// Gives -1 for anything but a hex digit, so callers check with IsHex before they shift the result.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHex(char c) { return Unhex(c) >= 0; }

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The parser takes non-ASCII bytes of a zone only as they are, never
    // escaped, so they are written that way.
    if (!ShouldEscape(c, mode) || (mode == Mode::kZone && c >= 0x80)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first: a '?' (0x3F) in a path becomes "%3F". SetPath compares this output
      // with its input, so the uppercase digits also decide whether raw_path is kept.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Decodes %XX escapes; the error texts are those of the reference URL parser.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  // The first pass only validates, which lets the second decode without checks.
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must be there before they are read: "%4" at the end of the text fails here,
      // and substr cuts the quoted piece to what is left.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // Only "%25" may escape in a host; other escapes of ASCII are refused
      // there (non-ASCII UTF-8 escapes are allowed).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // A zone may escape '%', a space, and characters that could stand bare in a host: "%41"
      // passes, "%2F" does not.
      if (mode == Mode::kZone) {
        const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
          return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
        }
      }
      i += 2;
      continue;
    }
    // Raw non-ASCII bytes pass in a host; raw ASCII must be a character that Escape would leave
    // bare.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Error::New("invalid character " + Quote(std::string_view(&s[i], 1)) + " in host name");
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The host as the URL's text carries it: the zone of an IPv6 literal has
// escaping rules of its own.
std::string EscapeHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    const size_t zone = host.find('%');
    // The '%' goes with the zone part, where it is written "%25": "[fe80::1%eth0]:80" becomes
    // "[fe80::1%25eth0]:80", which ParseHost turns back.
    if (close != std::string_view::npos && zone < close) {
      return Escape(host.substr(0, zone), Mode::kHost) + Escape(host.substr(zone, close - zone), Mode::kZone) +
             Escape(host.substr(close), Mode::kHost);
    }
  }
  return Escape(host, Mode::kHost);
}

// Accepts no port at all, a lone ":" and ":" followed by digits. The number's range is not
// checked, so ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives the decoded host with its port still attached and, for an IPv6 literal, its brackets;
// Hostname and Port take these apart later.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New("invalid port " + Quote(colon_port) + " after host");
    }
    // The zone starts at an escaped percent sign. The text is cut into three so that the looser
    // zone rules apply only between "%25" and the closing bracket.
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, i - zone), Mode::kZone));
      ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Only the text after the last colon is checked as a port.
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

// Checks the raw text before it is decoded. '%' is let through here because Unescape then checks
// the escapes.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default: return false;
    }
  }
  return true;
}

// Gives whether s could stand as an encoded text as it is. '%' passes without a look at its
// digits, which EscapedPath leaves to Unescape.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

Result<void> SetPath(Url& u, std::string_view p) {
  ASSIGN_OR_RETURN(u.path, Unescape(p, Mode::kPath));
  // raw_path is kept only when path alone could not reproduce the input. "/a%20b" decodes to "/a
  // b" and escapes back to the same text, so it is cleared; "/a%2Fb" decodes to "/a/b", so the
  // original is stored.
  if (Escape(u.path, Mode::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return Ok();
}

// Splits the scheme off; a text without a valid scheme has none.
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or one of these signs, so the whole text counts as
      // having none.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<Url> ParseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  Url u;
  // A lone "*" is kept whole as the path; EscapedPath has a matching case.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  ASSIGN_OR_RETURN(auto split, GetScheme(raw));
  u.scheme = std::move(split.first);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = split.second;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no leading slash the rest is opaque and is stored undecoded; path and host
    // stay empty.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Without a scheme, "1a:b" would be ambiguous and is refused, while "./a:b" passes because its
    // first segment is ".".
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  // "//host/p" has an authority even without a scheme, but "///p" without one is all path. After a
  // scheme, "///p" has an empty host and the path "/p".
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the userinfo, so an earlier one belongs to the user part and not to the
    // host.
    const size_t at = authority.rfind('@');
    ASSIGN_OR_RETURN(u.host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
      u.has_user = true;
      // Name and password are decoded apart, so a bad escape is reported as
      // it stands on its side of the first ":".
      const size_t colon = userinfo.find(':');
      ASSIGN_OR_RETURN(u.username, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
      if (colon != std::string_view::npos) {
        u.has_password = true;
        ASSIGN_OR_RETURN(u.password, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
      }
    }
  }
  RETURN_IF_ERROR(SetPath(u, rest));
  return u;
}

}  // namespace

Result<Url> ParseUrl(std::string_view raw) {
  // The first '#' is cut off before anything else, so a '?' or '/' in the fragment is never taken
  // for a query or path.
  const size_t hash = raw.find('#');
  std::string_view without = raw.substr(0, hash);
  auto u = ParseWithoutFragment(without);
  // This error quotes the text without its fragment, while a bad fragment below quotes the whole
  // text.
  if (!u.ok()) return Wrapf(u.error(), "parse {}", Quote(without));
  if (hash != std::string_view::npos) {
    auto frag = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!frag.ok()) return Wrapf(frag.error(), "parse {}", Quote(raw));
    u->fragment = std::move(*frag);
  }
  return u;
}

std::string Url::EscapedPath() const {
  // raw_path is only a hint: it is used if it is validly encoded and still decodes to path. After
  // a change to path alone, or for a raw "/a b", the path is escaped afresh.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  // Escape would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).push_back(':');
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      // A scheme with nothing after it gets no slashes; a scheme with an empty host and the path
      // "/a" gets "//" and so three in a row.
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += Escape(username, Mode::kUserPassword);
        if (has_password) out.append(":").append(Escape(password, Mode::kUserPassword));
        out.push_back('@');
      }
      out += EscapeHost(host);
    }
    std::string p = EscapedPath();
    // Without this slash a relative path would run into the host's name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    // With nothing before it, "a:b" would be read back as scheme "a"; "./a:b" keeps it a path.
    if (out.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(Escape(fragment, Mode::kFragment));
  return out;
}

// The host without port or brackets: "[::1]:5000" gives "::1". A colon that no valid port follows
// stays part of the name.
std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    const size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
  const size_t colon = h.rfind(':');
  // A colon before start lies inside the brackets: in "[::1]" the last one is at 2 and start is 5,
  // so there is no port.
  if (colon == std::string_view::npos || colon < start || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

// Resolves ".", ".." and repeated slashes by text alone, without looking at a file system. A
// trailing slash is dropped, and an empty result becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real segment can be removed, not a kept "..": "../a/../../b" gives "../../b". In a
      // rooted path a surplus ".." vanishes, so "/a/../../b" gives "/b".
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdot;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }

std::string EscapePathSegment(std::string_view segment) {
  // Dots are never escaped by Escape, so these two are spelled out; left bare, they would be path
  // steps rather than names.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return Escape(segment, Mode::kPathSegment);
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

// Gives the decoded pairs in their order, duplicates included. Malformed pairs are skipped without
// an error: "a=1&b&c;d=2&e=%zz" gives a with "1" and b with an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    raw = pair.size() < raw.size() ? raw.substr(pair.size() + 1) : std::string_view{};
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), Mode::kQueryComponent);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                          Mode::kQueryComponent);
    if (!key.ok() || !value.ok()) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // The stable sort keeps repeated keys in the order given, so the same input yields the same
  // text.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out.append(QueryEscape(k)).append("=").append(QueryEscape(v));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal from reading past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// IsLoopbackHost compares against this text to tell a missing port from other failures, so Split
// has to return this constant for that case.
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

using HostPort = std::pair<std::string, std::string>;

// The host and port of `hp`, or why it is not host:port.
std::variant<HostPort, std::string_view> Split(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return kMissingPort;
  std::string host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    // Also keeps the index end + 1 on the next line within the text.
    if (end + 1 == hp.size()) return kMissingPort;
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]80" has no port.
    if (end + 1 != i) return hp[end + 1] == ':' ? kTooManyColons : kMissingPort;
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    // An IPv6 address needs brackets here: "::1" splits into ":" and "1" and is refused.
    if (host.find(':') != std::string::npos) return kTooManyColons;
  }
  // j and k step over the brackets already matched, so only stray ones are found.
  if (hp.substr(j).find('[') != std::string_view::npos) return "unexpected '[' in address";
  if (hp.substr(k).find(']') != std::string_view::npos) return "unexpected ']' in address";
  return HostPort{host, std::string(hp.substr(i + 1))};
}

Error SplitError(std::string_view hp, std::string_view why) {
  return Error::New("address " + std::string(hp) + ": " + std::string(why));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto split = Split(hp);
  if (const auto* why = std::get_if<std::string_view>(&split)) return SplitError(hp, *why);
  return std::get<HostPort>(std::move(split));
}

bool IsLoopbackIp(std::string_view ip) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoop, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

Result<bool> IsLoopbackHost(std::string_view host) {
  // Both forms lack a port: Split would refuse the first for its colons, and inet_pton does not
  // take the brackets of the second.
  if (host == "::1" || host == "[::1]") return true;
  std::string name;
  auto split = Split(host);
  if (const auto* why = std::get_if<std::string_view>(&split)) {
    // A host without a port is fine; any other splitting problem is not.
    if (*why != kMissingPort) return SplitError(host, *why);
    name = std::string(host);
  } else if (std::get<HostPort>(split).second.empty()) {
    return Error::New("invalid host name format");
  } else {
    name = std::get<HostPort>(split).first;
  }
  // No name is looked up: apart from "localhost", a host name is not an IP and gives false.
  if (name == "localhost") name = "127.0.0.1";
  return IsLoopbackIp(name);
}

}  // namespace ctrimg
