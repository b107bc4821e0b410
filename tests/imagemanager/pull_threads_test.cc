// The threads of a pull: however many layers an image has, the client's
// process stays within a fixed number of threads, counted from the kernel's
// figure for the process while the pull runs, and starts no more than a
// fixed number of threads over the whole pull, counted exactly as each one
// starts (testenv/thread_census.h): a thread per layer or per piece, or a
// pool that ends idle threads and starts them again, shows there and not in
// the peak. The daemon is a process of its own, so that every thread
// counted is the client's (its gRPC library's included) or the test's
// sampler.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "imagemanager/containerd.h"
#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"
#include "testenv/thread_census.h"
#include "tests/support/child_process.h"
#include "tests/support/matchers.h"
#include "tests/support/wait.h"

namespace ctrimg {
namespace {

using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::WaitUntil;

constexpr size_t kThreadLimit = 64;
// Threads started during one pull, gRPC's included. Well above what the pull
// starts today and far below one for each of 300 layers.
constexpr long kStartedLimit = 200;

// The "Threads:" line of /proc/self/status.
size_t ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      size_t n = 0;
      in >> n;
      return n;
    }
    std::getline(in, key);
  }
  return 0;
}

// The most threads the process had while it lived, sampled every
// millisecond (pool threads stay for seconds after their last task, so a
// peak lasts far longer than that).
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this](std::stop_token t) {
      while (!t.stop_requested()) {
        const size_t n = ProcessThreads();
        if (n > peak_.load()) peak_ = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  size_t peak() const { return peak_.load(); }

 private:
  std::atomic<size_t> peak_{0};
  std::jthread sampler_;  // last: it uses peak_
};

struct Shape {
  const char* name;
  int layers;
  int64_t layer_bytes;  // several 1 MiB pieces each: a Write stream reads answers ahead
  unsigned connections;
};

class PullThreads : public ::testing::TestWithParam<Shape> {};

TEST_P(PullThreads, ManyLayersStayWithinTheThreadLimit) {
  const Shape& shape = GetParam();
  testenv::TempDir tmp("pull-threads-");
  const std::string socket = tmp.str() + "/containerd.sock";
  testsupport::ChildProcess::Options opts;
  // Its state in the test's folder: the daemon is killed at the end, and a
  // state folder of its own choosing would stay behind.
  opts.args = {"--socket", socket, "--state", tmp.str() + "/state"};
  testsupport::ChildProcess daemon(CTRIMG_STANDIN_DAEMON, std::move(opts));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }));

  auto registry = testenv::TestRegistry::Start();
  testenv::ImageRecipe recipe;
  recipe.index = false;
  recipe.layers = shape.layers;
  recipe.files_per_layer = 1;
  recipe.bytes_per_file = shape.layer_bytes;
  recipe.gzip_layers = false;
  testenv::SeedImage(*registry, "library/many", "v1", recipe);

  auto mgr = NewImageManager(socket, "moby");
  ASSERT_THAT(mgr, IsOk());
  const size_t before = ProcessThreads();
  size_t peak = 0;
  testenv::ThreadsStarted started;
  {
    ThreadPeak sampler;
    const testenv::ThreadsStarted at_start = testenv::StartedSoFar();
    PullOptions pull;
    pull.registry.max_connections = shape.connections;
    ASSERT_THAT((*mgr)->Pull(registry->host() + "/library/many:v1", pull), IsOk());
    started = testenv::StartedSoFar() - at_start;
    peak = sampler.peak();
  }
  const std::string started_text = std::to_string(started.by[0]) + " ours, " + std::to_string(started.by[1]) +
                                   " curl's, " + std::to_string(started.by[2]) + " gRPC's";
  EXPECT_LE(peak, kThreadLimit) << "threads before the pull: " << before;
  EXPECT_LE(started.total, kStartedLimit) << "threads started during the pull: " << started_text;
  std::printf("peak threads %zu (before the pull %zu); started during the pull %ld: %s\n", peak, before,
              started.total, started_text.c_str());
  EXPECT_LE(WorkerPool::Shared().peak_threads(), WorkerPool::Shared().limit());
  RecordProperty("peak_threads", static_cast<int>(peak));
  RecordProperty("threads_started", static_cast<int>(started.total));
}

INSTANTIATE_TEST_SUITE_P(Shapes, PullThreads,
                         ::testing::Values(Shape{"300x64KiB", 300, 64 << 10, 1},
                                           Shape{"40x3MiB", 40, 3 << 20, 1},
                                           Shape{"300x64KiBOver16Connections", 300, 64 << 10, 16}),
                         [](const ::testing::TestParamInfo<Shape>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ctrimg
