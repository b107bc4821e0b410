/*
 * Sets glibc's trim threshold, clamped because mallopt takes an int.
 */
#include "base/heap.h"

#include <malloc.h>

#include <climits>

namespace ctrimg {

void KeepFreedHeap(size_t bytes) {
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes > INT_MAX ? INT_MAX : bytes));
}

}  // namespace ctrimg
