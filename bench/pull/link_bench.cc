// link_bench: pulls behind a slow link, as a proxy, a long round trip or a
// CDN's per-connection limit makes the network: every TCP connection the
// client (or a peer) opens goes through a relay that caps its rate and adds
// a round-trip delay, then through the CONNECT proxy, to the registry over
// TLS with token authorization (HTTP/2 from nghttpx in front of the local
// registry, as most registries speak it; --http1: the registry's own
// HTTP/1.1). Each pull is a process of its own, as the command line makes
// one (fresh connections, its own peak memory and threads), into a stand-in
// daemon of its own. Side by side in one run:
//   1 GiB in 8 layers: the pull with --max-connections' default, the pull
//     with the library's default (one connection, one stream per blob),
//     curl in 8 processes (8 connections: the link's limit), and podman's
//     pull of the same image;
//   a single 1 GiB layer: ranged over the connections, against one stream
//     (and one curl stream);
//   300 layers of 64 KiB: threads and memory;
//   threads: the 8-layer image and the 300 layers, each over 1 and 16
//     connections, with the threads of each whole pull.
// Before the link, the 8-layer image without it (the proxy and the registry
// alone; the machine's own speed is the limit): the pull, curl in 8
// processes and podman. Behind the link the 8-layer pull also runs over 8
// connections, curl's count, since the link caps each connection.
// For each pull: wall time, the download phase (resolution to the last
// layer stored), when the first apply starts as a fraction of that phase,
// the client's CPU, peak memory and peak thread count.
//
//   link_bench [--quick] [--http1] [--no-podman] [--rate MIB_PER_S] [--rtt MS]
//              [--connections N] [--podman-driver overlay|vfs] [--default-heap]
//              [--only direct|big|one|many|threads]
//     --quick: 8 layers of 32 MiB and one layer of 256 MiB (a quick look).
//     --only: that case alone (direct: the 8-layer image without the link).
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/heap.h"
#include "bench/pull/measure.h"
#include "bench/pull/standin_process.h"
#include "testenv/thread_census.h"
#include "imagemanager/containerd.h"
#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"

namespace {

using benchutil::Clock;
using benchutil::CpuSeconds;
using benchutil::ProcStatus;
using benchutil::Seconds;
using benchutil::Since;
using ctrimg::testenv::ImageRecipe;
using ctrimg::testenv::SeededImage;
using ctrimg::testenv::TestRegistry;

constexpr const char* kRegistryHost = "registry-1.docker.io";

// This process's environment with `set` ("NAME=value" each) in place of
// the variables of the same names, and the pointers posix_spawn takes,
// which point into `strings`.
struct Environment {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit Environment(const std::vector<std::string>& set) : strings(set) {
    auto is_set = [&](std::string_view e) {
      for (const auto& v : set) {
        if (e.substr(0, e.find('=') + 1) == std::string_view(v).substr(0, v.find('=') + 1)) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!is_set(*e)) strings.emplace_back(*e);
    }
    for (auto& e : strings) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
};

// The threads of this process while it lived, sampled every 2 ms from
// /proc/self/task: the most at once, of all and of the client's own (all
// but those gRPC started, as thread_census.h tells them apart), the
// distinct thread ids seen, and the names (/proc/self/task/TID/comm) that
// each kind of thread bore. Beside it, exactly, the threads started meanwhile
// (thread_census.h). The sampler itself is not counted, in threads or in CPU.
class ThreadCensus {
 public:
  ThreadCensus() : alive_at_start_(CountTasks()), started0_(ctrimg::testenv::StartedSoFar()), sampler_([this](std::stop_token st) {
      self_ = gettid();
      while (!st.stop_requested()) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      Sample();
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      own_cpu_ = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }) {}
  void Stop() {
    started_ = ctrimg::testenv::StartedSoFar() - started0_;
    sampler_.request_stop();
    sampler_.join();
    started_.total -= 1;  // the sampler
    started_.by[static_cast<int>(ctrimg::testenv::Creator::kOurs)] -= 1;
  }
  int peak() const { return peak_; }
  int peak_own() const { return peak_own_; }
  int seen() const { return static_cast<int>(names_.size()); }
  // Exactly: the threads there at the start (the sampler not among them)
  // and those started since.
  long distinct() const { return alive_at_start_ + started_.total; }
  const ctrimg::testenv::ThreadsStarted& started() const { return started_; }
  double own_cpu() const { return own_cpu_; }
  // "kind: name xN, ..." for each kind of creator, from the names seen.
  std::string Names() const {
    std::map<std::string, int> count[ctrimg::testenv::kCreators];
    for (const auto& [tid, n] : names_) ++count[static_cast<int>(n.creator)][n.name.empty() ? "(unread)" : n.name];
    std::string out;
    for (int i = 0; i < ctrimg::testenv::kCreators; ++i) {
      out += fmt::format("{}{}:", i == 0 ? "" : "; ", ctrimg::testenv::kCreatorNames[i]);
      for (const auto& [name, k] : count[i]) out += fmt::format(" {} x{}", name, k);
    }
    return out;
  }

 private:
  struct Seen {
    std::string name;
    ctrimg::testenv::Creator creator;
  };
  static int CountTasks() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }
  static std::string Comm(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }
  void Sample() {
    int n = 0, own = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const std::string id = e.path().filename().string();
      const pid_t tid = static_cast<pid_t>(std::stol(id));
      if (tid == self_) continue;
      auto [it, fresh] = names_.try_emplace(tid);
      // A thread bears its creator's name until it names itself: read again
      // while it still bears the program's (or was gone before it was read).
      if (fresh || it->second.name == program_ || it->second.name.empty()) {
        const std::string name = Comm(id);
        if (!name.empty()) it->second.name = name;
        it->second.creator = ctrimg::testenv::CreatorOf(tid);
      }
      ++n;
      if (it->second.creator != ctrimg::testenv::Creator::kGrpc) ++own;
    }
    peak_ = std::max(peak_, n);
    peak_own_ = std::max(peak_own_, own);
  }

  const std::string program_ = Comm(std::to_string(getpid()));
  const int alive_at_start_;
  const ctrimg::testenv::ThreadsStarted started0_;
  ctrimg::testenv::ThreadsStarted started_;
  pid_t self_ = 0;
  int peak_ = 0, peak_own_ = 0;
  std::map<pid_t, Seen> names_;
  double own_cpu_ = 0;
  std::jthread sampler_;  // last: it uses the members above
};

// When the resolution came, when each layer was stored, when the first apply
// began.
class Timeline : public ctrimg::TransferObserver {
 public:
  explicit Timeline(Clock::time_point t0) : t0_(t0) {}
  void Resolved(const ctrimg::transfer::Descriptor&) override {
    std::lock_guard lock(mu_);
    resolved_ = Since(t0_);
  }
  void Blob(const ctrimg::BlobEvent& e) override {
    std::lock_guard lock(mu_);
    if (e.state == ctrimg::BlobState::kDownloaded) last_stored_ = Since(t0_);
    if (e.state == ctrimg::BlobState::kApplying && first_apply_ < 0) first_apply_ = Since(t0_);
  }
  double download() const { return last_stored_ - resolved_; }
  double first_apply_fraction() const {
    return first_apply_ < 0 ? -1 : (first_apply_ - resolved_) / download();
  }

 private:
  Clock::time_point t0_;
  std::mutex mu_;
  double resolved_ = 0, last_stored_ = 0, first_apply_ = -1;
};

struct Figures {
  double wall = 0, download = 0, first_apply = -1, cpu = 0, peak_mib = 0;
  double start_mib = 0;  // resident at the start: the libraries, and what earlier pulls left to the allocator
  int threads = 0;       // the most at once
  int own_threads = 0;   // of those, the most that were not gRPC's
  int seen = 0;          // distinct thread ids sampled
  long distinct = 0;     // distinct threads, exactly
  long started[ctrimg::testenv::kCreators] = {};  // threads started during the pull, by creator
  std::string names;     // the names each kind of thread bore
};

// One pull, measured by the process that makes it (the child of PullIn):
// the figures as one line on standard output.
int PullChild(const std::string& socket, const std::string& ref, unsigned connections, bool default_heap) {
  // As the command line's main does, unless the allocator's default is asked for.
  if (!default_heap) ctrimg::KeepFreedHeap(ctrimg::kProgramKeptHeap);
  auto mgr = ctrimg::NewImageManager(socket, "moby");
  if (!mgr.ok()) return 1;
  Figures f;
  f.start_mib = ProcStatus("VmRSS") / 1024.0;
  ThreadCensus threads;
  const auto t0 = Clock::now();
  Timeline timeline(t0);
  ctrimg::PullOptions opts;
  opts.observer = &timeline;
  opts.registry.max_connections = connections;
  const double cpu0 = CpuSeconds();
  auto r = (*mgr)->Pull(ref, opts);
  f.wall = Since(t0);
  const double cpu = CpuSeconds() - cpu0;
  f.peak_mib = ProcStatus("VmHWM") / 1024.0;
  threads.Stop();
  f.threads = threads.peak();
  f.own_threads = threads.peak_own();
  f.seen = threads.seen();
  f.distinct = threads.distinct();
  for (int i = 0; i < ctrimg::testenv::kCreators; ++i) f.started[i] = threads.started().by[i];
  f.cpu = cpu - threads.own_cpu();
  f.download = timeline.download();
  f.first_apply = timeline.first_apply_fraction();
  if (!r.ok()) {
    std::fprintf(stderr, "pull of %s failed: %s\n", ref.c_str(), r.error().text().c_str());
    return 1;
  }
  std::printf("%.6f %.6f %.6f %.6f %.3f %.3f %d %d %d %ld %ld %ld %ld\n%s\n", f.wall, f.download, f.first_apply,
              f.cpu, f.peak_mib, f.start_mib, f.threads, f.own_threads, f.seen, f.distinct, f.started[0], f.started[1],
              f.started[2], threads.Names().c_str());
  return 0;
}

// A pull as the command line makes one: a process of its own (fresh
// connections, the proxy of its environment, its own peak memory and
// threads), into a stand-in of its own (started and stopped outside the
// measure), so that every pull fetches and applies it all and no pull's
// store fills the disk for the next.
struct Puller {
  std::string dir, proxy;
  bool default_heap = false;

  Figures Pull(const std::string& ref, unsigned connections) const {
    benchutil::StandinProcess daemon(dir);
    sync();
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string conns = std::to_string(connections);
    // By its own path, not /proc/self/exe, so that profilers and ps name it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv = {self, "--pull-child", daemon.socket(), ref, conns};
    if (default_heap) argv.push_back("--default-heap");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    Environment env({"HTTPS_PROXY=" + proxy});
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.pointers.data()) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    Figures f;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %d %d %d %ld %ld %ld %ld", &f.wall, &f.download,
                    &f.first_apply, &f.cpu, &f.peak_mib, &f.start_mib, &f.threads, &f.own_threads, &f.seen,
                    &f.distinct, &f.started[0], &f.started[1], &f.started[2]) != 13) {
      std::fprintf(stderr, "the pull of %s failed\n", ref.c_str());
      std::exit(1);
    }
    if (const size_t eol = line.find('\n'); eol != std::string::npos) f.names = line.substr(eol + 1);
    while (!f.names.empty() && f.names.back() == '\n') f.names.pop_back();
    return f;
  }
};

// Runs the commands at once, each a process of its own; their wall time and
// their CPU together.
Figures RunAll(const std::vector<std::vector<std::string>>& commands, const std::vector<std::string>& env = {}) {
  Figures f;
  const auto t0 = Clock::now();
  std::vector<pid_t> pids;
  // posix_spawn, not fork: a forked copy of this process would count in
  // the child's peak resident size.
  Environment environment(env);
  for (const auto& c : commands) {
    std::vector<char*> args;
    for (const auto& a : c) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.pointers.data()) != 0) {
      std::fprintf(stderr, "cannot run %s\n", args[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s failed (status %d)\n", commands[0][0].c_str(), status);
      std::exit(1);
    }
    f.cpu += Seconds(ru);
  }
  f.wall = f.download = Since(t0);
  return f;
}

// curl fetching the blobs, one process (and so one connection) each,
// through the link and the proxy.
Figures Curl(TestRegistry& reg, const std::string& link, const std::string& repo,
             const std::vector<std::string>& digests) {
  const std::string auth = "Authorization: Bearer " + reg.IssueToken({"repository:" + repo + ":pull"});
  std::vector<std::vector<std::string>> commands;
  for (const auto& d : digests) {
    commands.push_back({"curl", "-sSf", "-o", "/dev/null", "--proxy", link, "--cacert",
                        ctrimg::testenv::TestCA::Get().ca_file, "-H", auth,
                        fmt::format("https://{}/v2/{}/blobs/{}", kRegistryHost, repo, d)});
  }
  return RunAll(commands);
}

struct Podman {
  std::string dir, driver;
  Figures Pull(const std::string& link, const std::string& ref, int round) const {
    const std::string root = fmt::format("{}/podman-{}", dir, round);
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::create_directories(root + "/certs");
    std::filesystem::copy_file(ctrimg::testenv::TestCA::Get().ca_file, root + "/certs/ca.crt");
    sync();
    Figures f = RunAll({{"podman", "--root", root + "/root", "--runroot", root + "/run", "--storage-driver", driver,
                         "--cgroup-manager", "cgroupfs", "--events-backend", "none", "pull", "-q", "--cert-dir",
                         root + "/certs", ref}},
                       {"HTTPS_PROXY=" + link, "TMPDIR=" + root + "/tmp"});
    (void)RunAll({{"podman", "--root", root + "/root", "--runroot", root + "/run", "--storage-driver", driver,
                   "system", "reset", "-f"}});
    std::filesystem::remove_all(root);
    return f;
  }
};

SeededImage Seed(TestRegistry& reg, const std::string& repo, int layers, int64_t layer_bytes, uint64_t seed) {
  ImageRecipe r;
  r.index = false;
  r.platforms = {"linux/amd64"};
  r.layers = layers;
  r.files_per_layer = 1;
  r.bytes_per_file = layer_bytes;
  r.gzip_level = 0;  // random data does not compress; level 0 seeds in seconds
  r.seed = seed;
  auto img = ctrimg::testenv::SeedImage(reg, repo, "v1", r);
  std::printf("seeded %s\n", repo.c_str());
  return img;
}

void Row(const char* name, const Figures& f) {
  auto or_dash = [](bool known, double v, const char* form) { return known ? fmt::format(fmt::runtime(form), v) : "-"; };
  const bool ours = f.peak_mib > 0;  // a peer's memory and threads are not sampled
  std::printf("%-40s %7.2f %7.2f %7s %7.2f %8s %8s %7s %7s %8s %7s\n", name, f.wall, f.download,
              or_dash(f.first_apply >= 0, f.first_apply, "{:.2f}").c_str(), f.cpu,
              or_dash(ours, f.peak_mib, "{:.1f}").c_str(), or_dash(ours, f.start_mib, "{:.1f}").c_str(),
              or_dash(ours, f.threads, "{:.0f}").c_str(), or_dash(ours, f.own_threads, "{:.0f}").c_str(),
              or_dash(ours, double(f.distinct), "{:.0f}").c_str(), or_dash(ours, f.seen, "{:.0f}").c_str());
}

void Header() {
  std::printf("%-40s %7s %7s %7s %7s %8s %8s %7s %7s %8s %7s\n", "", "wall s", "down s", "1st ap", "CPU s",
              "peak MiB", "at start", "threads", "own", "distinct", "sampled");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--pull-child") {
    return PullChild(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])),
                     argc > 5 && std::string(argv[5]) == "--default-heap");
  }
  bool quick = false, http1 = false, podman = true;
  bool default_heap = false;
  double rate = 50, rtt = 20;
  unsigned connections = 6;
  std::string driver = "overlay";
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--quick") quick = true;
    if (a == "--http1") http1 = true;
    if (a == "--no-podman") podman = false;
    if (a == "--rate" && has_value) rate = std::stod(argv[++i]);
    if (a == "--rtt" && has_value) rtt = std::stod(argv[++i]);
    if (a == "--connections" && has_value) connections = static_cast<unsigned>(std::stoul(argv[++i]));
    if (a == "--podman-driver" && has_value) driver = argv[++i];
    if (a == "--default-heap") default_heap = true;
    if (a == "--only" && has_value) only = argv[++i];
  }
  const ctrimg::testenv::TempDir held_dir("link_bench-");
  const std::string dir = held_dir.str();
  setvbuf(stdout, nullptr, _IONBF, 0);

  ctrimg::testenv::TestCA::Get().TrustInThisProcess();
  auto reg = TestRegistry::Start({.tls = http1, .token_auth = true, .token_realm = "https://auth.docker.io/token"});
  std::unique_ptr<ctrimg::testenv::Http2Front> front;
  if (!http1) front = ctrimg::testenv::Http2Front::Start(reg->port());
  const int origin = http1 ? reg->port() : front->port();
  auto proxy = ctrimg::testenv::TestProxy::Start(origin);
  proxy->MapHost(std::string(kRegistryHost) + ":443", origin);
  proxy->MapHost("auth.docker.io:443", origin);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");

  const int64_t mib = 1 << 20;
  auto wanted = [&](const std::string& c) { return only.empty() || only == c; };
  SeededImage big, one;
  if (wanted("big") || wanted("direct") || wanted("threads")) big = Seed(*reg, "bench/big", 8, (quick ? 32 : 128) * mib, 21);
  if (wanted("one")) one = Seed(*reg, "bench/one", 1, (quick ? 256 : 1024) * mib, 22);
  if (wanted("many") || wanted("threads")) (void)Seed(*reg, "bench/many", 300, 64 * 1024, 23);
  const std::string big_ref = std::string("docker.io/bench/big:v1");
  const std::string one_ref = std::string("docker.io/bench/one:v1");
  const char* big_name = quick ? "256 MiB" : "1 GiB";

  // Each case's sides alternate over two rounds, so that a drift of the
  // machine's load favours none of them; the table shows the faster round.
  auto best = [](const Figures& a, const Figures& b) { return a.wall <= b.wall ? a : b; };

  // Without the link: the proxy and the registry are all there is between
  // the client and the blobs, and the machine's own speed is the limit.
  if (wanted("direct")) {
    const Puller direct{dir, proxy->url(), default_heap};
    Figures ours[2], curl8[2], pod[2];
    for (int round = 0; round < 2; ++round) {
      ours[round] = direct.Pull(big_ref, connections);
      curl8[round] = Curl(*reg, proxy->url(), "bench/big", big.layer_digests);
      if (podman) pod[round] = Podman{dir, driver}.Pull(proxy->url(), std::string(kRegistryHost) + "/bench/big:v1", round);
    }
    const Figures o = best(ours[0], ours[1]), c = best(curl8[0], curl8[1]), p = best(pod[0], pod[1]);
    std::printf("\n%s in 8 layers, no link: registry %s over TLS with tokens through a CONNECT proxy\n", big_name,
                http1 ? "HTTP/1.1" : "HTTP/2 (nghttpx)");
    Header();
    Row(fmt::format("ctrimg, {} connections", connections).c_str(), o);
    Row("curl, 8 processes", c);
    if (podman) Row(fmt::format("podman pull ({})", driver).c_str(), p);
    std::printf("ratios: pull / podman %.2f (target <= 0.4); download / curl 8 %.2f (target <= 1.3); "
                "client CPU / curl CPU %.2f (target <= 1.85, goal 1.3); first apply at %.2f of the download "
                "(target < 0.5)\n",
                podman ? o.wall / p.wall : 0.0, o.download / c.wall, o.cpu / c.cpu, o.first_apply);
  }

  auto link = ctrimg::testenv::TestLink::Start(proxy->port(), rate, rtt);
  const Puller linked{dir, link->url(), default_heap};
  std::printf("\nlink: %.0f MiB/s per connection, +%.0f ms round trip; registry %s over TLS with tokens through a "
              "CONNECT proxy\n",
              rate, rtt, http1 ? "HTTP/1.1" : "HTTP/2 (nghttpx)");
  if (wanted("big")) {
    // The link caps each connection: a pull over as many connections as
    // curl's 8 is what compares with them, connection for connection.
    Figures ours[2], eight[2], today[2], curl8[2], pod[2];
    for (int round = 0; round < 2; ++round) {
      ours[round] = linked.Pull(big_ref, connections);
      curl8[round] = Curl(*reg, link->url(), "bench/big", big.layer_digests);
      if (connections != 8) eight[round] = linked.Pull(big_ref, 8);
      today[round] = linked.Pull(big_ref, 1);
      if (podman) pod[round] = Podman{dir, driver}.Pull(link->url(), std::string(kRegistryHost) + "/bench/big:v1", round);
      std::printf("round %d of the 8-layer image done\n", round);
    }
    const Figures o = best(ours[0], ours[1]), t = best(today[0], today[1]), c = best(curl8[0], curl8[1]);
    const Figures e = connections == 8 ? o : best(eight[0], eight[1]);
    std::printf("\n%s in 8 layers\n", big_name);
    Header();
    Row(fmt::format("ctrimg, {} connections", connections).c_str(), o);
    if (connections != 8) Row("ctrimg, 8 connections", e);
    Row("ctrimg, 1 connection (library default)", t);
    Row("curl, 8 processes", c);
    if (podman) Row(fmt::format("podman pull ({})", driver).c_str(), best(pod[0], pod[1]));
    std::printf("ratios: pull / podman %.2f (target <= 0.4); download / curl 8: %.2f with %u connections, %.2f with 8 "
                "(target <= 1.3); client CPU / curl CPU %.2f (target <= 1.85, goal 1.3); first apply at %.2f of the "
                "download (target < 0.5)\n",
                podman ? o.wall / best(pod[0], pod[1]).wall : 0.0, o.download / c.wall, connections,
                e.download / c.wall, o.cpu / c.cpu, o.first_apply);
  }

  if (wanted("one")) {
    Figures ranged[2], single[2], curl1[2];
    for (int round = 0; round < 2; ++round) {
      ranged[round] = linked.Pull(one_ref, connections);
      single[round] = linked.Pull(one_ref, 1);
      curl1[round] = Curl(*reg, link->url(), "bench/one", one.layer_digests);
    }
    const Figures r = best(ranged[0], ranged[1]), s = best(single[0], single[1]);
    std::printf("\none layer of %s\n", quick ? "256 MiB" : "1 GiB");
    Header();
    Row(fmt::format("ctrimg, ranged, {} connections", connections).c_str(), r);
    Row("ctrimg, one stream", s);
    Row("curl, one stream", best(curl1[0], curl1[1]));
    std::printf("ratio: one stream / ranged download %.2f (target >= 3); client CPU ranged / one stream %.2f\n",
                s.download / r.download, r.cpu / s.cpu);
  }

  if (wanted("many")) {
    const Figures m = linked.Pull("docker.io/bench/many:v1", connections);
    std::printf("\n300 layers of 64 KiB\n");
    Header();
    Row(fmt::format("ctrimg, {} connections", connections).c_str(), m);
  }
  if (wanted("threads")) {
    // The threads of a whole pull, by the image's shape and the connections:
    // a fixed set of threads gives the same figures in all four.
    struct Case {
      const char* image;
      std::string ref;
      unsigned connections;
    };
    const std::vector<Case> cases = {{"8 layers", big_ref, 1}, {"8 layers", big_ref, 16},
                                     {"300 layers", "docker.io/bench/many:v1", 1},
                                     {"300 layers", "docker.io/bench/many:v1", 16}};
    std::vector<Figures> figures;
    for (const Case& c : cases) figures.push_back(linked.Pull(c.ref, c.connections));
    std::printf("\nthreads over a whole pull (%s in 8 layers; 300 layers of 64 KiB)\n", big_name);
    Header();
    for (size_t i = 0; i < cases.size(); ++i) {
      Row(fmt::format("{}, {} connection{}", cases[i].image, cases[i].connections,
                      cases[i].connections == 1 ? "" : "s").c_str(),
          figures[i]);
    }
    std::printf("started during the pull, by creator (ours / curl / gRPC), and the names seen:\n");
    for (size_t i = 0; i < cases.size(); ++i) {
      std::printf("  %s, %u: %ld / %ld / %ld; %s\n", cases[i].image, cases[i].connections, figures[i].started[0],
                  figures[i].started[1], figures[i].started[2], figures[i].names.c_str());
    }
    std::printf("target: own threads at most 16 at once, at most 40 distinct, the same in all four\n");
  }

  std::printf("\ntargets: client peak memory <= 64 MiB and threads <= 64 in every case\n");
  link.reset();
  proxy.reset();
  front.reset();
  reg.reset();
  return 0;
}
