// write_bench: the content write alone, without the registry: N blobs of M
// MiB written at once through WriteContent into the stand-in daemon (a
// process of its own), the source being memory that each read copies out of,
// as a fetch stream does. Prints wall time, throughput and this process's
// CPU seconds per GiB, beside dd writing the same amount to the daemon's
// disk in the same run.
//
//   write_bench [--streams N] [--mib M] [--channels C] [--rounds R] [--ordered 0|1]
//     --streams: blobs written at once, default 8;
//     --mib: size of each blob, default 128;
//     --channels: connections the streams are spread over, default 1 (as
//                 the image manager has one).
//     --ordered: 1 puts the streams in one copy order, ranked as started (as a
//                 pull's layer downloads go), default 0.
//     --discard: 1 writes into a daemon that discards what it receives
//                 (discard_daemon), so that the figures are the client's side
//                 alone; default 0, the stand-in daemon.
//     --curl: 1 also puts the blobs in the local registry and, in each round,
//                 fetches them with curl over one connection each, all at once
//                 (plain HTTP on loopback: the fastest download this machine
//                 gives), beside the write of the same blobs.
// Each round also prints when each blob was done.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "daemon/services.h"
#include "daemon/call.h"
#include "bench/pull/measure.h"
#include "bench/pull/standin_process.h"
#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"
#include "transfer/buffer_pool.h"
#include "registry/resolver.h"
#include "transfer/content_writer.h"

namespace {

using benchutil::Clock;
using benchutil::Since;
using ctrimg::transfer::Descriptor;

// This process's CPU seconds: user, and both.
double UserSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Memory read out in copies, as a fetch stream hands out downloaded bytes.
class MemorySource final : public ctrimg::ReadSeeker {
 public:
  explicit MemorySource(const std::string& data) : data_(data) {}
  ctrimg::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  ctrimg::Result<int64_t> Seek(int64_t offset, ctrimg::Whence) override {
    pos_ = static_cast<size_t>(offset);
    return offset;
  }
  ctrimg::Result<void> Close() override { return ctrimg::Ok(); }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

// The blobs fetched by one curl process, one connection per blob, all at
// once, into /dev/null; gives the wall time.
double CurlParallel(const ctrimg::testenv::TestRegistry& reg, const std::string& dir,
                    const std::vector<std::string>& digests) {
  const std::string config = dir + "/curl.conf";
  {
    FILE* c = std::fopen(config.c_str(), "w");
    if (c == nullptr) std::exit(1);
    std::fprintf(c, "silent\nshow-error\nno-progress-meter\nfail\nparallel\nparallel-max = %zu\n", digests.size());
    for (const auto& d : digests) {
      std::fprintf(c, "url = \"%s/v2/bench/blobs/%s\"\noutput = \"/dev/null\"\n",
                   reg.base_url().c_str(), d.c_str());
    }
    std::fclose(c);
  }
  return benchutil::RunCurlConfig(config).wall;
}

std::shared_ptr<grpc::Channel> Channel(const std::string& socket) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  args.SetMaxSendMessageSize(16 << 20);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 8, mib = 128, channels = 1, rounds = 2;
  bool ordered = false, discard = false, curl = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--streams") streams = v;
    else if (a == "--mib") mib = v;
    else if (a == "--channels") channels = v;
    else if (a == "--rounds") rounds = v;
    else if (a == "--ordered") ordered = v != 0;
    else if (a == "--discard") discard = v != 0;
    else if (a == "--curl") curl = v != 0;
  }
  const ctrimg::testenv::TempDir held_dir("write_bench-");
  const std::string dir = held_dir.str();

  // Distinct random blobs, so that none is found in the store already.
  std::vector<std::string> blobs(static_cast<size_t>(streams * rounds));
  std::vector<Descriptor> descs(blobs.size());
  std::mt19937_64 rng(1);
  for (size_t b = 0; b < blobs.size(); ++b) {
    blobs[b].resize(static_cast<size_t>(mib) << 20);
    for (size_t j = 0; j < blobs[b].size(); j += 8) {
      const uint64_t r = rng();
      std::memcpy(&blobs[b][j], &r, 8);
    }
    descs[b].media_type = "application/vnd.oci.image.layer.v1.tar+gzip";
    descs[b].digest = ctrimg::transfer::Sha256Digest(blobs[b]);
    descs[b].size = static_cast<int64_t>(blobs[b].size());
  }

  std::unique_ptr<ctrimg::testenv::TestRegistry> registry;
  if (curl) {
    registry = ctrimg::testenv::TestRegistry::Start();
    for (const auto& b : blobs) registry->PutBlob("bench", b);
  }

  for (int round = 0; round < rounds; ++round) {
    const double gib = double(streams) * mib / 1024.0;
    std::filesystem::remove(dir + "/dd.bin");
    const auto d0 = Clock::now();
    const std::string dd = fmt::format("dd if=/dev/zero of={}/dd.bin bs=1M count={} status=none",
                                       dir, streams * mib);
    if (std::system(dd.c_str()) != 0) return 1;
    const double dd_s = Since(d0);
    std::filesystem::remove(dir + "/dd.bin");

    benchutil::StandinProcess daemon(dir, "", discard ? DISCARD_DAEMON : CTRIMG_STANDIN_DAEMON);
    std::vector<ctrimg::ChannelConnection> conns;
    for (int c = 0; c < channels; ++c) {
      conns.emplace_back(Channel(daemon.socket()));
    }
    ctrimg::RequestContext rc{"bench", "", {}};

    const double cpu0 = CpuSeconds(), user0 = UserSeconds();
    const auto t0 = Clock::now();
    std::vector<std::string> failures(static_cast<size_t>(streams));
    std::vector<double> done(static_cast<size_t>(streams));
    ctrimg::transfer::CopyOrder order;
    {
      std::vector<std::jthread> threads;
      for (int s = 0; s < streams; ++s) {
        threads.emplace_back([&, s] {
          const size_t b = static_cast<size_t>(round * streams + s);
          ctrimg::transfer::WriteSource src;
          src.open = [&] { return std::make_unique<MemorySource>(blobs[b]); };
          ctrimg::transfer::WriteOptions opts;
          if (ordered) opts.turn = {&order, static_cast<size_t>(s)};
          auto r = ctrimg::transfer::WriteContent(conns[static_cast<size_t>(s % channels)], rc,
                                                  descs[b], src,
                                                  ctrimg::transfer::BufferPool::Shared(), opts);
          done[static_cast<size_t>(s)] = Since(t0);
          if (!r.ok()) failures[static_cast<size_t>(s)] = r.error().text();
        });
      }
    }
    const double wall = Since(t0);
    const double cpu = CpuSeconds() - cpu0, user = UserSeconds() - user0;
    for (const auto& f : failures) {
      if (!f.empty()) {
        std::fprintf(stderr, "write failed: %s\n", f.c_str());
        return 1;
      }
    }
    std::printf("%d x %d MiB over %d connection(s) into %s: %.2f s, %.0f MiB/s, "
                "client CPU %.2f s/GiB (user %.2f); dd %.0f MiB/s, ratio to dd %.2f\n",
                streams, mib, channels, discard ? "a discarding daemon" : "the stand-in", wall,
                double(streams) * mib / wall, cpu / gib, user / gib,
                double(streams) * mib / dd_s, dd_s / wall);
    if (registry) {
      std::vector<std::string> digests;
      for (int st = 0; st < streams; ++st) {
        digests.push_back(descs[static_cast<size_t>(round * streams + st)].digest);
      }
      const double curl_s = CurlParallel(*registry, dir, digests);
      std::printf("  curl, %d connections, the same blobs: %.2f s, %.0f MiB/s; write/curl time %.2f\n",
                  streams, curl_s, double(streams) * mib / curl_s, wall / curl_s);
    }
    std::printf("  blobs done after (s):");
    for (double t : done) std::printf(" %.2f", t);
    std::printf("\n");
  }
  return 0;
}
