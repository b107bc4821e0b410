// References and digests: any text parses or fails cleanly, and what parses
// keeps the registry host as written and the repository below /v2.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "registry/endpoint.h"
#include "oci/digest.h"
#include "oci/reference.h"

using namespace ctrimg;
using namespace ctrimg::transfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ValidateDigest(text);
  auto ref = ParseReference(text);
  if (!ref.ok()) return 0;
  if (ref->domain.empty()) __builtin_trap();
  const std::string& repo = ref->repository;
  // An empty repository is accepted here, and testing for it first matters because front() and
  // back() are undefined on an empty string.
  if (!repo.empty() && (repo.front() == '/' || repo.back() == '/')) __builtin_trap();
  if (repo == ".." || repo.rfind("../", 0) == 0 || repo.find("/../") != std::string::npos) __builtin_trap();
  const std::string path = ManifestPath(repo, ref->object);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (path.rfind("/v2/", 0) != 0 || path.find("/manifests/") == std::string::npos) __builtin_trap();
  // A space or line break would split the HTTP request line, and "?" or "#" would end the path
  // early.
  if (path.find_first_of(" \r\n?#") != std::string::npos) __builtin_trap();
  (void)ValidateDigest(ref->Digest());
  if (auto ep = EndpointFor(ref->domain); ep.ok()) {
    if (ep->scheme != "http" && ep->scheme != "https") __builtin_trap();
  }
  return 0;
}
