/*
 * Calls getrandom until the span is full, since one call may return fewer bytes than asked for.
 */
#include "base/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ctrimg {

void SecureRandomBytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    // A signal interrupted the call before it delivered bytes, so the same range is requested
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "fatal: failed to read random bytes: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
}

}  // namespace ctrimg
