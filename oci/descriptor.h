// The content descriptor of OCI images, as the pull passes it around.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ctrimg::transfer {

struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
  std::string os_version;
  std::vector<std::string> os_features;
};

struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> urls;     // alternative locations of the content
  std::optional<std::string> data;   // embedded content, already decoded
  std::optional<Platform> platform;
  std::string artifact_type;
};

}  // namespace ctrimg::transfer
