// push_bench: the image manager's Push of a stored image beside skopeo
// copying the same image from an OCI layout to the same local registry, and
// beside curl uploading the same blobs in parallel (for the client's CPU),
// in one run. Every measured side is a child process started afresh, so
// that its wall time, CPU and peak memory are its own; each run pushes into
// a registry started empty for it.
//
// The image is made once, unmeasured: a generated image of 8 gzip layers of
// random files (1 GiB; 256 MiB with --quick) is seeded into a source
// registry, pulled into the stand-in daemon (a process of its own) and
// copied by skopeo into an OCI layout.
//
//   push_bench [--quick] [--rounds N]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/heap.h"
#include "bench/pull/standin_process.h"
#include "bench/support/side_by_side.h"
#include "imagemanager/containerd.h"
#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using benchutil::Die;
using benchutil::Run;
using benchutil::RunChild;
using benchutil::Side;

constexpr char kNamespace[] = "moby";

// The measured side, run as this program's child: --client SOCKET REF DEST.
int RunClient(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  // As the command line's main does.
  ctrimg::KeepFreedHeap(ctrimg::kProgramKeptHeap);
  auto mgr = ctrimg::NewImageManager(args[0], kNamespace);
  if (!mgr.ok()) {
    std::fprintf(stderr, "%s\n", mgr.error().text().c_str());
    return 1;
  }
  auto pushed = (*mgr)->Push(args[1], args[2]);
  if (!pushed.ok()) {
    std::fprintf(stderr, "%s\n", pushed.error().text().c_str());
    return 1;
  }
  return 0;
}

// A shell script that uploads every blob of the layout at once with curl,
// each in a session of its own (POST, then one PUT of the file).
std::string CurlScript(const std::string& layout, const std::vector<std::string>& digests) {
  std::string s = "set -e\nup() {\n"
                  "  loc=$(curl -sS -f -X POST -o /dev/null -w '%header{location}' \"$BASE/v2/bench/curl/blobs/uploads/\")\n"
                  "  curl -sS -f -o /dev/null -T \"$2\" -H 'Content-Type: application/octet-stream' "
                  "\"$BASE$loc&digest=$1\"\n}\n";
  for (const auto& d : digests) {
    s += "up " + d + " " + layout + "/blobs/sha256/" + d.substr(7) + " & pids=\"$pids $!\"\n";
  }
  // Each job waited for by its own id, so that a failed upload fails the run.
  s += "for p in $pids; do wait $p; done\n";
  return s;
}

int Bench(const std::string& self, bool quick, int rounds) {
  ctrimg::testenv::TempDir dir("push_bench-");
  setvbuf(stdout, nullptr, _IONBF, 0);
  benchutil::g_program = "push_bench";
  benchutil::g_log = dir / "children.log";

  auto source = ctrimg::testenv::TestRegistry::Start();
  ctrimg::testenv::ImageRecipe recipe;
  recipe.index = false;
  recipe.layers = 8;
  recipe.files_per_layer = 1;
  recipe.bytes_per_file = int64_t{quick ? 32 : 128} << 20;
  recipe.gzip_level = 0;
  recipe.seed = 31;
  const auto img = ctrimg::testenv::SeedImage(*source, "bench/push", "v1", recipe);
  const std::string ref = source->host() + "/bench/push:v1";
  benchutil::StandinProcess held(dir.str(), dir / "held-state");
  {
    auto mgr = ctrimg::NewImageManager(held.socket(), kNamespace);
    if (!mgr.ok()) Die(mgr.error().text());
    ctrimg::PullOptions store_only;
    store_only.snapshotter.unpack = false;
    if (auto r = (*mgr)->Pull(ref, store_only); !r.ok()) Die(r.error().text());
  }
  const std::string layout = dir / "layout";
  (void)RunChild({"skopeo", "--insecure-policy", "copy", "-q", "--src-tls-verify=false", "docker://" + ref,
                  "oci:" + layout + ":v1"});
  std::vector<std::string> blobs = img.layer_digests;
  blobs.push_back(img.config_digest);
  std::ofstream(dir / "curl.sh") << CurlScript(layout, blobs);
  std::printf("image: 8 gzip layers of %lld MiB, pushed from the stand-in and from %s\n",
              static_cast<long long>(recipe.bytes_per_file >> 20), layout.c_str());

  // A registry started empty for each run, outside the measured time.
  auto fresh = [&] { return ctrimg::testenv::TestRegistry::Start(); };
  Side ours, skopeo, curl;
  benchutil::Alternate(
      rounds, "push", "skopeo", ours, skopeo,
      [&](int) {
        auto reg = fresh();
        const double d0 = benchutil::ProcessCpu(held.pid());
        Run r = RunChild({self, "--client", held.socket(), ref, reg->host() + "/bench/copy:v1"});
        r.daemon_cpu = benchutil::ProcessCpu(held.pid()) - d0;
        if (reg->upload_stats().bytes < (int64_t{8} * recipe.bytes_per_file)) Die("the push sent too little");
        return r;
      },
      [&](int) {
        auto reg = fresh();
        return RunChild({"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                         "oci:" + layout + ":v1", "docker://" + reg->host() + "/bench/copy:v1"});
      });
  Side ours_cpu;
  benchutil::Alternate(
      rounds, "upload", "curl", ours_cpu, curl,
      [&](int) {
        auto reg = fresh();
        return RunChild({self, "--client", held.socket(), ref, reg->host() + "/bench/copy:v1"});
      },
      [&](int) {
        auto reg = fresh();
        return RunChild({"sh", dir / "curl.sh"}, {"BASE=" + reg->base_url()});
      });

  const Run o = ours.Summary(), s = skopeo.Summary(), oc = ours_cpu.Summary(), c = curl.Summary();
  std::printf("\n%d runs each, alternated A B B A: medians of times, the highest peak; per process\n", rounds);
  std::printf("push wall: ours %.2f s, skopeo %.2f s, ratio %.2f (target <= 0.70)\n", o.wall, s.wall,
              o.wall / s.wall);
  std::printf("client CPU: ours %.2f s, curl %.2f s, ratio %.2f (target <= 1.50); stand-in CPU %.2f s\n", oc.cpu,
              c.cpu, oc.cpu / c.cpu, o.daemon_cpu);
  std::printf("peak: ours %.1f MiB (target <= 64), skopeo %.1f MiB, curl %.1f MiB\n",
              std::max(o.peak_mib, oc.peak_mib), s.peak_mib, c.peak_mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--client") return RunClient({args.begin() + 1, args.end()});
  bool quick = false;
  int rounds = 2;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      quick = true;
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::max(1, std::atoi(args[++i].c_str()));
    } else {
      std::fprintf(stderr, "usage: push_bench [--quick] [--rounds N]\n");
      return 2;
    }
  }
  return Bench(fs::read_symlink("/proc/self/exe").string(), quick, rounds);
}
