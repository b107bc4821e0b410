/*
 * Turns sizes, digests and image lists into text for the commands to print. Both listings are
 * built whole in memory and returned as one string ending in a line break. The table shortens
 * digests and scales sizes through the helpers here, while the JSON keeps full digests and plain
 * byte counts.
 */
#include "cli/format.h"

#include <algorithm>

#include <fmt/format.h>

namespace ctrimg::cli {

std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024.0;
  // 1536 bytes give 1.5 and stay in KiB; 1048575 bytes give 1023.999, are divided once more and
  // show as "1.0 MiB". The bound on `u` keeps anything larger in PiB.
  size_t u = 0;
  // 1023.96 KiB would print as "1024.0 KiB"; the next unit reads better.
  while (v >= 1023.95 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string ShortDigest(std::string_view digest) {
  // A digest without a colon is cut from its start, and one shorter than 12 characters is returned
  // whole.
  if (size_t colon = digest.find(':'); colon != std::string_view::npos) {
    digest.remove_prefix(colon + 1);
  }
  return std::string(digest.substr(0, 12));
}

std::string ImagesTable(const std::vector<ImageDetails>& images) {
  std::vector<std::array<std::string, 4>> rows;
  rows.push_back({"NAME", "DIGEST", "SIZE", "PINNED"});
  for (const auto& i : images) {
    rows.push_back({i.Name, ShortDigest(i.Digest), i.Size ? HumanBytes(*i.Size) : "-",
                    i.Pinned ? "true" : "false"});
  }
  std::array<size_t, 4> width{};
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // Three spaces part the columns; the last cell gets no padding, so rows have no trailing
      // blanks.
      if (c + 1 < r.size()) line.append(width[c] - r[c].size() + 3, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string JsonText(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ImagesJson(const std::vector<ImageDetails>& images) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& i : images) {
    nlohmann::json o;
    o["name"] = i.Name;
    o["digest"] = i.Digest;
    o["mediaType"] = i.MediaType;
    o["size"] = i.Size ? nlohmann::json(*i.Size) : nlohmann::json(nullptr);
    o["pinned"] = i.Pinned;
    o["labels"] = nlohmann::json::object();
    for (const auto& [k, val] : i.Labels) o["labels"][k] = val;
    arr.push_back(std::move(o));
  }
  return JsonText(arr) + "\n";
}

}  // namespace ctrimg::cli
