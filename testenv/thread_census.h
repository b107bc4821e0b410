// Who started each thread of this process, counted exactly: the program
// that links thread_census.cc defines pthread_create itself, ahead of the C
// library's, so every thread that any library starts (gRPC's, curl's, the
// standard library's for ours) passes through it. The creator is the
// nearest caller outside the C and C++ runtimes: gRPC (with abseil), curl
// (its threaded resolver), or ours (everything else, the client's code).
#pragma once

#include <sys/types.h>

namespace ctrimg::testenv {

enum class Creator { kOurs = 0, kCurl = 1, kGrpc = 2 };
inline constexpr int kCreators = 3;
inline constexpr const char* kCreatorNames[kCreators] = {"ours", "curl", "gRPC"};

// Threads started so far in this process, in all and by creator.
struct ThreadsStarted {
  long total = 0;
  long by[kCreators] = {};
};
ThreadsStarted StartedSoFar();

// Those started between two counts.
inline ThreadsStarted operator-(const ThreadsStarted& later, const ThreadsStarted& earlier) {
  ThreadsStarted d;
  d.total = later.total - earlier.total;
  for (int i = 0; i < kCreators; ++i) d.by[i] = later.by[i] - earlier.by[i];
  return d;
}

// The creator of a live thread of this process; kOurs for the main thread.
Creator CreatorOf(pid_t tid);

}  // namespace ctrimg::testenv
