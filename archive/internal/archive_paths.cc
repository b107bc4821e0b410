/*
 * Turns raw entry names and link targets into one slash-separated relative form and reads digests
 * out of names. CleanEntryPath and LinkTargetPath share SplitPath and Join, so equal places get
 * equal strings and can serve as map keys. The work is done on the text alone, without touching a
 * file system.
 */
#include "archive/internal/archive_paths.h"

#include <initializer_list>

namespace ctrimg::transfer::archive::internal {

// The results are views into `p`, which must outlive them. "./a//b/" gives "a" and "b".
std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    const size_t slash = p.find('/');
    std::string_view c = p.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

std::string Join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view c : parts) {
    if (!out.empty()) out += '/';
    out.append(c);
  }
  return out;
}

}  // namespace

bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> CleanEntryPath(std::string_view raw) {
  // Tested on the raw text because SplitPath drops the empty first component, and "/etc" would
  // pass as "etc".
  if (raw.starts_with('/')) return Errorf("absolute path");
  std::vector<std::string_view> parts = SplitPath(raw);
  for (std::string_view c : parts) {
    // Whole components only: "a..b" is a fine name, while "a/../b" is refused although it would
    // stay inside.
    if (c == "..") return Errorf("path holds \"..\"");
  }
  return Join(parts);
}

Result<std::string> LinkTargetPath(std::string_view link_path, std::string_view target, bool hard) {
  if (target.empty()) return Errorf("empty link target");
  if (target.starts_with('/')) return Errorf("absolute link target");
  std::vector<std::string_view> parts;
  if (!hard) {
    parts = SplitPath(link_path);
    // Drops the link's own name to leave its folder. For the link "a/b/l" and the target "../c",
    // [a, b] loses b and gains c, giving "a/c"; "../../../c" runs out of parents and fails.
    if (!parts.empty()) parts.pop_back();
  }
  for (std::string_view c : SplitPath(target)) {
    if (c != "..") {
      parts.push_back(c);
    } else if (parts.empty()) {
      return Errorf("link leads outside the archive");
    } else {
      parts.pop_back();
    }
  }
  if (parts.empty()) return Errorf("link leads to the archive's root");
  return Join(parts);
}

std::optional<std::string> DigestFromPath(std::string_view path) {
  constexpr std::string_view kBlobs = "blobs/sha256/";
  if (path.starts_with(kBlobs) && IsSha256Hex(path.substr(kBlobs.size()))) {
    return "sha256:" + std::string(path.substr(kBlobs.size()));
  }
  for (std::string_view ext : {".tar", ".json"}) {
    // The exact length keeps this to top-level names, 68 characters for .tar and 69 for .json. A
    // name that does not match is no error; it just gives no digest.
    if (path.size() == 64 + ext.size() && path.ends_with(ext) && IsSha256Hex(path.substr(0, 64))) {
      return "sha256:" + std::string(path.substr(0, 64));
    }
  }
  return std::nullopt;
}

}  // namespace ctrimg::transfer::archive::internal
