// Throughput of the stand-in daemon beside the plain tools, in one run on one
// disk:
//   - Content Write of a 1 GiB blob in 1 MiB messages over the Unix socket,
//     beside dd of the same size (both with and without a final sync: a
//     daemon with a state directory syncs each commit, a temporary one not);
//   - Diff Apply of a 256 MiB gzip layer, beside gzip -dc | tar -x of it,
//     and beside its floor: the SHA-256 of its uncompressed stream alone.
//
//   daemon_bench [--dir DIR] [--write-mib N] [--layer-mib N]
//
// DIR (default: a new directory under the current one) is removed at the end.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/call.h"
#include "daemon/services.h"
#include "oci/digest.h"
#include "testenv/daemon/standin_daemon.h"

namespace {

namespace fs = std::filesystem;
using ctrimg::testenv::DaemonOptions;
using ctrimg::testenv::StandinDaemon;
using Clock = std::chrono::steady_clock;
namespace content_v1 = ctrimg::content_v1;

constexpr std::size_t kMiB = 1 << 20;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "daemon_bench: %s\n", why.c_str());
  std::exit(1);
}

double Shell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(("bash -c '" + cmd + "'").c_str()) != 0) Die("failed: " + cmd);
  return Seconds(t0);
}

std::unique_ptr<grpc::ClientContext> Ctx() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->AddMetadata("containerd-namespace", "bench");
  return c;
}

std::shared_ptr<const ctrimg::DaemonServices> Connect(const StandinDaemon& d) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  args.SetMaxSendMessageSize(16 << 20);
  return ctrimg::DaemonServices::On(grpc::CreateCustomChannel(
      "unix://" + d.socket_path(), grpc::InsecureChannelCredentials(), args));
}

// Seconds to write `mib` copies of `block` as one blob, open to commit.
double WriteBlob(const ctrimg::DaemonServices& svc, const std::string& block, int mib,
                 const std::string& digest) {
  const auto t0 = Clock::now();
  auto ctx = Ctx();
  auto stream = svc.content->Write(ctx.get());
  content_v1::WriteContentRequest req;
  content_v1::WriteContentResponse resp;
  const std::int64_t total = static_cast<std::int64_t>(block.size()) * mib;
  req.set_action(content_v1::STAT);
  req.set_ref("bench-" + digest);
  req.set_total(total);
  req.set_expected(digest);
  if (!stream->Write(req) || !stream->Read(&resp)) Die("write open failed");
  // Answers are read on a thread of their own, as a client that keeps the
  // stream full does: the figure is the daemon's intake, not a round trip
  // per message.
  const std::int64_t messages = total / static_cast<std::int64_t>(block.size());
  std::thread answers([&] {
    content_v1::WriteContentResponse r;
    for (std::int64_t i = 0; i < messages; ++i) {
      if (!stream->Read(&r)) Die("write answer failed");
    }
  });
  req.Clear();
  req.set_action(content_v1::WRITE);
  for (std::int64_t off = 0; off < total; off += static_cast<std::int64_t>(block.size())) {
    req.set_offset(off);
    req.set_data(block);
    if (!stream->Write(req)) Die("write failed");
  }
  answers.join();
  req.Clear();
  req.set_action(content_v1::COMMIT);
  req.set_total(total);
  req.set_expected(digest);
  if (!stream->Write(req) || !stream->Read(&resp)) Die("commit failed");
  stream->WritesDone();
  grpc::Status s = stream->Finish();
  if (!s.ok()) Die("write: " + s.error_message());
  if (resp.digest() != digest) Die("write: wrong digest");
  return Seconds(t0);
}

// A gzip layer of about `mib` MiB: files half random (incompressible), half
// text-like, so decompression and extraction both do real work.
void MakeLayer(const std::string& path, int mib) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) Die("create layer");
  std::mt19937_64 rng(42);
  std::string file(4 * kMiB, '\0');
  const int files = mib / 2;  // each file compresses to about 2 MiB
  for (int i = 0; i < files; ++i) {
    for (std::size_t j = 0; j < file.size() / 2; j += 8) {
      const std::uint64_t r = rng();
      std::memcpy(&file[j], &r, 8);
    }
    for (std::size_t j = file.size() / 2; j < file.size(); ++j) {
      file[j] = "the quick brown fox jumps over the lazy dog\n"[(j + i) % 44];
    }
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, fmt::format("d{}/file{}", i % 8, i).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(file.size()));
    archive_write_header(a, e);
    archive_write_data(a, file.data(), file.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Seconds that SHA-256 alone takes over the uncompressed stream of the gzip
// layer: the floor of any apply, since the diff ID needs it and one stream's
// hash cannot be spread over threads. Only the hash is timed, over 1 MiB
// pieces fresh from decompression (as the daemon hashes them).
double HashSeconds(const std::string& layer) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  struct archive_entry* e = nullptr;
  if (archive_read_open_filename(a, layer.c_str(), kMiB) != ARCHIVE_OK ||
      archive_read_next_header(a, &e) != ARCHIVE_OK) {
    Die("read layer");
  }
  ctrimg::transfer::Sha256 h;
  std::string buf(kMiB, '\0');
  double seconds = 0;
  for (la_ssize_t n; (n = archive_read_data(a, buf.data(), buf.size())) > 0;) {
    const auto t0 = Clock::now();
    h.Update(buf.data(), static_cast<std::size_t>(n));
    seconds += Seconds(t0);
  }
  archive_read_free(a);
  return seconds;
}

std::string FileDigest(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Die("open " + path);
  ctrimg::transfer::Sha256 h;
  std::string buf(kMiB, '\0');
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) h.Update(buf.data(), n);
  std::fclose(f);
  return h.Digest();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int write_mib = 1024;
  int layer_mib = 256;
  int round_trips = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--write-mib") write_mib = std::atoi(argv[i + 1]);
    else if (a == "--layer-mib") layer_mib = std::atoi(argv[i + 1]);
    else if (a == "--round-trips") round_trips = std::max(1, std::atoi(argv[i + 1]));
    else Die("unknown argument " + a);
  }
  if (dir.empty()) {
    std::string t = (fs::current_path() / "daemon-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) Die("mkdtemp");
    dir = t;
  }
  fs::create_directories(dir);
  dir = fs::canonical(dir).string();
  std::printf("bench directory %s (%s)\n", dir.c_str(), fs::path(dir).root_path().c_str());

  // --- Write.
  std::string block(kMiB, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t j = 0; j < block.size(); j += 8) {
    const std::uint64_t r = rng();
    std::memcpy(&block[j], &r, 8);
  }
  ctrimg::transfer::Sha256 h;
  for (int i = 0; i < write_mib; ++i) h.Update(block);
  const std::string digest = h.Digest();
  const double mib = write_mib;

  // The page cache makes the first writer after a pause slower: the two
  // sides alternate, and each keeps its best of two rounds.
  for (bool durable : {true, false}) {
    double best_daemon = 1e9, best_dd = 1e9;
    for (int round = 0; round < 2; ++round) {
      const std::string dd =
          fmt::format("dd if=/dev/zero of={}/dd.bin bs=1M count={} {} status=none", dir,
                      write_mib, durable ? "conv=fsync" : "");
      best_dd = std::min(best_dd, Shell(dd));
      fs::remove(dir + "/dd.bin");

      DaemonOptions opts;
      opts.socket_path = dir + "/d.sock";
      if (durable) opts.state_dir = dir + "/state";
      auto d = StandinDaemon::Start(opts);
      auto svc = Connect(*d);
      best_daemon = std::min(best_daemon, WriteBlob(*svc, block, write_mib, digest));
      d.reset();
      fs::remove_all(dir + "/state");
    }
    std::printf("write %d MiB %s: daemon %.0f MiB/s, dd %.0f MiB/s, ratio %.2f\n", write_mib,
                durable ? "(synced, state dir)" : "(no sync, temporary state)", mib / best_daemon,
                mib / best_dd, best_dd / best_daemon);
  }

  // --- Apply.
  const std::string layer = dir + "/layer.tar.gz";
  MakeLayer(layer, layer_mib);
  const double layer_size = static_cast<double>(fs::file_size(layer)) / kMiB;
  const std::string layer_digest = FileDigest(layer);
  DaemonOptions opts;
  opts.socket_path = dir + "/d.sock";
  opts.state_dir = dir + "/apply-state";
  auto d = StandinDaemon::Start(opts);
  auto svc = Connect(*d);
  {
    // Store the layer (not timed) through the content service.
    auto ctx = Ctx();
    auto stream = svc->content->Write(ctx.get());
    content_v1::WriteContentRequest req;
    content_v1::WriteContentResponse resp;
    req.set_action(content_v1::STAT);
    req.set_ref("layer");
    req.set_expected(layer_digest);
    stream->Write(req);
    stream->Read(&resp);
    FILE* f = std::fopen(layer.c_str(), "rb");
    std::string buf(kMiB, '\0');
    std::int64_t off = 0;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
      req.Clear();
      req.set_action(content_v1::WRITE);
      req.set_offset(off);
      req.set_data(buf.data(), n);
      stream->Write(req);
      stream->Read(&resp);
      off += static_cast<std::int64_t>(n);
    }
    std::fclose(f);
    req.Clear();
    req.set_action(content_v1::COMMIT);
    req.set_expected(layer_digest);
    if (!stream->Write(req) || !stream->Read(&resp)) Die("storing the layer failed");
    stream->WritesDone();
    if (!stream->Finish().ok()) Die("storing the layer failed");
  }
  double best_daemon = 1e9, best_tar = 1e9;
  for (int round = 0; round < 2; ++round) {
    ctrimg::snapshots_v1::PrepareSnapshotRequest prep;
    prep.set_snapshotter("overlayfs");
    prep.set_key(fmt::format("extract-{}", round));
    ctrimg::snapshots_v1::PrepareSnapshotResponse prepared;
    if (!svc->snapshots->Prepare(Ctx().get(), prep, &prepared).ok()) Die("prepare failed");
    ctrimg::diff_v1::ApplyRequest apply;
    apply.mutable_diff()->set_media_type("application/vnd.oci.image.layer.v1.tar+gzip");
    apply.mutable_diff()->set_digest(layer_digest);
    *apply.mutable_mounts() = prepared.mounts();
    ctrimg::diff_v1::ApplyResponse applied;
    auto t0 = Clock::now();
    grpc::Status s = svc->diff->Apply(Ctx().get(), apply, &applied);
    const double t_daemon = Seconds(t0);
    if (!s.ok()) Die("apply: " + s.error_message());
    ctrimg::snapshots_v1::RemoveSnapshotRequest rm;
    rm.set_snapshotter("overlayfs");
    rm.set_key(prep.key());
    google::protobuf::Empty empty;
    (void)svc->snapshots->Remove(Ctx().get(), rm, &empty);

    const std::string out = fmt::format("{}/tar-{}", dir, round);
    fs::create_directories(out);
    const double t_tar = Shell(fmt::format("gzip -dc {} | tar -x -C {}", layer, out));
    fs::remove_all(out);
    best_daemon = std::min(best_daemon, t_daemon);
    best_tar = std::min(best_tar, t_tar);
  }
  std::printf("apply %.0f MiB gzip layer: daemon %.0f MiB/s, gzip -dc | tar -x %.0f MiB/s, "
              "ratio %.2f\n",
              layer_size, layer_size / best_daemon, layer_size / best_tar, best_tar / best_daemon);
  const double hash = std::min(HashSeconds(layer), HashSeconds(layer));
  std::printf("  the floor, SHA-256 of the uncompressed stream alone: %.0f MiB/s of the layer; "
              "the daemon's apply takes %.2f times as long\n",
              layer_size / hash, best_daemon / hash);

  // --- Round trips: what each of a pull's many small calls costs.
  {
    content_v1::InfoRequest req;
    req.set_digest(layer_digest);
    content_v1::InfoResponse resp;
    std::vector<double> micros;
    for (int i = 0; i < round_trips; ++i) {
      auto ctx = Ctx();
      const auto t0 = Clock::now();
      if (!svc->content->Info(ctx.get(), req, &resp).ok()) Die("info failed");
      micros.push_back(Seconds(t0) * 1e6);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("Content Info round trip over the socket, %d calls one after another: median %.0f us, "
                "90th percentile %.0f us\n",
                round_trips, micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
    // The same through the client's call layer, with a pull's stop token.
    ctrimg::ChannelConnection conn(grpc::CreateCustomChannel("unix://" + d->socket_path(),
                                                             grpc::InsecureChannelCredentials(),
                                                             grpc::ChannelArguments()));
    std::stop_source stop;
    const ctrimg::RequestContext rc{"bench", "", stop.get_token()};
    micros.clear();
    for (int i = 0; i < round_trips; ++i) {
      const auto t0 = Clock::now();
      auto r = ctrimg::CallDaemon(conn, rc, &ctrimg::DaemonServices::content,
                                  &content_v1::Content::StubInterface::Info, req);
      if (!r.ok()) Die("info failed: " + r.error().text());
      micros.push_back(Seconds(t0) * 1e6);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("  through the client's call layer: median %.0f us, 90th percentile %.0f us\n",
                micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
  }
  d.reset();
  fs::remove_all(dir);
  return 0;
}
