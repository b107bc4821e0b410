// The daemon's list filters: each filter text is a comma-separated
// conjunction of selectors `path`, `path==value`, `path!=value` or
// `path~=regexp`, where path is dot-separated fields (a field may be
// double-quoted: labels."containerd.io/gc.ref.content.image"); a record
// matches when any filter text matches it. No filters match everything.
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/map.h>
#include <grpcpp/grpcpp.h>

namespace ctrimg::testenv::internal {

// The value of a field path of a record; nullopt when the record has no such
// field (a missing label).
using FieldGetter = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

class Filters {
 public:
  // INVALID_ARGUMENT with the daemon's wording for a filter that does not parse.
  static grpc::Status Parse(const std::vector<std::string>& texts, Filters* out);
  bool Match(const FieldGetter& get) const;

 private:
  struct Selector {
    std::vector<std::string> path;
    enum class Op { kPresent, kEqual, kNotEqual, kMatch } op = Op::kPresent;
    std::string value;
    std::regex re;
  };
  std::vector<std::vector<Selector>> any_;
};

// The value of a label path: ["labels", k...] → labels[k joined by "."].
std::optional<std::string> LabelField(const std::vector<std::string>& path,
                                      const google::protobuf::Map<std::string, std::string>& labels);

}  // namespace ctrimg::testenv::internal
