// pull_bench: pulls generated images into the stand-in daemon (a process of
// its own, so that this process is the client alone) from the local registry
// over TLS through the CONNECT proxy, as a pull from a remote registry goes
// (HTTP/1.1: the local registry speaks no HTTP/2), and sets each pull beside
// the same blobs fetched by one curl process in parallel over the same path,
// measured in the same run:
//   size cases:  8 layers of 16 MiB and 8 of 128 MiB (gzip); the second is
//                the 1 GiB case, also set beside the stand-in applying its
//                layers one after another;
//   count cases: 8 and 100 layers of 1 MiB (tar);
//   many small:  300 layers of 64 KiB (tar);
//   second pull: the 1 GiB image again (no blob request), beside the
//                resolution's requests alone (token and HEAD).
// For each pull: wall time, client CPU (this process's rusage), curl's CPU
// (its child rusage) and their ratio, and the client's peak memory.
// Then the cost of watching a pull: pulls with a progress observer (and a
// thread that samples its live offsets 10 times a second, as the command
// line's drawing does) alternated with pulls without one.
//
//   pull_bench [--quick] [--tar] [--observer-only] [--second-pull-only] [--only CASE]
//     --quick: the 1 GiB case is 8 layers of 32 MiB (a quick look, not the
//              figures);
//     --tar:   uncompressed layers in the size cases as well;
//     --observer-only: the cost of watching a pull alone;
//     --second-pull-only: the second pull alone, of 8 layers of 1 MiB, over
//              more rounds;
//     --only CASE: that case alone (its name as the table shows it, such as
//              "300 x 64 KiB"), without the observer's cost.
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
#include <vector>

#include <fmt/format.h>

#include "bench/pull/measure.h"
#include "daemon/call.h"
#include "bench/pull/standin_process.h"
#include "imagemanager/containerd.h"
#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"
#include "daemon/content_store.h"
#include "http/client.h"
#include "registry/remote.h"
#include "transfer/chain_id.h"
#include "daemon/snapshotter.h"

namespace {

using benchutil::Clock;
using benchutil::CpuSeconds;
using benchutil::Seconds;
using benchutil::Since;
using ctrimg::testenv::ImageRecipe;
using ctrimg::testenv::SeededImage;
using ctrimg::testenv::TestProxy;
using ctrimg::testenv::TestRegistry;

// The registry's name in references, reached through the proxy.
constexpr const char* kRegistryHost = "registry-1.docker.io";

// Resets the peak resident size that PeakMiB reports.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A size from /proc/self/status ("VmHWM", "VmRSS"), in MiB.
double StatusMiB(const std::string& field) { return benchutil::ProcStatus(field) / 1024.0; }

double PeakMiB() { return StatusMiB("VmHWM"); }

struct Figures {
  double wall = 0, cpu = 0, peak_mib = 0;
  // Resident at the pull's start: the libraries, and what earlier pulls in
  // this process freed and the allocator kept.
  double start_mib = 0;
  size_t blob_gets = 0;
  // Body bytes the client's HTTP layer copied per byte it received.
  double copies_per_byte = 0;
};

Figures Pull(ctrimg::Containerd& mgr, TestRegistry& reg, const std::string& ref) {
  reg.ClearRequests();
  ResetPeak();
  Figures f;
  f.start_mib = StatusMiB("VmRSS");
  const auto bodies0 = ctrimg::transfer::HttpClient::Shared().body_stats();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  auto r = mgr.Pull(ref);
  f.wall = Since(t0);
  f.cpu = CpuSeconds() - cpu0;
  f.peak_mib = PeakMiB();
  const auto bodies = ctrimg::transfer::HttpClient::Shared().body_stats();
  if (bodies.received > bodies0.received) {
    f.copies_per_byte = double(bodies.copied - bodies0.copied) / double(bodies.received - bodies0.received);
  }
  if (!r.ok()) {
    std::fprintf(stderr, "pull of %s failed: %s\n", ref.c_str(), r.error().text().c_str());
    std::exit(1);
  }
  for (const auto& q : reg.Requests()) f.blob_gets += q.path.find("/blobs/") != std::string::npos;
  return f;
}

// Every layer blob of `img`, fetched by one curl process in parallel (one
// connection per blob) through the proxy over TLS into /dev/null, with a
// token the registry accepts; its CPU is the child's own rusage.
Figures Curl(TestRegistry& reg, const TestProxy& proxy, const std::string& dir, const std::string& repo,
             const SeededImage& img) {
  const std::string config = dir + "/curl.conf";
  {
    std::ofstream c(config);
    c << "silent\nshow-error\nno-progress-meter\nfail\nparallel\nparallel-max = 300\n";
    c << "proxy = \"" << proxy.url() << "\"\n";
    c << "cacert = \"" << ctrimg::testenv::TestCA::Get().ca_file << "\"\n";
    c << "header = \"Authorization: Bearer " << reg.IssueToken({"repository:" + repo + ":pull"}) << "\"\n";
    for (const auto& d : img.layer_digests) {
      c << "url = \"https://" << kRegistryHost << "/v2/" << repo << "/blobs/" << d << "\"\n";
      c << "output = \"/dev/null\"\n";
    }
  }
  Figures f;
  const benchutil::CurlRun run = benchutil::RunCurlConfig(config);
  const rusage& ru = run.ru;
  f.wall = run.wall;
  f.cpu = Seconds(ru);
  f.peak_mib = double(ru.ru_maxrss) / 1024.0;
  return f;
}

// The stand-in applying the layers one after another, on a snapshotter the
// pull did not use, from the blobs the pull stored.
double SequentialApplies(const std::string& socket, const SeededImage& img, const std::string& media_type) {
  grpc::ChannelArguments args;
  auto channel = grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args);
  ctrimg::ChannelConnection d(channel);
  ctrimg::RequestContext rc{"moby", "", {}};
  ctrimg::transfer::Snapshots snaps(d, "native");
  std::string parent;
  double applying = 0;
  for (size_t i = 0; i < img.layer_digests.size(); ++i) {
    ctrimg::transfer::Descriptor layer;
    layer.media_type = media_type;
    layer.digest = img.layer_digests[i];
    layer.size = img.layer_sizes[i];
    std::string chain = ctrimg::transfer::NextChainID(parent, img.diff_ids[i]);
    std::string key = ctrimg::transfer::ExtractionKey(chain);
    auto mounts = snaps.Prepare(rc, key, parent, {});
    if (!mounts.ok()) {
      std::fprintf(stderr, "prepare: %s\n", mounts.error().text().c_str());
      std::exit(1);
    }
    const auto t0 = Clock::now();
    auto applied = snaps.Apply(rc, layer, *mounts);
    applying += Since(t0);
    if (!applied.ok() || !snaps.Commit(rc, chain, key, {}).ok()) {
      std::fprintf(stderr, "apply of layer %zu failed\n", i);
      std::exit(1);
    }
    parent = chain;
  }
  return applying;
}

struct Case {
  std::string name;
  std::string repo;
  ImageRecipe recipe;
  SeededImage img;
  double bytes = 0;
  Figures pull, curl;
};

Case Seed(TestRegistry& reg, std::string name, std::string repo, int layers, int64_t layer_bytes, bool gzip,
          uint64_t seed) {
  Case c;
  c.name = std::move(name);
  c.repo = std::move(repo);
  c.recipe.index = false;
  c.recipe.layers = layers;
  c.recipe.files_per_layer = 1;
  // A tar layer is the file and about 2 KiB of headers and end blocks.
  c.recipe.bytes_per_file = gzip ? layer_bytes : layer_bytes - 2048;
  c.recipe.gzip_layers = gzip;
  c.recipe.seed = seed;
  c.img = ctrimg::testenv::SeedImage(reg, c.repo, "v1", c.recipe);
  for (auto s : c.img.layer_sizes) c.bytes += double(s);
  std::printf("seeded %s\n", c.name.c_str());
  return c;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The second pull of a complete image beside the resolution alone, both
// on the connections the pulls left in the pool, alternated, each the
// median of `rounds`; false when a resolution failed.
bool SecondPull(ctrimg::Containerd& mgr, TestRegistry& reg, const std::string& name, const std::string& ref,
                int rounds) {
  std::vector<double> again_walls, resolve_walls;
  size_t again_blob_gets = 0;
  for (int i = 0; i < rounds; ++i) {
    auto again = Pull(mgr, reg, ref);
    again_walls.push_back(again.wall);
    again_blob_gets += again.blob_gets;
    auto remote = ctrimg::transfer::NewRegistryRemote(ctrimg::transfer::HttpClient::Shared());
    const auto t0 = Clock::now();
    auto r = remote->Resolve(ref, {});
    resolve_walls.push_back(Since(t0));
    if (!r.ok()) {
      std::fprintf(stderr, "resolve failed: %s\n", r.error().text().c_str());
      return false;
    }
  }
  const double again = Median(again_walls), resolve = Median(resolve_walls);
  std::printf("second pull of %s: %.4f s, blob requests %zu; resolution's requests alone %.4f s; ratio %.2f\n",
              name.c_str(), again, again_blob_gets, resolve, again / resolve);
  return true;
}

}  // namespace

// (d): an observer that keeps every event and samples the live offsets of
// the downloads in flight at 10 Hz, like the command line's drawing.
class SamplingObserver : public ctrimg::TransferObserver {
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
  // Through the proxy over TLS, as the other cases go.
  const std::string ref = "docker.io/bench/watched:v1";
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
  bool quick = false;
  bool gzip = true;
  bool observer_only = false;
  bool second_only = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--only" && i + 1 < argc) only = argv[++i];
    if (std::string(argv[i]) == "--quick") quick = true;
    if (std::string(argv[i]) == "--tar") gzip = false;
    if (std::string(argv[i]) == "--observer-only") observer_only = true;
    if (std::string(argv[i]) == "--second-pull-only") second_only = true;
  }
  const ctrimg::testenv::TempDir held_dir("pull_bench-");
  const std::string dir = held_dir.str();
  setvbuf(stdout, nullptr, _IONBF, 0);

  // Before the process's HTTP client reads the environment.
  ctrimg::testenv::TestCA::Get().TrustInThisProcess();
  auto reg = TestRegistry::Start({.tls = true, .token_auth = true, .token_realm = "https://auth.docker.io/token"});
  auto proxy = TestProxy::Start(reg->port());
  proxy->MapHost(std::string(kRegistryHost) + ":443", reg->port());
  proxy->MapHost("auth.docker.io:443", reg->port());
  setenv("HTTPS_PROXY", proxy->url().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");

  benchutil::StandinProcess daemon(dir);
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
    return 0;
  }
  const int64_t mib = 1 << 20;
  if (second_only) {
    Case c = Seed(*reg, "8 x 1 MiB", "bench/again", 8, mib, false, 16);
    const std::string ref = "docker.io/" + c.repo + ":v1";
    (void)Pull(**mgr, *reg, ref);
    const bool ok = SecondPull(**mgr, *reg, c.name, ref, 31);
    mgr->reset();
    proxy.reset();
    reg.reset();
    return ok ? 0 : 1;
  }
  std::vector<Case> cases;
  const std::string big_name = quick ? "8 x 32 MiB" : "8 x 128 MiB";
  auto wanted = [&](const std::string& name) { return only.empty() || name == only; };
  if (wanted("8 x 16 MiB")) cases.push_back(Seed(*reg, "8 x 16 MiB", "bench/size16", 8, 16 * mib, gzip, 11));
  if (wanted(big_name)) cases.push_back(Seed(*reg, big_name, "bench/big", 8, (quick ? 32 : 128) * mib, gzip, 12));
  if (wanted("8 x 1 MiB")) cases.push_back(Seed(*reg, "8 x 1 MiB", "bench/count8", 8, mib, false, 13));
  if (wanted("100 x 1 MiB")) cases.push_back(Seed(*reg, "100 x 1 MiB", "bench/count100", 100, mib, false, 14));
  if (wanted("300 x 64 KiB")) cases.push_back(Seed(*reg, "300 x 64 KiB", "bench/many", 300, 64 * 1024, false, 15));
  if (cases.empty()) {
    std::fprintf(stderr, "no case is named \"%s\"\n", only.c_str());
    return 2;
  }

  // Each measured step starts with the page cache written back, so that no
  // step pays for the disk writes of the one before.
  for (Case& c : cases) {
    sync();
    c.curl = Curl(*reg, *proxy, dir, c.repo, c.img);
    sync();
    c.pull = Pull(**mgr, *reg, std::string("docker.io/") + c.repo + ":v1");
    std::printf("pulled %s\n", c.name.c_str());
  }
  const Case* big = nullptr;
  for (const Case& c : cases) {
    if (c.name == big_name) big = &c;
  }
  double applies = 0;
  if (big != nullptr) {
    sync();
    applies = SequentialApplies(daemon.socket(), big->img,
                                gzip ? "application/vnd.oci.image.layer.v1.tar+gzip"
                                     : "application/vnd.oci.image.layer.v1.tar");
  }

  std::printf("\nregistry over TLS (HTTP/1.1) through a CONNECT proxy; curl: one process, parallel transfers\n");
  std::printf("%-13s %8s %8s %6s | %8s %8s %8s | %9s %9s %9s | %7s\n", "case", "pull s", "curl s", "wall",
              "client", "curl", "CPU", "client", "client", "curl", "copies");
  std::printf("%-13s %8s %8s %6s | %8s %8s %8s | %9s %9s %9s | %7s\n", "", "", "", "ratio", "CPU s", "CPU s",
              "ratio", "peak MiB", "at start", "peak MiB", "per B");
  for (const Case& c : cases) {
    std::printf("%-13s %8.2f %8.2f %6.2f | %8.2f %8.2f %8.2f | %9.1f %9.1f %9.1f | %7.2f\n", c.name.c_str(),
                c.pull.wall, c.curl.wall, c.pull.wall / c.curl.wall, c.pull.cpu, c.curl.cpu,
                c.pull.cpu / c.curl.cpu, c.pull.peak_mib, c.pull.start_mib, c.curl.peak_mib,
                c.pull.copies_per_byte);
  }
  std::printf("client peak: resident at most during the pull, the libraries and the allocator's keep of\n"
              "  earlier pulls included (\"at start\"); a case run alone (--only) starts from none of them\n");
  if (big != nullptr) {
    const double limit = std::max(big->curl.wall, applies);
    std::printf("\n%s (%.2f GiB): limit max(curl download %.2f s, sequential applies %.2f s); pull %.2f s, "
                "ratio %.2f\n",
                big->name.c_str(), big->bytes / double(1 << 30), big->curl.wall, applies, big->pull.wall,
                big->pull.wall / limit);
    if (!SecondPull(**mgr, *reg, big->name, "docker.io/" + big->repo + ":v1", 5)) return 1;
  }
  std::printf("copies per B: body bytes the client copied per byte received, counted in the pull: one copy\n"
              "  from curl's buffer into the piece, and a second for bytes that waited in the transfer's ring;\n"
              "  none from the piece to the daemon's Write stream (gRPC sends the pooled buffer itself)\n");
  if (only.empty()) ObserverCost(daemon.socket(), *reg, 12);
  mgr->reset();
  proxy.reset();
  reg.reset();
  return 0;
}
