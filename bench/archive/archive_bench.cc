// archive_bench: the image manager's Import and Export of an OCI archive
// beside podman's load and save of the same archive, in one run. Every
// measured side is a child process started afresh, so that its wall time,
// CPU and peak memory are its own: our client (this program re-run with
// --client) against the stand-in daemon, a process of its own too, and
// podman on a store in the benchmark's folder.
//
//   import:  Containerd::Import(archive) into a stand-in started empty for
//            the round, beside `podman load` into an empty store;
//   export:  Containerd::Export({ref}, file) from the stand-in that holds
//            the image, beside `podman save` from a store that holds it.
//
// The archive is made once, unmeasured: a generated image of 8 gzip layers
// of random files (1 GiB; 256 MiB with --quick) is seeded into the local
// registry, pulled into the stand-in and exported.
//
//   archive_bench [--quick] [--rounds N] [--podman-driver overlay|vfs]
//                 [--podman-format oci-archive|docker-archive]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/pull/standin_process.h"
#include "bench/support/side_by_side.h"
#include "imagemanager/containerd.h"
#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using benchutil::Die;
using benchutil::ProcessCpu;
using benchutil::Run;
using benchutil::RunChild;
using benchutil::Side;

constexpr char kNamespace[] = "moby";

// The measured side of a case, run as this program's child:
//   --client import SOCKET FILE DIGEST: fails unless the import records the
//                                       one image with that target;
//   --client export SOCKET REF FILE.
int RunClient(const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  auto mgr = ctrimg::NewImageManager(args[1], kNamespace);
  if (!mgr.ok()) {
    std::fprintf(stderr, "%s\n", mgr.error().text().c_str());
    return 1;
  }
  if (args[0] == "import") {
    auto imported = (*mgr)->Import(args[2]);
    if (!imported.ok()) {
      std::fprintf(stderr, "%s\n", imported.error().text().c_str());
      return 1;
    }
    if (imported->size() != 1 || imported->front().Digest != args[3]) {
      std::fprintf(stderr, "import recorded %zu images, not the one of target %s\n", imported->size(),
                   args[3].c_str());
      return 1;
    }
    return 0;
  }
  if (args[0] == "export") {
    auto exported = (*mgr)->Export({args[2]}, args[3]);
    if (!exported.ok()) {
      std::fprintf(stderr, "%s\n", exported.error().text().c_str());
      return 1;
    }
    return 0;
  }
  return 2;
}

// A client run against the stand-in `daemon`, with the stand-in's CPU.
Run RunOurs(const benchutil::StandinProcess& daemon, const std::vector<std::string>& argv) {
  const double d0 = ProcessCpu(daemon.pid());
  Run r = RunChild(argv);
  r.daemon_cpu = ProcessCpu(daemon.pid()) - d0;
  return r;
}

// podman on a store of its own under `root`, its big temporary files there
// too rather than in /var/tmp.
struct Podman {
  std::string driver;
  std::vector<std::string> Command(const std::string& root, std::vector<std::string> args) const {
    std::vector<std::string> c = {"podman",         "--root",           root + "/root", "--runroot",
                                  root + "/run",    "--storage-driver", driver,         "--cgroup-manager",
                                  "cgroupfs",       "--events-backend", "none"};
    c.insert(c.end(), args.begin(), args.end());
    return c;
  }
  Run Exec(const std::string& root, std::vector<std::string> args) const {
    fs::create_directories(root + "/tmp");
    return RunChild(Command(root, std::move(args)), {"TMPDIR=" + root + "/tmp"});
  }
};

double MiB(const std::string& path) { return double(fs::file_size(path)) / double(1 << 20); }

// The bytes of the regular files under `dir`: what a store holds after an
// import, so that the table's sides are seen to have done the same work.
double TreeMiB(const std::string& dir) {
  double bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) bytes += double(e.file_size());
  }
  return bytes / double(1 << 20);
}

struct Case {
  std::string name;
  double target = 0;  // the wall-time ratio ours/podman to reach
  Side ours, podman;
};

template <typename A, typename B>
void Alternate(int rounds, Case& c, A ours, B podman) {
  benchutil::Alternate(rounds, c.name, "podman", c.ours, c.podman, ours, podman);
}

void PrintTable(const std::vector<Case>& cases, int rounds) {
  std::printf("\n%d runs each, alternated A B B A: medians of times, the highest peak; per process\n", rounds);
  std::printf("%-7s %8s %8s %6s %6s | %8s %8s %8s | %9s %9s\n", "case", "ours s", "podman s", "ratio", "target",
              "client", "stand-in", "podman", "client", "podman");
  std::printf("%-7s %8s %8s %6s %6s | %8s %8s %8s | %9s %9s\n", "", "", "", "", "", "CPU s", "CPU s", "CPU s",
              "max peak", "max peak");
  for (const Case& c : cases) {
    const Run o = c.ours.Summary(), p = c.podman.Summary();
    std::printf("%-7s %8.2f %8.2f %6.2f %6.2f | %8.2f %8.2f %8.2f | %9.1f %9.1f\n", c.name.c_str(), o.wall,
                p.wall, o.wall / p.wall, c.target, o.cpu, o.daemon_cpu, p.cpu, o.peak_mib, p.peak_mib);
  }
  std::printf("ratio: ours/podman wall time, to be at most the target; client peak target 64 MiB\n"
              "(peaks in MiB: resident at most, from each child's rusage)\n");
}

int Bench(const std::string& self, bool quick, int rounds, const Podman& podman, const std::string& podman_format) {
  ctrimg::testenv::TempDir dir("archive_bench-");
  setvbuf(stdout, nullptr, _IONBF, 0);
  benchutil::g_program = "archive_bench";
  benchutil::g_log = dir / "children.log";

  // The input: seeded, pulled and exported once.
  auto reg = ctrimg::testenv::TestRegistry::Start();
  ctrimg::testenv::ImageRecipe recipe;
  recipe.index = false;
  recipe.layers = 8;
  recipe.files_per_layer = 1;
  recipe.bytes_per_file = int64_t{quick ? 32 : 128} << 20;
  recipe.gzip_layers = true;
  // Random files barely compress: level 0 stores them in gzip framing as
  // level 1 would, and seeds in a fraction of the time.
  recipe.gzip_level = 0;
  recipe.seed = 21;
  const auto img = ctrimg::testenv::SeedImage(*reg, "bench/archive", "v1", recipe);
  const std::string ref = reg->host() + "/bench/archive:v1";
  const std::string archive = dir / "image.tar";
  benchutil::StandinProcess held(dir.str(), dir / "held-state");
  {
    auto mgr = ctrimg::NewImageManager(held.socket(), kNamespace);
    if (!mgr.ok()) Die(mgr.error().text());
    if (auto r = (*mgr)->Pull(ref); !r.ok()) Die(r.error().text());
    if (auto r = (*mgr)->Export({ref}, archive); !r.ok()) Die(r.error().text());
  }
  std::printf("archive: %s, %.1f MiB, 8 gzip layers of %lld MiB\n", archive.c_str(), MiB(archive),
              static_cast<long long>(recipe.bytes_per_file >> 20));
  const std::string podman_held = dir / "podman-held";
  (void)podman.Exec(podman_held, {"load", "-q", "-i", archive});

  std::vector<Case> cases(2);
  double ours_store_mib = 0, podman_store_mib = 0;
  Case& import = cases[0];
  import.name = "import";
  import.target = 0.6;
  Alternate(
      rounds, import,
      [&](int i) {
        const std::string state = dir / ("import-state-" + std::to_string(i));
        const std::string sock_dir = dir / ("import-" + std::to_string(i));
        fs::create_directories(sock_dir);
        Run r;
        {
          benchutil::StandinProcess fresh(sock_dir, state);
          r = RunOurs(fresh, {self, "--client", "import", fresh.socket(), archive, img.root_digest});
        }
        ours_store_mib = TreeMiB(state);
        fs::remove_all(state);
        fs::remove_all(sock_dir);
        return r;
      },
      [&](int i) {
        const std::string store = dir / ("podman-" + std::to_string(i));
        Run r = podman.Exec(store, {"load", "-q", "-i", archive});
        podman_store_mib = TreeMiB(store);
        fs::remove_all(store);
        return r;
      });

  std::printf("stores after an import: ours %.1f MiB (blobs and snapshots), podman's %.1f MiB\n", ours_store_mib,
              podman_store_mib);

  Case& exp = cases[1];
  exp.name = "export";
  exp.target = 0.5;
  const std::string ours_out = dir / "ours-out.tar", podman_out = dir / "podman-out.tar";
  double ours_mib = 0, podman_mib = 0;
  Alternate(
      rounds, exp,
      [&](int) {
        Run r = RunOurs(held, {self, "--client", "export", held.socket(), ref, ours_out});
        ours_mib = MiB(ours_out);
        fs::remove(ours_out);
        return r;
      },
      [&](int) {
        Run r = podman.Exec(podman_held, {"save", "-q", "--format", podman_format, "-o", podman_out, ref});
        podman_mib = MiB(podman_out);
        fs::remove(podman_out);
        return r;
      });
  std::printf("export sizes: ours %.1f MiB (OCI archive), podman's %.1f MiB (%s)\n", ours_mib, podman_mib,
              podman_format.c_str());
  std::printf("podman: storage driver %s\n", podman.driver.c_str());
  PrintTable(cases, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--client") return RunClient({args.begin() + 1, args.end()});
  bool quick = false;
  int rounds = 2;
  Podman podman{"overlay"};
  std::string podman_format = "oci-archive";
  for (size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--quick") {
      quick = true;
    } else if (args[i] == "--rounds" && has_value) {
      rounds = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--podman-driver" && has_value) {
      podman.driver = args[++i];
    } else if (args[i] == "--podman-format" && has_value) {
      podman_format = args[++i];
    } else {
      std::fprintf(stderr,
                   "usage: archive_bench [--quick] [--rounds N] [--podman-driver overlay|vfs]\n"
                   "                     [--podman-format oci-archive|docker-archive]\n");
      return 2;
    }
  }
  // The client is this program again, whatever directory it is run from.
  return Bench(fs::read_symlink("/proc/self/exe").string(), quick, rounds, podman, podman_format);
}
