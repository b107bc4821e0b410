// Fetch-stream throughput against the curl command line, and peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"
#include "http/client.h"
#include "registry/remote.h"

namespace {

using namespace ctrimg;
using Clock = std::chrono::steady_clock;

// Peak resident size of this process so far, in KiB, or -1 if the status file has no such entry.
// The kernel's figure only ever rises, so a later reading covers everything before it too.
long VmHwmKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is 6 characters long; strtol skips the blanks after it and stops at the unit, so
    // "VmHWM:   20480 kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// CPU seconds and context switches of this process (who = RUSAGE_SELF) or
// of its waited-for children (RUSAGE_CHILDREN: the curl commands).
struct Cpu {
  double seconds = 0;
  long switches = 0;  // voluntary: the thread slept, typically woken by another
};

// Both figures are running totals since the process began, so a caller takes one reading before
// the work and one after and subtracts them. For children the totals grow only once a child has
// been waited for.
Cpu CpuNow(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_nvcsw};
}

Cpu operator-(const Cpu& a, const Cpu& b) { return {a.seconds - b.seconds, a.switches - b.switches}; }
Cpu& operator+=(Cpu& a, const Cpu& b) {
  a.seconds += b.seconds;
  a.switches += b.switches;
  return a;
}

// A file of `mib` MiB of incompressible bytes.
std::string MakeBlobFile(const std::string& dir, size_t mib, uint32_t seed) {
  const std::string path = dir + "/blob-" + std::to_string(mib) + "-" + std::to_string(seed);
  // 2^20 / 4 = 262144 words of 4 bytes make 1 MiB, so each pass of the loop below writes one MiB.
  // The generator runs on from pass to pass rather than being reseeded.
  std::vector<uint32_t> buf((1u << 20) / 4);
  std::mt19937 rng(seed);
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < mib; ++i) {
    for (auto& w : buf) w = static_cast<uint32_t>(rng());
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 4));
  }
  return path;
}

// Reads one blob to its end and gives MB/s in units of 10^6 bytes: 512 MiB in 0.5 s is 536870912 /
// 0.5 / 1e6, about 1074. The clock starts after Open returns, so the time spent in that call is
// not counted. A failed read ends the whole program, also when called from a reader thread.
double ReadThroughStream(transfer::BlobSource& remote, const transfer::Descriptor& d) {
  auto s = remote.Open(d, {});
  std::vector<char> buf(1u << 20);
  int64_t total = 0;
  const auto start = Clock::now();
  while (true) {
    auto n = s->Read(std::span<char>(buf));
    if (!n.ok()) {
      fmt::print(stderr, "read failed: {}\n", n.error().text());
      std::exit(1);
    }
    // A successful read of zero bytes marks the end of the stream.
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)s->Close();
  // A stream that ends early would otherwise pass as a fast one, so the byte count has to match
  // the descriptor exactly.
  if (total != d.size) {
    fmt::print(stderr, "read {} bytes of {}\n", total, d.size);
    std::exit(1);
  }
  return static_cast<double>(total) / secs / 1e6;
}

// The rate covers the shell, curl's start and its connection as well as the transfer. `args` goes
// through the shell, so callers quote what it would expand, such as the '*' of --noproxy. With
// --fail an HTTP error status gives a non-zero exit, so an error page is never timed as a blob.
double CurlCommand(const std::string& args, int64_t size) {
  const std::string cmd = "curl -sS --fail -o /dev/null " + args;
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(size) / secs / 1e6;
}

// `n` streams of `d` read at once, each on a thread of its own, as the
// layer downloads of a pull go; gives the aggregate MB/s.
double ReadInParallel(transfer::BlobSource& remote, const transfer::Descriptor& d, int n) {
  const auto start = Clock::now();
  {
    // The threads join when this block closes, before the clock is read, so the time is that of
    // the slowest reader. The join also keeps the captured references valid. The rates of the
    // single streams are dropped.
    std::vector<std::jthread> readers;
    for (int i = 0; i < n; ++i) readers.emplace_back([&] { ReadThroughStream(remote, d); });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(d.size) * n / secs / 1e6;
}

double CurlInParallel(const std::string& url, int64_t size, int n) {
  std::string cmd = "curl -sS --fail --noproxy '*' -Z --parallel-max " + std::to_string(n);
  // curl pairs each -o with one URL, so the option is repeated for every copy.
  for (int i = 0; i < n; ++i) cmd += " -o /dev/null " + url;
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(size) * n / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto& ca = testenv::TestCA::Get();
  ca.TrustInThisProcess();
  const testenv::TempDir held_dir("fetch-bench-");
  const std::string dir = held_dir.str();

  auto plain = testenv::TestRegistry::Start();
  auto tls = testenv::TestRegistry::Start({.tls = true});
  auto proxy = testenv::TestProxy::Start(tls->port());
  // Requests for the public registry's host are led to the local TLS registry, so the docker.io
  // reference below is served on this machine.
  proxy->MapHost("registry-1.docker.io:443", tls->port());
  setenv("HTTPS_PROXY", proxy->url().c_str(), 1);  // before the client is made

  const std::string small_path = MakeBlobFile(dir, 16, 1);
  const std::string big_path = MakeBlobFile(dir, mib, 2);
  const std::string repo = "bench/blob";
  const std::string small = plain->PutBlobFile(repo, small_path);
  const std::string big = plain->PutBlobFile(repo, big_path);
  // The same files give the same digests, so the ones kept from the plain registry name these
  // blobs too.
  tls->PutBlobFile(repo, small_path);
  tls->PutBlobFile(repo, big_path);
  for (auto* reg : {plain.get(), tls.get()}) {
    reg->PutManifest(repo, "latest", "application/vnd.oci.image.manifest.v1+json", "{}");
  }

  auto plain_remote = transfer::NewRegistryRemote();
  auto tls_remote = transfer::NewRegistryRemote();
  const std::string plain_ref = plain->host() + "/" + repo + ":latest";
  // The descriptors below carry no host or repository, so each remote is given its reference here
  // before any blob is opened through it.
  for (auto [remote, ref] : {std::pair{plain_remote.get(), plain_ref},
                             std::pair{tls_remote.get(), std::string("docker.io/") + repo + ":latest"}}) {
    if (auto r = remote->Resolve(ref, {}); !r.ok()) {
      fmt::print(stderr, "resolve {}: {}\n", ref, r.error().text());
      return 1;
    }
  }
  const int64_t big_size = static_cast<int64_t>(mib) << 20;
  // The size has to agree with the 16 MiB written for this file above, or ReadThroughStream ends
  // the program.
  const transfer::Descriptor small_desc{"", small, 16 << 20};
  const transfer::Descriptor big_desc{"", big, big_size};

  ReadThroughStream(*plain_remote, small_desc);
  ReadThroughStream(*tls_remote, small_desc);
  // Taken before any big blob is read: the peak never falls, so a later reading could not show the
  // small blobs alone.
  const long hwm_small = VmHwmKiB();

  const std::string plain_url = plain->base_url() + "/v2/" + repo + "/blobs/" + big;
  const std::string tls_args = "--proxy " + proxy->url() + " --cacert " + ca.ca_file +
                               " https://registry-1.docker.io/v2/" + repo + "/blobs/" + big;
  constexpr int kParallel = 8;
  // Even slots are the fetch stream and odd ones curl; slot / 2 is the way: 0 HTTPS through the
  // proxy, 1 plain HTTP, 2 plain HTTP in parallel.
  double best[6] = {0, 0, 0, 0, 0, 0};
  // CPU of the same reads, summed over the rounds: ours (this process) and
  // curl's (its children), for each of the three ways.
  Cpu ours[3], curls[3];
  auto self = [&](int way, auto&& f) {
    const Cpu before = CpuNow(RUSAGE_SELF);
    const double r = f();
    ours[way] += CpuNow(RUSAGE_SELF) - before;
    return r;
  };
  // std::system waits for its shell, and the shell for curl, so curl's CPU is already in the
  // children's total when f returns.
  auto child = [&](int way, auto&& f) {
    const Cpu before = CpuNow(RUSAGE_CHILDREN);
    const double r = f();
    curls[way] += CpuNow(RUSAGE_CHILDREN) - before;
    return r;
  };
  // Each pair runs back to back within a round, so a change in the machine's load tends to touch
  // both sides. Speeds keep the best round, while CPU adds up over all of them.
  for (int i = 0; i < rounds; ++i) {
    best[0] = std::max(best[0], self(0, [&] { return ReadThroughStream(*tls_remote, big_desc); }));
    best[1] = std::max(best[1], child(0, [&] { return CurlCommand(tls_args, big_size); }));
    best[2] = std::max(best[2], self(1, [&] { return ReadThroughStream(*plain_remote, big_desc); }));
    best[3] = std::max(best[3], child(1, [&] { return CurlCommand("--noproxy '*' " + plain_url, big_size); }));
    best[4] = std::max(best[4], self(2, [&] { return ReadInParallel(*plain_remote, big_desc, kParallel); }));
    best[5] = std::max(best[5], child(2, [&] { return CurlInParallel(plain_url, big_size, kParallel); }));
  }
  // This peak includes the parallel reads, with their 8 streams open at once.
  const long hwm_big = VmHwmKiB();

  fmt::print("blob: {} MiB, best of {} rounds, side by side\n", mib, rounds);
  fmt::print("HTTPS via proxy:  fetch stream {:8.1f} MB/s   curl {:8.1f} MB/s   ratio {:.2f}\n", best[0], best[1],
             best[0] / best[1]);
  fmt::print("HTTP on loopback: fetch stream {:8.1f} MB/s   curl {:8.1f} MB/s   ratio {:.2f}\n", best[2], best[3],
             best[2] / best[3]);
  fmt::print("HTTP, {} at once:  fetch streams {:7.1f} MB/s   curl {:8.1f} MB/s   ratio {:.2f}\n",
             kParallel, best[4], best[5], best[4] / best[5]);
  const char* ways[3] = {"HTTPS via proxy ", "HTTP on loopback", "HTTP, 8 at once "};
  // CPU and switches are sums over the rounds, so the divisor is too: 512 MiB in 3 rounds is 1536
  // MiB, and 12288 for the 8 parallel streams.
  const double mib_read[3] = {double(mib) * rounds, double(mib) * rounds, double(mib) * rounds * kParallel};
  for (int w = 0; w < 3; ++w) {
    fmt::print("{}: CPU fetch stream {:6.2f} s  curl {:6.2f} s  ratio {:.2f}   voluntary switches per MiB: {:.1f}\n",
               ways[w], ours[w].seconds, curls[w].seconds, ours[w].seconds / curls[w].seconds,
               static_cast<double>(ours[w].switches) / mib_read[w]);
  }
  const auto copies = transfer::HttpClient::Shared().body_stats();
  fmt::print("body bytes copied per byte received: {:.2f}\n",
             static_cast<double>(copies.copied) / static_cast<double>(copies.received));
  fmt::print("peak memory (VmHWM): {} KiB after 16 MiB blobs, {} KiB after {} MiB blobs\n", hwm_small, hwm_big, mib);

  // rmdir takes only an empty directory, so the blob files go first.
  std::remove(small_path.c_str());
  std::remove(big_path.c_str());
  rmdir(dir.c_str());
  return 0;
}
