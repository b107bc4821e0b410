#include "policy/internal/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ctrimg::transfer::policy::internal {

std::string SizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Result<std::string> ReadBoundedFile(const std::string& path, size_t limit) {
  // Without O_NONBLOCK a FIFO named as a key would hang the open until a
  // writer came; it is refused below like any file that is not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::New(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::New(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  // One byte past the bound tells a file at the bound from a larger one,
  // also when it grows while it is read.
  std::string data(limit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return Error::New("larger than " + SizeText(limit));
  data.resize(got);
  return data;
}

}  // namespace ctrimg::transfer::policy::internal
