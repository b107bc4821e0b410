#include "http/internal/tls_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <utility>

namespace ctrimg::transfer::internal {

namespace {

// libcurl's built-in CA bundle file and directory.
std::pair<std::string, std::string> CurlDefaults() {
  std::pair<std::string, std::string> out;
  CURL* e = curl_easy_init();
  if (e == nullptr) return out;
  char* file = nullptr;
  char* dir = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) out.first = file;
  if (curl_easy_getinfo(e, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) out.second = dir;
  curl_easy_cleanup(e);
  return out;
}

// nullptr when a file or directory given does not load. Stores live as
// long as the process: connections of any client may still hold them.
X509_STORE* BuildStore(const std::string& file, const std::string& dir) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if ((!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) ||
      (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) != 1)) {
    X509_STORE_free(store);
    return nullptr;
  }
  // As libcurl sets up its own store: a trusted intermediate certificate is
  // a trust anchor too.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

X509_STORE* SharedStore(const std::string& ca_file, const std::string& ca_dir) {
  static std::mutex mu;
  // Never destroyed, so that the stores stay reachable to the end.
  static auto& stores = *new std::map<std::pair<std::string, std::string>, X509_STORE*>;
  std::lock_guard lock(mu);
  auto key = std::pair{ca_file, ca_dir};
  if (auto it = stores.find(key); it != stores.end()) return it->second;
  static const auto defaults = CurlDefaults();
  X509_STORE* store = BuildStore(ca_file.empty() ? defaults.first : ca_file, ca_dir.empty() ? defaults.second : ca_dir);
  stores.emplace(std::move(key), store);
  return store;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The bundle file's text, read once per path; "" when it cannot be read.
const std::string& BundleText(const std::string& file) {
  static std::mutex mu;
  static std::map<std::string, std::string> texts;
  std::lock_guard lock(mu);
  if (auto it = texts.find(file); it != texts.end()) return it->second;
  std::string text;
  if (std::ifstream in(file, std::ios::binary); in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
  }
  return texts.emplace(file, std::move(text)).first->second;
}

}  // namespace

void UseTrustWithExtra(CURL* e, const std::string& ca_file, const std::string& ca_dir,
                       const std::string& extra_pem) {
  static const auto defaults = CurlDefaults();
  const std::string& file = ca_file.empty() ? defaults.first : ca_file;
  const std::string& dir = ca_dir.empty() ? defaults.second : ca_dir;
  // libcurl reads no CA file when a blob is given, so the blob carries the
  // bundle too; the directory still applies.
  std::string pem = file.empty() ? std::string() : BundleText(file);
  pem += extra_pem;
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  if (!dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, dir.c_str());
}

void UseSharedTrust(CURL* e, const std::string& ca_file, const std::string& ca_dir) {
  if (X509_STORE* store = SharedStore(ca_file, ca_dir)) {
    // No paths for libcurl, so that it loads nothing itself.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
    return;
  }
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
}

}  // namespace ctrimg::transfer::internal
