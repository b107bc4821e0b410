// How the command line shows sizes, digests and image listings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "imagemanager/containerd.h"

namespace ctrimg::cli {

// Bytes in binary units with one decimal above 1 KiB: "512 B", "1.5 KiB",
// "552.1 MiB", "2.0 GiB".
std::string HumanBytes(int64_t n);

// The first 12 hexadecimal digits of a digest, without its algorithm.
std::string ShortDigest(std::string_view digest);

// `rows` as columns padded to their widest cell, three blanks apart, one
// line each.
std::string Columns(const std::vector<std::vector<std::string>>& rows);

// The table of `images`: a header NAME DIGEST SIZE PINNED and one row per
// image, columns padded to their widest cell. An unknown size shows "-".
std::string ImagesTable(const std::vector<ImageDetails>& images);

// The JSON array of `images`, one object each with "name", "digest",
// "mediaType", "size" (bytes; null when unknown), "pinned" and "labels".
std::string ImagesJson(const std::vector<ImageDetails>& images);

// The disk usage for people: NAME SIZE UNIQUE SNAPSHOTS PINNED per image,
// a blank line, then the namespace's totals (content, snapshots, ingests)
// with their counts and sizes.
std::string DiskUsageTable(const DiskUsageReport& du);

// The disk usage as one JSON object: "images" (each with "name", "digest",
// "size", "unique", "snapshots" in bytes and "pinned"), "totals" ("content",
// "snapshots", "ingests", each with "count" and "bytes") and
// "snapshotters".
std::string DiskUsageJson(const DiskUsageReport& du);

// `v` as one line of JSON; text that is not UTF-8 is replaced, never
// refused.
std::string JsonText(const nlohmann::json& v);

}  // namespace ctrimg::cli
