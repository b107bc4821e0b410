// Image archives: any bytes read in one pass as a plain, gzip or zstd tar,
// then interpreted and named. Whatever is accepted keeps every path and
// link target inside the archive, and every generated document is stored
// under its own digest.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_reader.h"
#include "archive/layout.h"
#include "oci/digest.h"

using namespace ctrimg;
using namespace ctrimg::transfer;
using namespace ctrimg::transfer::archive;

namespace {

bool Inside(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// Hashes what streams past, reading it in small pieces.
Result<std::string> Drain(const EntryInfo&, ReadSeeker& body) {
  Sha256 h;
  char buf[512];
  while (true) {
    ASSIGN_OR_RETURN(size_t n, body.Read(std::span<char>(buf)));
    if (n == 0) return h.Digest();
    h.Update(buf, n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t off = 0; off < size;) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) __builtin_trap();
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  auto c = ReadArchive(fd, "fuzz.tar", Drain);
  ::close(fd);
  if (!c.ok()) return 0;
  for (const auto& [path, bytes] : c->documents) {
    if (!Inside(path)) __builtin_trap();
  }
  for (const auto& [path, info] : c->blobs) {
    if (!Inside(path) || !info.digest) __builtin_trap();
  }
  for (const auto& [path, target] : c->links) {
    if (!Inside(path) || !Inside(target)) __builtin_trap();
  }
  auto l = InterpretLayout(*c, "fuzz.tar");
  if (!l.ok()) return 0;
  for (const auto& [digest, bytes] : l->generated) {
    if (Sha256Digest(bytes) != digest) __builtin_trap();
  }
  for (std::string_view flag : {"", "repo", "repo:tag"}) (void)NameImages(*l, flag);
  return 0;
}
