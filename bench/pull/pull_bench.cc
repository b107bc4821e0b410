// pull_bench: pulls generated images from the local registry into the
// stand-in daemon (a process of its own, so that this process is the client
// alone) and sets the pull beside its limits, measured in the same run:
//   (a) about 1 GiB in 8 layers: wall time, ratio to max(download, applies),
//       client CPU seconds per GiB, client peak memory;
//   (b) 100 layers of 1 MiB;
//   (c) the second pull of (a), which must send no blob data;
//   (d) the cost of watching a pull: pulls with a progress observer (and a
//       thread that samples its live offsets 10 times a second, as the
//       command line's drawing does) alternated with pulls without one;
// the download limit is every blob of (a) fetched at once by the curl
// command to /dev/null, the apply limit the stand-in applying those layers
// one after another.
//
//   pull_bench [--layer-mib N] [--tar] [--observer-only]
//     --layer-mib: size of each of the 8 layers of (a), default 128;
//     --tar: uncompressed layers instead of gzip (gzip of random data is
//            what real images mostly carry, and it makes the applies the
//            larger limit);
//     --observer-only: (d) alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/pull/standin_process.h"
#include "imagemanager/containerd.h"
#include "testenv/registry/fixture.h"
#include "transfer/unpack/chain_id.h"
#include "transfer/content/content_store.h"
#include "transfer/unpack/snapshotter.h"

namespace {

using Clock = std::chrono::steady_clock;
using ctrimg::testenv::ImageRecipe;
using ctrimg::testenv::SeededImage;
using ctrimg::testenv::TestRegistry;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resets the peak resident size that PeakMiB reports.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double PeakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct PullFigures {
  double wall = 0, cpu = 0, peak_mib = 0;
  size_t blob_gets = 0;
};

PullFigures Pull(ctrimg::Containerd& mgr, TestRegistry& reg, const std::string& ref) {
  reg.ClearRequests();
  ResetPeak();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  auto r = mgr.Pull(ref);
  PullFigures f;
  f.wall = Since(t0);
  f.cpu = CpuSeconds() - cpu0;
  f.peak_mib = PeakMiB();
  if (!r.ok()) {
    std::fprintf(stderr, "pull failed: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  for (const auto& q : reg.Requests()) f.blob_gets += q.path.find("/blobs/") != std::string::npos;
  return f;
}

// Every layer blob fetched at once by curl into /dev/null.
double CurlDownload(TestRegistry& reg, const std::string& repo, const SeededImage& img) {
  std::string cmd;
  for (const auto& d : img.layer_digests) {
    cmd += fmt::format("curl -s -o /dev/null {}/v2/{}/blobs/{} & ", reg.base_url(), repo, d);
  }
  cmd += "wait";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
  return Since(t0);
}

// The stand-in applying the layers one after another, on a snapshotter the
// pull did not use, from the blobs the pull stored.
double SequentialApplies(const std::string& socket, const SeededImage& img,
                         const std::vector<ctrimg::transfer::Descriptor>& layers) {
  grpc::ChannelArguments args;
  auto channel = grpc::CreateCustomChannel("unix://" + socket,
                                           grpc::InsecureChannelCredentials(), args);
  ctrimg::transfer::Daemon d{ctrimg::DaemonServices::On(channel), {}};
  ctrimg::RequestContext rc{"moby", "", {}};
  ctrimg::transfer::Snapshots snaps(d, "native");
  std::string parent;
  double applying = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string chain = ctrimg::transfer::NextChainID(parent, img.diff_ids[i]);
    std::string key = ctrimg::transfer::ExtractionKey(chain);
    auto mounts = snaps.Prepare(rc, key, parent, {});
    if (!mounts.ok()) {
      std::fprintf(stderr, "prepare: %s\n", mounts.error().text().c_str());
      std::exit(1);
    }
    const auto t0 = Clock::now();
    auto applied = snaps.Apply(rc, layers[i], *mounts);
    applying += Since(t0);
    if (!applied.ok() || !snaps.Commit(rc, chain, key, {}).ok()) {
      std::fprintf(stderr, "apply of layer %zu failed\n", i);
      std::exit(1);
    }
    parent = chain;
  }
  return applying;
}

}  // namespace

// (d): an observer that keeps every event and samples the live offsets of
// the downloads in flight at 10 Hz, like the command line's drawing.
class SamplingObserver : public ctrimg::PullObserver {
 public:
  SamplingObserver() : sampler_([this](std::stop_token t) { Sample(t); }) {}
  void Blob(const ctrimg::BlobEvent& e) override {
    std::lock_guard lock(mu_);
    live_[e.blob.digest] = e.live;
    ++events_;
  }
  int64_t sampled() const { return sampled_.load(); }

 private:
  void Sample(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lock(mu_);
      int64_t n = 0;
      for (const auto& [d, l] : live_) {
        if (l) n += l->load(std::memory_order_relaxed);
      }
      sampled_.store(n);
    }
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ctrimg::transfer::LiveOffset>> live_;
  size_t events_ = 0;
  std::atomic<int64_t> sampled_{0};
  std::jthread sampler_;
};

// Pulls of one image, each into a namespace of its own so that every pull
// fetches and applies everything, alternating with and without an
// observer; gives the medians of wall time and client CPU, (with, without).
void ObserverCost(const std::string& socket, TestRegistry& reg, int rounds) {
  ImageRecipe r;
  r.index = false;
  r.layers = 8;
  r.files_per_layer = 1;
  r.bytes_per_file = 32 << 20;
  r.gzip_layers = false;
  r.seed = 3;
  ctrimg::testenv::SeedImage(reg, "bench/watched", "v1", r);
  const std::string ref = reg.host() + "/bench/watched:v1";
  std::vector<double> wall[2], cpu[2];
  for (int i = 0; i < 2 * rounds; ++i) {
    // ABBA order, so that a drift of the machine's load favours neither.
    const int watched = (i % 4 == 1 || i % 4 == 2) ? 1 : 0;
    auto mgr = ctrimg::NewImageManager(socket, fmt::format("watch-{}", i));
    if (!mgr.ok()) std::exit(1);
    sync();
    SamplingObserver obs;
    ctrimg::PullOptions opts;
    if (watched) opts.observer = &obs;
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    auto pulled = (*mgr)->Pull(ref, opts);
    wall[watched].push_back(Since(t0));
    cpu[watched].push_back(CpuSeconds() - cpu0);
    if (!pulled.ok()) {
      std::fprintf(stderr, "pull failed: %s\n", pulled.error().text().c_str());
      std::exit(1);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("(d) 256 MiB in 8 layers, %d pulls each, alternated ABBA, medians:\n", rounds);
  for (int w = 0; w < 2; ++w) {
    std::printf("    %s:", w ? "with" : "without");
    for (double t : wall[w]) std::printf(" %.3f", t);
    std::printf("\n");
  }
  std::printf("    with an observer %.3f s (CPU %.3f s), without %.3f s (CPU %.3f s)\n",
              median(wall[1]), median(cpu[1]), median(wall[0]), median(cpu[0]));
  auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("    ratio with/without: wall %.3f (fastest pulls %.3f), client CPU %.3f\n",
              median(wall[1]) / median(wall[0]), least(wall[1]) / least(wall[0]),
              median(cpu[1]) / median(cpu[0]));
}

int main(int argc, char** argv) {
  int64_t layer_mib = 128;
  bool gzip = true;
  bool observer_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--layer-mib" && i + 1 < argc) layer_mib = std::atoll(argv[++i]);
    if (std::string(argv[i]) == "--tar") gzip = false;
    if (std::string(argv[i]) == "--observer-only") observer_only = true;
  }
  char tmpl[] = "/tmp/pull_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  benchutil::StandinProcess daemon(dir);
  auto reg = TestRegistry::Start();
  auto mgr = ctrimg::NewImageManager(daemon.socket(), "moby");
  if (!mgr.ok()) {
    std::fprintf(stderr, "%s\n", mgr.error().text().c_str());
    return 1;
  }

  setvbuf(stdout, nullptr, _IONBF, 0);
  if (observer_only) {
    ObserverCost(daemon.socket(), *reg, 12);
    mgr->reset();
    reg.reset();
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::printf("seeding...\n");
  std::fflush(stdout);
  ImageRecipe big;
  big.index = false;
  big.layers = 8;
  big.files_per_layer = 1;
  big.bytes_per_file = layer_mib << 20;
  big.gzip_layers = gzip;
  auto a = ctrimg::testenv::SeedImage(*reg, "bench/big", "v1", big);
  ImageRecipe many;
  many.index = false;
  many.layers = 100;
  many.files_per_layer = 1;
  many.bytes_per_file = (1 << 20) - 2048;  // about 1 MiB per layer with tar headers
  many.gzip_layers = false;
  many.seed = 2;
  std::printf("seeded (a)\n");
  auto b = ctrimg::testenv::SeedImage(*reg, "bench/many", "v1", many);
  std::printf("seeded (b)\n");
  double total_bytes = 0;
  for (auto s : a.layer_sizes) total_bytes += double(s);
  const double gib = total_bytes / double(1 << 30);

  // Each measured step starts with the page cache written back, so that no
  // step pays for the disk writes of the one before (seeding writes 1 GiB).
  sync();
  const double download = CurlDownload(*reg, "bench/big", a);
  std::printf("downloaded with curl\n");
  sync();
  auto pa = Pull(**mgr, *reg, reg->host() + "/bench/big:v1");
  std::printf("pulled (a)\n");

  std::vector<ctrimg::transfer::Descriptor> layers;
  for (size_t i = 0; i < a.layer_digests.size(); ++i) {
    ctrimg::transfer::Descriptor l;
    l.media_type = gzip ? "application/vnd.oci.image.layer.v1.tar+gzip"
                        : "application/vnd.oci.image.layer.v1.tar";
    l.digest = a.layer_digests[i];
    l.size = a.layer_sizes[i];
    layers.push_back(l);
  }
  sync();
  const double applies = SequentialApplies(daemon.socket(), a, layers);
  sync();
  auto pb = Pull(**mgr, *reg, reg->host() + "/bench/many:v1");
  auto pc = Pull(**mgr, *reg, reg->host() + "/bench/big:v1");

  const double limit = std::max(download, applies);
  std::printf("(a) %.2f GiB in %zu layers\n", gib, a.layer_digests.size());
  std::printf("    limit: curl download %.2f s, sequential applies %.2f s\n", download, applies);
  std::printf("    pull %.2f s, ratio to max(download, applies) %.2f\n", pa.wall, pa.wall / limit);
  std::printf("    client CPU %.2f s/GiB, client peak memory %.1f MiB\n", pa.cpu / gib,
              pa.peak_mib);
  std::printf("(b) 100 layers of 1 MiB: pull %.2f s, client CPU %.2f s, peak %.1f MiB\n",
              pb.wall, pb.cpu, pb.peak_mib);
  std::printf("(c) second pull of (a): %.3f s, blob requests %zu\n", pc.wall, pc.blob_gets);
  ObserverCost(daemon.socket(), *reg, 12);
  mgr->reset();
  reg.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
