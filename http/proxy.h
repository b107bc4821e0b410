// Proxy selection from the environment, with the exclusions of NO_PROXY.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ctrimg::transfer {

class ProxyConfig {
 public:
  // HTTPS_PROXY or https_proxy, HTTP_PROXY or http_proxy, NO_PROXY or
  // no_proxy (the upper-case name wins when both are set).
  static ProxyConfig FromEnvironment();
  ProxyConfig(std::string https_proxy, std::string http_proxy, std::string no_proxy);

  // The proxy URL for a request to scheme://host (host with optional port),
  // or "" for a direct connection. "localhost" and loopback addresses are
  // never proxied. NO_PROXY entries: "*", host names (matching the name and
  // its subdomains; a leading "." or "*." matches subdomains only), IP
  // addresses and CIDR ranges, each with an optional ":port".
  std::string ProxyFor(std::string_view scheme, std::string_view host) const;

 private:
  struct Entry {
    enum Kind { kDomain, kIp, kCidr } kind = kDomain;
    std::string host;  // kDomain: ".name"
    std::string port;  // "" = any port
    bool match_host = false;  // kDomain: the bare name matches too
    unsigned char net[16] = {};  // kIp, kCidr: the address, IPv4 as v4-mapped
    int prefix = 0;
  };
  bool UseProxy(std::string_view host, std::string_view port) const;

  std::string https_;
  std::string http_;
  bool all_excluded_ = false;
  std::vector<Entry> entries_;
};

}  // namespace ctrimg::transfer
