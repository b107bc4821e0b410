/*
 * Creates a uniquely named directory through mkdtemp and deletes its tree with the owner. An empty
 * path_ means that nothing is owned, so moves clear their source and Remove returns early on it.
 */
#include "testenv/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace ctrimg::testenv {

namespace fs = std::filesystem;

Result<TempDir> TempDir::Make(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp writes over the six X characters in place, so the template is a mutable string and
  // must end with them.
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  }
  return TempDir(Made{}, fs::path(tmpl));
}

TempDir::TempDir(std::string_view prefix) {
  Result<TempDir> d = Make(prefix);
  if (!d.ok()) throw std::runtime_error(d.error().text());
  path_ = std::move(d->path_);
  d->path_.clear();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace ctrimg::testenv
