/*
 * Brings platforms to one spelling and ranks them against an ordered preference list. The matcher
 * normalises its preferences once, when built, and each candidate as Rank receives it, so plain
 * string equality is enough to compare them. Preferred uses Rank to pick one entry of an index.
 * Parsing and formatting work on the text alone and leave normalising to the matcher.
 */
#include "oci/platform.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace ctrimg::transfer {
namespace {

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for a negative char, which a byte
  // above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Platform Normalize(const Platform& in) {
  Platform p = in;
  p.os = Lower(p.os);
  if (p.os.empty()) p.os = "linux";
  if (p.os == "macos") p.os = "darwin";

  std::string arch = Lower(p.architecture);
  std::string variant = Lower(p.variant);
  if (arch == "i386") {
    arch = "386";
    variant.clear();
  } else if (arch == "x86_64" || arch == "x86-64" || arch == "amd64") {
    arch = "amd64";
    // Other variants stay, so amd64/v3 does not match a plain amd64 preference.
    if (variant == "v1") variant.clear();
  } else if (arch == "aarch64" || arch == "arm64") {
    arch = "arm64";
    if (variant == "8" || variant == "v8") variant.clear();
  } else if (arch == "armhf") {
    arch = "arm";
    // Replaces whatever variant was given: armhf with variant v6 still becomes arm/v7.
    variant = "v7";
  } else if (arch == "armel") {
    arch = "arm";
    variant = "v6";
  } else if (arch == "arm") {
    if (variant.empty() || variant == "7") {
      variant = "v7";
    } else if (variant == "5" || variant == "6" || variant == "8") {
      variant = "v" + variant;
    }
  }
  p.architecture = std::move(arch);
  p.variant = std::move(variant);
  return p;
}

PlatformMatcher::PlatformMatcher(std::vector<Platform> preferences) {
  prefs_.reserve(preferences.size());
  for (const Platform& p : preferences) prefs_.push_back(Normalize(p));
}

PlatformMatcher PlatformMatcher::Default() {
  Platform amd64, i386;
  amd64.os = i386.os = "linux";
  amd64.architecture = "amd64";
  i386.architecture = "386";
  return PlatformMatcher({amd64, i386});
}

PlatformMatcher PlatformSelection::Matcher() const {
  return preferred.empty() ? PlatformMatcher::Default() : PlatformMatcher(preferred);
}

std::optional<size_t> PlatformMatcher::Rank(const Platform& in) const {
  Platform p = Normalize(in);
  for (size_t i = 0; i < prefs_.size(); ++i) {
    const Platform& e = prefs_[i];
    // Variants must be equal too; there is no fallback from arm/v7 to arm/v6.
    if (p.os == e.os && p.architecture == e.architecture && p.variant == e.variant) return i;
  }
  return std::nullopt;
}

std::optional<size_t> PlatformMatcher::Preferred(
    const std::vector<Descriptor>& entries,
    const std::function<bool(const Descriptor&)>& eligible) const {
  std::optional<size_t> best;
  size_t best_rank = SIZE_MAX;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Descriptor& e = entries[i];
    if (eligible && !eligible(e)) continue;
    size_t rank = SIZE_MAX;
    if (e.platform) {
      auto r = Rank(*e.platform);
      if (!r) continue;
      rank = *r;
    }
    // Testing best as well lets an entry without a platform, whose rank is SIZE_MAX, be chosen
    // when nothing else is. The strict comparison keeps the earliest among equals. With the
    // default preferences, entries of no platform, 386 and amd64 are taken in turn, and index 2 is
    // returned.
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  return best;
}

std::optional<Platform> ParsePlatform(std::string_view s) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t slash = s.find('/', from);
    parts.emplace_back(s.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  for (const auto& p : parts) {
    // "linux/" splits into "linux" and an empty part, so it is refused here, not read as a missing
    // architecture.
    if (p.empty()) return std::nullopt;
  }
  Platform p;
  p.os = parts[0];
  p.architecture = parts[1];
  if (parts.size() == 3) p.variant = parts[2];
  return p;
}

std::string FormatPlatform(const Platform& p) {
  std::string out = p.os + "/" + p.architecture;
  if (!p.variant.empty()) out += "/" + p.variant;
  return out;
}

}  // namespace ctrimg::transfer
