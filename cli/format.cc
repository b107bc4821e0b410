/*
 * Turns sizes, digests and image reports into the text that commands print, as padded tables or as
 * JSON. The table functions build rows of finished cells and leave the alignment to Columns; the
 * JSON functions build a value and leave the encoding to JsonText. Nothing here writes to a stream
 * or keeps state.
 */
#include "cli/format.h"

#include <algorithm>

#include <fmt/format.h>

namespace ctrimg::cli {

// Divides by 1024 until the value fits its unit: 1536 gives "1.5 KiB", and 1048550 (1023.97 KiB)
// moves on to "1.0 MiB". Past the last unit the number just grows. A negative count is below 1024
// and prints as plain bytes.
std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024.0;
  size_t u = 0;
  // 1023.96 KiB would print as "1024.0 KiB"; the next unit reads better.
  while (v >= 1023.95 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

// "sha256:0123456789abcdef" gives "0123456789ab". Without a colon the text is cut from its start,
// and a shorter one is returned whole.
std::string ShortDigest(std::string_view digest) {
  if (size_t colon = digest.find(':'); colon != std::string_view::npos) {
    digest.remove_prefix(colon + 1);
  }
  return std::string(digest.substr(0, 12));
}

// Two passes, since a width is known only after the last row. Rows may differ in length.
std::string Columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    if (width.size() < r.size()) width.resize(r.size());
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // Under a column 6 wide, "NAME" gets 6 - 4 + 3 = 5 blanks. The last cell of a row gets none,
      // so lines carry no trailing blanks.
      if (c + 1 < r.size()) line.append(width[c] - r[c].size() + 3, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string ImagesTable(const std::vector<ImageDetails>& images) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"NAME", "DIGEST", "SIZE", "PINNED"});
  for (const auto& i : images) {
    rows.push_back({i.Name, ShortDigest(i.Digest), i.Size ? HumanBytes(*i.Size) : "-",
                    i.Pinned ? "true" : "false"});
  }
  return Columns(rows);
}

std::string DiskUsageTable(const DiskUsageReport& du) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"NAME", "SIZE", "UNIQUE", "SNAPSHOTS", "PINNED"});
  for (const auto& i : du.Images) {
    rows.push_back({i.Name, HumanBytes(i.Size), HumanBytes(i.Unique), HumanBytes(i.SnapshotSize),
                    i.Pinned ? "true" : "false"});
  }
  const auto& t = du.Totals;
  // The totals go through a Columns call of their own, so long image names don't widen them.
  std::string out = Columns(rows) + "\n";
  out += Columns({{"TOTAL", "COUNT", "SIZE"},
                  {"content", std::to_string(t.Blobs), HumanBytes(t.ContentBytes)},
                  {"snapshots", std::to_string(t.Snapshots), HumanBytes(t.SnapshotBytes)},
                  {"ingests", std::to_string(t.Ingests), HumanBytes(t.IngestBytes)}});
  return out;
}

std::string DiskUsageJson(const DiskUsageReport& du) {
  nlohmann::json images = nlohmann::json::array();
  for (const auto& i : du.Images) {
    images.push_back({{"name", i.Name},
                      {"digest", i.Digest},
                      {"size", i.Size},
                      {"unique", i.Unique},
                      {"snapshots", i.SnapshotSize},
                      {"pinned", i.Pinned}});
  }
  const auto& t = du.Totals;
  nlohmann::json totals = {
      {"content", {{"count", t.Blobs}, {"bytes", t.ContentBytes}}},
      {"snapshots", {{"count", t.Snapshots}, {"bytes", t.SnapshotBytes}}},
      {"ingests", {{"count", t.Ingests}, {"bytes", t.IngestBytes}}},
  };
  return JsonText({{"images", std::move(images)},
                   {"totals", std::move(totals)},
                   {"snapshotters", du.Snapshotters}}) +
         "\n";
}

// The default error handler of dump throws on invalid UTF-8; replace puts U+FFFD there instead.
// Line breaks inside strings are escaped, so the result stays on one line.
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
    // Set before the loop so that an image without labels shows {} rather than lacking the key.
    o["labels"] = nlohmann::json::object();
    for (const auto& [k, val] : i.Labels) o["labels"][k] = val;
    arr.push_back(std::move(o));
  }
  return JsonText(arr) + "\n";
}

}  // namespace ctrimg::cli
