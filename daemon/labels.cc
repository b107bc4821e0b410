/*
 * Builds and checks label keys and values for stored blobs, and makes short strings for unique
 * names. The functions send no requests and share no state, and the strings they return do not
 * refer to their arguments.
 */
#include "daemon/labels.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/base64.h"
#include "base/secure_random.h"

#include "oci/media_types.h"

namespace ctrimg::transfer {

Labels ChildLabels(const std::vector<Descriptor>& children) {
  Labels out;
  std::map<std::string_view, int> counters;
  for (const Descriptor& c : children) {
    std::string_view family = kLabelChildOther;
    if (IsConfigType(c.media_type)) {
      family = kLabelChildConfig;
    } else if (IsManifestType(c.media_type)) {
      family = kLabelChildManifest;
    } else if (IsLayerType(c.media_type)) {
      family = kLabelChildLayer;
    }
    // Counts per family, in the order of the children. A family "x." gives "x.0" and "x.1"; a
    // family "x" gives "x" and then "x1", so a repeated kind does not reuse a key.
    int n = counters[family]++;
    std::string key(family);
    if (key.ends_with('.') || n > 0) key += std::to_string(n);
    out.emplace_back(std::move(key), c.digest);
  }
  return out;
}

// Leaves the port out of the key: "host:5000" counts as "host", "[::1]:5000" as "::1", and a bare
// "::1" stays whole.
std::string DistributionSourceKey(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    size_t end = name.find(']');
    name = end == std::string_view::npos ? name.substr(1) : name.substr(1, end - 1);
  } else if (size_t colon = name.rfind(':');
             colon != std::string_view::npos && name.find(':') == colon) {
    // One colon separates the port; several without brackets are an IPv6
    // address written bare.
    name = name.substr(0, colon);
  }
  return std::string(kLabelDistributionSource) + "." + std::string(name);
}

// Works on comma-separated lists and drops empty entries: "b,,a" merged with "a" gives "a,b". An
// empty repository adds nothing.
std::string MergeDistributionSource(std::string_view existing, std::string_view repository) {
  std::vector<std::string_view> repos;
  size_t start = 0;
  while (start <= existing.size()) {
    size_t end = existing.find(',', start);
    if (end == std::string_view::npos) end = existing.size();
    if (end > start) repos.push_back(existing.substr(start, end - start));
    start = end + 1;
  }
  if (!repository.empty()) repos.push_back(repository);
  // std::unique removes only equal neighbours, so the sort must come first.
  std::sort(repos.begin(), repos.end());
  repos.erase(std::unique(repos.begin(), repos.end()), repos.end());
  std::string out;
  for (std::string_view r : repos) {
    if (!out.empty()) out += ',';
    out += r;
  }
  return out;
}

// Key and value count together, and a total equal to kMaxLabelSize passes. The error shows at most
// 64 bytes of the key.
Result<void> CheckLabelSize(std::string_view key, std::string_view value) {
  size_t total = key.size() + value.size();
  if (total <= kMaxLabelSize) return Ok();
  return Error::Wrap(
      fmt::format("label key and value length ({} bytes) greater than maximum size ({} bytes), key: {}",
                  total, kMaxLabelSize, key.substr(0, 64)),
      Error::OfClass(ErrorClass::kInvalidArgument));
}

std::string UniquePart() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The position within the current second, without leading zeros, so its length varies. It
  // repeats from one second to the next; the 24 random bits set such calls apart.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  unsigned char b[3];
  SecureRandomBytes(b);
  // Three bytes are four characters, without padding.
  return std::to_string(nanos) + "-" +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b), kBase64URL);
}

}  // namespace ctrimg::transfer
