#include "registry/hosts_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "base/url.h"

namespace ctrimg::transfer {
namespace {

namespace fs = std::filesystem;

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New("read error");
  return text.str();
}

std::string Resolve(const std::string& folder, const std::string& p) {
  return p.empty() || p[0] == '/' ? p : folder + "/" + p;
}

Result<void> AddCa(TlsOptions& tls, const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem.ok()) return Wrapf(pem.error(), "failed to read CA certificate {}", path);
  if (!tls.extra_ca_pem.empty() && tls.extra_ca_pem.back() != '\n') tls.extra_ca_pem.push_back('\n');
  tls.extra_ca_pem += *pem;
  return Ok();
}

// The built-in server of `domain`.
Result<RegistryHost> DefaultServer(std::string_view domain, bool plain_http) {
  RegistryHost h;
  ASSIGN_OR_RETURN(h.endpoint, EndpointFor(domain));
  if (plain_http) h.endpoint.scheme = "http";
  h.server = true;
  return h;
}

// Checks and reads the keys of one host: the top level for the server, a
// [host."URL"] table for a mirror.
class FileReader {
 public:
  FileReader(std::string path, std::string folder) : path_(std::move(path)), folder_(std::move(folder)) {}

  Error Invalid(const toml::source_region& at, const std::string& why) const {
    return Errorf("invalid hosts file {}: line {}, column {}: {}", path_, at.begin.line, at.begin.column, why);
  }

  Result<void> ReadHostKeys(const toml::table& t, RegistryHost& h) const {
    if (const toml::node* caps = t.get("capabilities")) {
      const toml::array* list = caps->as_array();
      if (list == nullptr) return Invalid(caps->source(), "capabilities must be a list of texts");
      h.capabilities = 0;
      for (const toml::node& c : *list) {
        const auto* s = c.as_string();
        if (s == nullptr) return Invalid(c.source(), "capabilities must be a list of texts");
        const std::string& v = s->get();
        if (v == "pull") h.capabilities |= kCapabilityPull;
        else if (v == "resolve") h.capabilities |= kCapabilityResolve;
        else if (v == "push") h.capabilities |= kCapabilityPush;
        else return Invalid(c.source(), "unknown capability \"" + v + "\"");
      }
    }
    if (const toml::node* ca = t.get("ca")) {
      std::vector<const toml::node*> items;
      if (const auto* list = ca->as_array()) {
        for (const toml::node& c : *list) items.push_back(&c);
      } else {
        items.push_back(ca);
      }
      for (const toml::node* c : items) {
        const auto* s = c->as_string();
        if (s == nullptr) return Invalid(c->source(), "ca must be a path or a list of paths");
        RETURN_IF_ERROR(AddCa(h.tls, Resolve(folder_, s->get())));
      }
    }
    if (const toml::node* client = t.get("client")) {
      std::vector<std::pair<std::string, std::string>> pairs;
      auto bad = [&](const toml::node& n) {
        return Invalid(n.source(), "client must be a path, a list of paths or a list of [cert, key] pairs");
      };
      if (const auto* s = client->as_string()) {
        pairs.emplace_back(s->get(), s->get());
      } else if (const auto* list = client->as_array()) {
        for (const toml::node& c : *list) {
          if (const auto* cs = c.as_string()) {
            pairs.emplace_back(cs->get(), cs->get());
          } else if (const auto* pair = c.as_array(); pair != nullptr && pair->size() == 2 &&
                                                      (*pair)[0].is_string() && (*pair)[1].is_string()) {
            pairs.emplace_back(*(*pair)[0].value<std::string>(), *(*pair)[1].value<std::string>());
          } else {
            return bad(c);
          }
        }
      } else {
        return bad(*client);
      }
      if (!pairs.empty()) {
        // One certificate is offered; further entries are kept for a
        // client that can choose among them by the server's request.
        h.tls.client_cert = Resolve(folder_, pairs[0].first);
        h.tls.client_key = Resolve(folder_, pairs[0].second);
      }
    }
    if (const toml::node* sv = t.get("skip_verify")) {
      const auto* b = sv->as_boolean();
      if (b == nullptr) return Invalid(sv->source(), "skip_verify must be true or false");
      h.tls.skip_verify = b->get();
    }
    if (const toml::node* hdr = t.get("header")) {
      const toml::table* ht = hdr->as_table();
      if (ht == nullptr) return Invalid(hdr->source(), "header must be a table");
      for (auto&& [name, value] : *ht) {
        const std::string n(name.str());
        if (const auto* s = value.as_string()) {
          h.headers.emplace_back(n, s->get());
        } else if (const auto* list = value.as_array()) {
          for (const toml::node& v : *list) {
            const auto* vs = v.as_string();
            if (vs == nullptr) return Invalid(v.source(), "header " + n + " must be a text or a list of texts");
            h.headers.emplace_back(n, vs->get());
          }
        } else {
          return Invalid(value.source(), "header " + n + " must be a text or a list of texts");
        }
      }
    }
    return Ok();
  }

  // The endpoint of a server or [host] URL.
  Result<Endpoint> EndpointOf(const toml::node& at, const std::string& raw, bool override_path) const {
    std::string text = raw;
    if (text.find("://") == std::string::npos) text = "https://" + text;
    auto u = ParseUrl(text);
    if (!u.ok()) return Invalid(at.source(), u.error().text());
    if ((u->scheme != "https" && u->scheme != "http") || u->host.empty()) {
      return Invalid(at.source(), "\"" + raw + "\" is not an http or https URL with a host");
    }
    Endpoint ep;
    ep.scheme = u->scheme;
    ep.host = u->host;
    std::string path = u->path.empty() ? "" : CleanPath(u->path);
    if (path == "/") path.clear();
    if (!override_path && (path.size() < 3 || path.compare(path.size() - 3, 3, "/v2") != 0)) path += "/v2";
    ep.path_prefix = path;
    return ep;
  }

  Result<bool> OverridePath(const toml::table& t) const {
    const toml::node* op = t.get("override_path");
    if (op == nullptr) return false;
    const auto* b = op->as_boolean();
    if (b == nullptr) return Invalid(op->source(), "override_path must be true or false");
    return b->get();
  }

 private:
  std::string path_;
  std::string folder_;
};

// Certificates of a host folder without hosts.toml.
Result<void> ReadCertFolder(const std::string& folder, RegistryHost& server) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  if (ec) return Wrapf(Error::New(ec.message()), "failed to read hosts folder {}", folder);
  std::sort(names.begin(), names.end());
  auto ends_with = [](const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (const std::string& n : names) {
    const std::string p = folder + "/" + n;
    if (ends_with(n, ".crt")) {
      RETURN_IF_ERROR(AddCa(server.tls, p));
    } else if (ends_with(n, ".cert") && server.tls.client_cert.empty()) {
      const std::string key = folder + "/" + n.substr(0, n.size() - 5) + ".key";
      if (!IsFile(key)) return Errorf("client certificate {} has no key file {}", p, key);
      server.tls.client_cert = p;
      server.tls.client_key = key;
    }
  }
  server.config_path = folder;
  return Ok();
}

}  // namespace

Result<std::vector<RegistryHost>> ParseHostsFile(std::string_view domain, std::string_view text,
                                                 const std::string& path, bool plain_http) {
  const std::string folder = fs::path(path).parent_path().string();
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Errorf("failed to parse hosts file {}: line {}, column {}: {}", path, e.source().begin.line,
                  e.source().begin.column, e.description());
  }
  FileReader reader(path, folder.empty() ? "." : folder);

  ASSIGN_OR_RETURN(RegistryHost server, DefaultServer(domain, plain_http));
  server.config_path = path;
  if (const toml::node* s = doc.get("server")) {
    const auto* str = s->as_string();
    if (str == nullptr) return reader.Invalid(s->source(), "server must be a URL");
    ASSIGN_OR_RETURN(bool override_path, reader.OverridePath(doc));
    ASSIGN_OR_RETURN(server.endpoint, reader.EndpointOf(*s, str->get(), override_path));
  }
  RETURN_IF_ERROR(reader.ReadHostKeys(doc, server));

  std::vector<RegistryHost> hosts;
  if (const toml::node* hs = doc.get("host")) {
    const toml::table* table = hs->as_table();
    if (table == nullptr) return reader.Invalid(hs->source(), "host must be a table of [host.\"URL\"] tables");
    // The parser keeps tables sorted by name; mirrors are tried in the
    // order the file lists them.
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (auto&& [url, node] : *table) entries.emplace_back(std::string(url.str()), &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& sa = a.second->source().begin;
      const auto& sb = b.second->source().begin;
      return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
    });
    for (const auto& [url, node] : entries) {
      const toml::table* t = node->as_table();
      if (t == nullptr) return reader.Invalid(node->source(), "host \"" + url + "\" must be a table");
      RegistryHost h;
      h.config_path = path;
      ASSIGN_OR_RETURN(bool override_path, reader.OverridePath(*t));
      ASSIGN_OR_RETURN(h.endpoint, reader.EndpointOf(*node, url, override_path));
      RETURN_IF_ERROR(reader.ReadHostKeys(*t, h));
      hosts.push_back(std::move(h));
    }
  }
  hosts.push_back(std::move(server));
  return hosts;
}

Result<std::vector<RegistryHost>> LoadRegistryHosts(std::string_view domain, const std::string& hosts_dir,
                                                    bool plain_http) {
  if (!hosts_dir.empty()) {
    std::string folder = hosts_dir + "/" + std::string(domain);
    if (!IsDir(folder)) folder = hosts_dir + "/_default";
    if (IsDir(folder)) {
      const std::string file = folder + "/hosts.toml";
      if (IsFile(file)) {
        auto text = ReadFile(file);
        if (!text.ok()) return Wrapf(text.error(), "failed to read hosts file {}", file);
        return ParseHostsFile(domain, *text, file, plain_http);
      }
      ASSIGN_OR_RETURN(RegistryHost server, DefaultServer(domain, plain_http));
      RETURN_IF_ERROR(ReadCertFolder(folder, server));
      return std::vector<RegistryHost>{std::move(server)};
    }
  }
  ASSIGN_OR_RETURN(RegistryHost server, DefaultServer(domain, plain_http));
  return std::vector<RegistryHost>{std::move(server)};
}

}  // namespace ctrimg::transfer
