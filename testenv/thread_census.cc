// The pthread_create of thread_census.h: counts and classifies each thread,
// then starts it with the C library's own.
#include "testenv/thread_census.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace ctrimg::testenv {
namespace {

// Callers whose pthread_create resolves to the one below pass through here: it judges the creator
// from the call stack and hands it over in a heap-allocated Start. Trampoline, on the new thread,
// files it under the thread id before running the requested function. The id map needs the mutex;
// the counters are atomics.
std::atomic<long> g_total{0};
std::atomic<long> g_by[kCreators];

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<pid_t, Creator>& Creators() {
  static std::unordered_map<pid_t, Creator> map;
  return map;
}

bool Contains(const char* s, const char* part) { return s != nullptr && std::strstr(s, part) != nullptr; }

// From the frames of `pthread_create` below: its caller's.
Creator Classify(void* self) {
  void* frames[32];
  const int n = backtrace(frames, 32);
  bool past_self = false;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    // dladdr names the symbol enclosing a return address, so frames up to our own pthread_create
    // are skipped.
    if (info.dli_saddr == self) {
      past_self = true;
      continue;
    }
    if (!past_self) continue;
    const char* base = std::strrchr(info.dli_fname, '/');
    base = base != nullptr ? base + 1 : info.dli_fname;
    // A std::thread starts inside libstdc++; skipping runtime frames credits the library that
    // asked for it.
    if (Contains(base, "libc.so") || Contains(base, "libstdc++") || Contains(base, "libgcc")) continue;
    if (Contains(base, "grpc") || Contains(base, "libgpr") || Contains(base, "absl") || Contains(base, "upb") ||
        Contains(base, "address_sorting")) {
      return Creator::kGrpc;
    }
    if (Contains(base, "libcurl")) return Creator::kCurl;
    return Creator::kOurs;
  }
  return Creator::kOurs;
}

struct Start {
  void* (*fn)(void*);
  void* arg;
  Creator creator;
};

void* Trampoline(void* p) {
  const Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  {
    std::lock_guard lock(Mu());
    // Assignment, not insertion: the kernel reuses thread ids, and a stale entry must be
    // overwritten.
    Creators()[gettid()] = s.creator;
  }
  return s.fn(s.arg);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn Real() {
  // RTLD_NEXT looks past this object; finding our own definition would recurse forever.
  static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

// backtrace loads the unwinder on its first call: once here, not inside a
// library's thread start.
[[maybe_unused]] const int g_warm = [] {
  void* f[2];
  return backtrace(f, 2);
}();

}  // namespace

ThreadsStarted StartedSoFar() {
  // Loaded one by one, so while threads are starting the total may differ from the sum.
  ThreadsStarted t;
  t.total = g_total.load();
  for (int i = 0; i < kCreators; ++i) t.by[i] = g_by[i].load();
  return t;
}

Creator CreatorOf(pid_t tid) {
  std::lock_guard lock(Mu());
  const auto it = Creators().find(tid);
  // Ids never recorded, such as the main thread's, count as ours.
  return it == Creators().end() ? Creator::kOurs : it->second;
}

}  // namespace ctrimg::testenv

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  using namespace ctrimg::testenv;
  const Creator c = Classify(reinterpret_cast<void*>(&pthread_create));
  auto* start = new Start{fn, arg, c};
  const int rc = Real()(thread, attr, Trampoline, start);
  if (rc != 0) {
    // Trampoline never ran, so the Start is still ours; after success the new thread frees it.
    delete start;
    return rc;
  }
  g_total.fetch_add(1);
  g_by[static_cast<int>(c)].fetch_add(1);
  return 0;
}
