// A directory of one's own for a test or a fixture, removed with everything
// in it when its owner goes. It lives under the system's temporary folder
// ($TMPDIR, else /tmp) with a name nobody else can have picked, so parallel
// runs and other users' runs never meet.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg::testenv {

class TempDir {
 public:
  // A new directory named `prefix` and six random characters. Throws
  // std::runtime_error ("mkdtemp TEMPLATE: REASON") when none can be made,
  // which fails the test that asked for it.
  explicit TempDir(std::string_view prefix = "ctrimg-test-");
  // The same, with the failure as an error.
  static Result<TempDir> Make(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The directory's own path as text.
  std::string str() const { return path_.string(); }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  struct Made {};
  TempDir(Made, std::filesystem::path p) : path_(std::move(p)) {}
  void Remove();
  std::filesystem::path path_;  // empty once moved from
};

}  // namespace ctrimg::testenv
