/*
 * Picks the proxy URL for a request, or none, from two proxy settings and a comma-separated
 * exclusion list. The constructor parses the list once into entries of three kinds: address,
 * address range and domain. For a request, ProxyFor chooses the proxy by scheme, splits the port
 * off the host and asks UseProxy, which walks the entries until one excludes the host. Addresses
 * are compared as 16 bytes and names in lower case, so list and request must both go through
 * ParseIp and AsciiLower.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/url.h"

namespace ctrimg::transfer {
namespace {

// An upper-case variable that is set but empty counts as unset, so the lower-case one is still
// tried.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses an IP literal into 16 bytes (IPv4 as IPv4-mapped IPv6).
bool ParseIp(std::string_view s, unsigned char out[16]) {
  // inet_pton needs a terminated string, which a view does not promise. An IPv4 address and its
  // ::ffff: spelling give the same 16 bytes, so either matches the other.
  const std::string str(s);
  unsigned char v4[4];
  if (inet_pton(AF_INET, str.c_str(), v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, str.c_str(), out) == 1;
}

bool IsV4Mapped(const unsigned char ip[16]) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip, kPrefix, 12) == 0;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig(Env("HTTPS_PROXY", "https_proxy"), Env("HTTP_PROXY", "http_proxy"),
                     Env("NO_PROXY", "no_proxy"));
}

ProxyConfig::ProxyConfig(std::string https_proxy, std::string http_proxy, std::string no_proxy)
    : https_(std::move(https_proxy)), http_(std::move(http_proxy)) {
  std::string_view rest = no_proxy;
  while (true) {
    const size_t comma = rest.find(',');
    std::string p = AsciiLower(Trim(rest.substr(0, comma)));
    if (!p.empty()) {
      // A lone * settles the whole list: UseProxy tests the flag before it looks at entries, so
      // the rest need not be parsed.
      if (p == "*") {
        all_excluded_ = true;
        return;
      }
      Entry e;
      // CIDR
      if (const size_t slash = p.find('/'); slash != std::string::npos) {
        unsigned char ip[16];
        const std::string addr = p.substr(0, slash);
        const std::string bits = p.substr(slash + 1);
        const bool v4 = addr.find(':') == std::string::npos;
        char* end = nullptr;
        const long n = std::strtol(bits.c_str(), &end, 10);
        // A range with a bad address or prefix length is dropped without an error, and the entries
        // after it still count.
        if (!bits.empty() && *end == '\0' && ParseIp(addr, ip) && n >= 0 && n <= (v4 ? 32 : 128)) {
          e.kind = Entry::kCidr;
          std::memcpy(e.net, ip, 16);
          // The prefix counts from the start of the mapped form, whose first 96 bits are fixed: an
          // IPv4 /12 is kept as 108.
          e.prefix = static_cast<int>(v4 ? n + 96 : n);
          entries_.push_back(e);
        }
      } else {
        std::string host = p;
        if (auto hp = SplitHostPort(p); hp.ok()) {
          if (hp->first.empty()) goto next;
          host = hp->first;
          e.port = hp->second;
        }
        if (unsigned char ip[16]; ParseIp(host, ip)) {
          e.kind = Entry::kIp;
          std::memcpy(e.net, ip, 16);
          entries_.push_back(e);
        } else if (!host.empty()) {
          // "*.example.com" becomes ".example.com"; plain "example.com" gets the same dotted form,
          // with match_host set to let the bare name in.
          if (host.rfind("*.", 0) == 0) host = host.substr(1);
          if (host[0] != '.') {
            e.match_host = true;
            host = "." + host;
          }
          e.kind = Entry::kDomain;
          e.host = host;
          entries_.push_back(e);
        }
      }
    }
  next:
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
}

bool ProxyConfig::UseProxy(std::string_view host, std::string_view port) const {
  if (host == "localhost") return false;
  unsigned char ip[16];
  const bool is_ip = ParseIp(host, ip);
  if (is_ip && IsLoopbackIp(host)) return false;
  if (all_excluded_) return false;
  const std::string name = AsciiLower(host);
  for (const Entry& e : entries_) {
    switch (e.kind) {
      case Entry::kCidr: {
        if (!is_ip) break;
        int bits = e.prefix;
        bool match = true;
        // Compares whole bytes, then the leftover bits under a mask. Prefix 108 takes 13 whole
        // bytes and 4 bits (mask 0xf0) of the next: if that byte is 16 (0x10) in the range, 20
        // (0x14) matches and 32 (0x20) does not.
        for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
          const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
          if ((ip[i] & mask) != (e.net[i] & mask)) {
            match = false;
            break;
          }
        }
        if (match && (e.prefix < 96 || IsV4Mapped(ip) == IsV4Mapped(e.net))) return false;
        break;
      }
      case Entry::kIp:
        if (is_ip && std::memcmp(ip, e.net, 16) == 0 && (e.port.empty() || e.port == port)) return false;
        break;
      case Entry::kDomain: {
        const bool suffix = name.size() >= e.host.size() &&
                            name.compare(name.size() - e.host.size(), e.host.size(), e.host) == 0;
        if ((suffix || (e.match_host && name == std::string_view(e.host).substr(1))) &&
            (e.port.empty() || e.port == port)) {
          return false;
        }
        break;
      }
    }
  }
  return true;
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host) const {
  const std::string& proxy = scheme == "https" ? https_ : scheme == "http" ? http_ : https_;
  if (proxy.empty() || (scheme != "https" && scheme != "http")) return "";
  // The scheme's default port stands in when the host names none, so an exclusion of
  // "example.com:443" also covers an https request to plain "example.com".
  std::string name(host), port(scheme == "https" ? "443" : "80");
  if (auto hp = SplitHostPort(host); hp.ok()) {
    name = hp->first;
    if (!hp->second.empty()) port = hp->second;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // An IPv6 literal without a port loses its brackets here, since ParseIp takes only the bare
    // address.
    name = std::string(host.substr(1, host.size() - 2));
  }
  if (!UseProxy(name, port)) return "";
  return proxy;
}

}  // namespace ctrimg::transfer
