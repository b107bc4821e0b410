// How the process's allocator treats memory that is freed.
#pragma once

#include <cstddef>

namespace ctrimg {

// Keeps up to `bytes` of freed heap for reuse instead of handing it back to
// the kernel at once. A transfer streams a blob through buffers that gRPC
// and curl allocate and free for each message; with glibc's default, the
// freed top of the heap goes back to the kernel and the next message faults
// fresh zeroed pages in again, which costs more CPU than the bytes' copies.
// Process-wide (mallopt), so a program decides it in its main, before its
// threads start; a library never calls it on its own. Peak memory is not
// raised by it: only what was in use before is kept. Setting it also fixes
// glibc's mmap threshold at 128 KiB, so that larger blocks are mapped anew
// each time: the buffers of that size that a transfer reuses are kept by
// pools of their own, and a larger threshold would raise the peak.
void KeepFreedHeap(size_t bytes);

// What the command line keeps: more than a transfer's buffers in flight.
inline constexpr size_t kProgramKeptHeap = size_t{128} << 20;

}  // namespace ctrimg
