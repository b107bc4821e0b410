// The platforms an operation asks for, and how a descriptor's platform is
// matched against them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oci/descriptor.h"

namespace ctrimg::transfer {

// The canonical spelling of a platform: the operating system lower-cased
// ("" → "linux", "macos" → "darwin"), the architecture and variant
// lower-cased and folded (i386 → 386, x86_64/x86-64 → amd64 without variant
// v1, aarch64 → arm64 without variant 8/v8, armhf → arm/v7, armel → arm/v6,
// arm → arm/v7 unless a variant 5, 6 or 8 is named). The version and
// features are kept as given.
Platform Normalize(const Platform& p);

// "OS/ARCH[/VARIANT]", each part non-empty, as people write a platform on
// the command line; none for anything else. Not normalised.
std::optional<Platform> ParsePlatform(std::string_view s);

// "OS/ARCH[/VARIANT]": the form ParsePlatform reads.
std::string FormatPlatform(const Platform& p);

// An ordered preference list of platforms. A platform matches an entry when
// its normalised operating system, architecture and variant all equal the
// entry's; the version and features are not compared.
class PlatformMatcher {
 public:
  explicit PlatformMatcher(std::vector<Platform> preferences);
  // linux/amd64, then linux/386: the host of this program and what it runs.
  static PlatformMatcher Default();

  bool Match(const Platform& p) const { return Rank(p).has_value(); }
  // The index of the first entry that p matches; a lower rank is preferred.
  std::optional<size_t> Rank(const Platform& p) const;
  // The entry of an index to follow: the lowest rank, an entry that names no
  // platform after every ranked one, the earliest among equals. Entries whose
  // platform does not match, or that `eligible` refuses, are never chosen.
  std::optional<size_t> Preferred(
      const std::vector<Descriptor>& entries,
      const std::function<bool(const Descriptor&)>& eligible = {}) const;

 private:
  std::vector<Platform> prefs_;  // normalised
};

// Which platforms of an image a pull, an import, an export or a push takes:
// the host's, one or several given, or all of them. A plain struct: the
// default is the host's.
struct PlatformSelection {
  // In order of preference; empty: the host's (PlatformMatcher::Default).
  // With `all` they still choose the one platform that only one can be
  // (the manifest unpacked).
  std::vector<Platform> preferred;
  // Every child of every index, not only the preferred one.
  bool all = false;

  PlatformMatcher Matcher() const;
  // The preferred platform alone, without `all`.
  PlatformSelection Narrowed() const { return {.preferred = preferred}; }
};

}  // namespace ctrimg::transfer
