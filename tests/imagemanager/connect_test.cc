// Opening the connection: dial targets, the connect policy and its texts,
// and what a request meets when the daemon goes away or the client closes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>

#include "daemon/dial.h"
#include "daemon/content_store.h"
#include "transfer/content_writer.h"
#include "oci/digest.h"
#include "tests/support/daemon_fixture.h"

namespace ctrimg::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A socket file at `path` that nobody accepts on (bound, never listening).
int BindOnly(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

std::string Dialing(const std::string& path, const std::string& dialError) {
  return fmt::format(
      "failed to connect to containerd at {0}: failed to dial \"{0}\": connection error: "
      "desc = \"transport: error while dialing: {1}\"",
      path, dialError);
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(ConnectTest, FailsAtOnce) {
  TempDir dir;
  const std::string sock = dir / "containerd.sock";
  int fd = BindOnly(sock);
  const std::string plain = dir / "plain-file";
  { std::FILE* f = std::fopen(plain.c_str(), "w"); std::fclose(f); }
  const std::string tooLong = "/" + std::string(120, 'x');
  // Fills sun_path exactly, leaving no room for the terminator the transport
  // needs.
  const std::string fillsSunPath = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'y');

  struct Case {
    std::string path;
    std::string text;
    ErrorClass cls;
  };
  const Case cases[] = {
      {"", "failed to connect to containerd at : no grpc connection or services is available: "
           "unavailable",
       ErrorClass::kUnavailable},
      {"run/containerd.sock",
       "failed to connect to containerd at run/containerd.sock: failed to dial "
       "\"run/containerd.sock\": failed to build resolver: invalid (non-empty) authority: run",
       ErrorClass::kNone},
      {"containerd.sock",
       "failed to connect to containerd at containerd.sock: failed to dial "
       "\"containerd.sock\": failed to build resolver: invalid (non-empty) authority: "
       "containerd.sock",
       ErrorClass::kNone},
      {sock, Dialing(sock, "dial unix " + sock + ": connect: connection refused"),
       ErrorClass::kNone},
      // Connecting to a file that is not a socket is refused too.
      {plain, Dialing(plain, "dial unix " + plain + ": connect: connection refused"),
       ErrorClass::kNone},
      {dir / "plain-file/below", Dialing(dir / "plain-file/below",
                                         "dial unix " + (dir / "plain-file/below") +
                                             ": connect: not a directory"),
       ErrorClass::kNone},
      {tooLong, Dialing(tooLong, "dial unix " + tooLong + ": connect: invalid argument"),
       ErrorClass::kNone},
      {fillsSunPath,
       Dialing(fillsSunPath, "dial unix " + fillsSunPath + ": connect: invalid argument"),
       ErrorClass::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(NewImageManager(c.path, "moby"), FailsWith(c.cls, c.text));
    EXPECT_LT(SecondsSince(start), 0.5);
  }
  ::close(fd);
}

TEST(ConnectTest, PermissionDeniedFailsAtOnce) {
  TempDir dir;
  const std::string locked = dir / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  const std::string sock = locked + "/containerd.sock";
  int fd = BindOnly(sock);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  // Root searches any directory, so the dial runs on a thread of its own
  // that drops to an unprivileged user (credentials are per thread at the
  // system-call level; the thread ends with them).
  std::optional<Result<std::unique_ptr<Containerd>>> got;
  double took = 0;
  std::thread t([&] {
    if (::geteuid() == 0) {
      if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
          ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
        return;
      }
    }
    auto start = std::chrono::steady_clock::now();
    got.emplace(NewImageManager(sock, "moby"));
    took = SecondsSince(start);
  });
  t.join();
  ::chmod(locked.c_str(), 0700);
  ::close(fd);
  if (!got) GTEST_SKIP() << "cannot drop to an unprivileged user on this machine";
  EXPECT_THAT(*got, FailsWith(ErrorClass::kNone,
                              Dialing(sock, "dial unix " + sock + ": connect: permission denied")));
  EXPECT_LT(took, 0.5);
}

TEST(ConnectTest, MissingSocketTimesOutWithTheLastError) {
  TempDir dir;
  const std::string sock = dir / "containerd.sock";
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(NewImageManager(sock, "moby"),
              FailsWith(ErrorClass::kNone, Dialing(sock, "dial unix://" + sock + ": timeout")));
  const double took = SecondsSince(start);
  EXPECT_GT(took, 9.5);
  EXPECT_LT(took, 11.0);
}

TEST(ConnectTest, SocketThatAppearsLateIsUsed) {
  TempDir dir;
  const std::string sock = dir / "containerd.sock";
  std::unique_ptr<testenv::StandinDaemon> daemon;
  // Late enough that the first attempt has given up and the second one
  // finds the socket.
  std::jthread starter([&] {
    std::this_thread::sleep_for(milliseconds(1200));
    daemon = StartDaemon(sock);
  });
  auto im = NewImageManager(sock, "moby");
  starter.join();
  ASSERT_THAT(im, IsOk());
  auto list = (*im)->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_TRUE(list->empty());
}

TEST(ConnectTest, TemporaryErrorIsRetried) {
  TempDir dir;
  const std::string sock = dir / "containerd.sock";
  // A listener whose queue is full: a further connect is told to try again.
  int listener = BindOnly(sock);
  ASSERT_EQ(::listen(listener, 0), 0);
  int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(DialAttempt(sock, DialClock::now() + seconds(1))->text,
            "dial unix " + sock + ": connect: resource temporarily unavailable");

  // The daemon takes over the socket while the connect pauses.
  std::unique_ptr<testenv::StandinDaemon> daemon;
  std::jthread takeover([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ::close(filler);
    ::close(listener);
    ::unlink(sock.c_str());
    daemon = StartDaemon(sock);
  });
  auto start = std::chrono::steady_clock::now();
  auto im = NewImageManager(sock, "moby");
  takeover.join();
  ASSERT_THAT(im, IsOk());
  EXPECT_GT(SecondsSince(start), 0.9);  // the second attempt came after a one-second pause
}

TEST(ConnectTest, PathBytesThatMeanSomethingInAUri) {
  TempDir dir;
  auto daemon = StartDaemon(dir / "containerd.sock");
  // The daemon is reached through a directory name that a URI would read as
  // an escape, a query and a fragment.
  const std::string sub = dir / "a%41 ?#:b";
  ASSERT_EQ(::symlink(dir.path().c_str(), sub.c_str()), 0);
  const std::string sock = sub + "/containerd.sock";
  auto im = NewImageManager(sock, "moby");
  ASSERT_THAT(im, IsOk());
  EXPECT_THAT((*im)->List(), IsOk());
}

TEST(ConnectTest, AttemptWindows) {
  const ConnectPolicy p;
  struct Case {
    int failures;
    double unit;
    long long ms;
  };
  const Case cases[] = {
      {0, 0.0, 1000}, {0, 0.99, 1000},  // the first window is exact
      {1, 0.5, 1600}, {1, 0.0, 1280},  {1, 1.0, 1920},
      {2, 0.5, 2560}, {3, 0.5, 3000},  {3, 0.0, 2400}, {3, 1.0, 3600}, {20, 0.5, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("failures {} unit {}", c.failures, c.unit));
    const double ms = std::chrono::duration<double, std::milli>(p.Window(c.failures, c.unit)).count();
    EXPECT_NEAR(ms, static_cast<double>(c.ms), 0.01);
  }
}

TEST(ConnectTest, NoRequestWhileConnecting) {
  TempDir dir;
  const std::string sock = dir / "containerd.sock";
  auto daemon = StartDaemon(sock);
  // A namespace the daemon does not know, and one it could never accept.
  for (const char* ns : {"unknown-namespace", "bad\nname", ""}) {
    auto im = NewImageManager(sock, ns);
    ASSERT_THAT(im, IsOk());
  }
  EXPECT_TRUE(daemon->Calls().empty());
}

// An images service that answers List with whatever it is given, from a
// server without a send limit of its own.
class BigImages final : public images_v1::Images::Service {
 public:
  explicit BigImages(images_v1::ListImagesResponse r) : resp_(std::move(r)) {}
  grpc::Status List(grpc::ServerContext*, const images_v1::ListImagesRequest*,
                    images_v1::ListImagesResponse* out) override {
    *out = resp_;
    return grpc::Status::OK;
  }

 private:
  images_v1::ListImagesResponse resp_;
};

TEST(ConnectTest, AnswerOverTheReceiveLimit) {
  TempDir dir;
  const std::string sock = dir / "containerd.sock";
  images_v1::ListImagesResponse resp;
  for (int i = 0; i < 17; ++i) {
    auto* img = resp.add_images();
    *img = MakeImage(fmt::format("big.io/image:{}", i));
    (*img->mutable_labels())["filler"] = std::string(1 << 20, 'f');
  }
  BigImages service(resp);
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
  b.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto im = NewImageManager(sock, "moby");
  ASSERT_THAT(im, IsOk());
  EXPECT_THAT(
      (*im)->List(),
      FailsWith(ErrorClass::kUnknown,
                fmt::format("failed to list images: grpc: received message larger than max ({} "
                            "vs. 16777216): unknown",
                            resp.ByteSizeLong())));
  server->Shutdown();
}

class ConnectionTest : public DaemonTest {};

TEST_F(ConnectionTest, CloseThenRequests) {
  ASSERT_THAT(mgr_->Close(), IsOk());
  EXPECT_THAT(
      mgr_->Close(),
      FailsWith(ErrorClass::kCancelled,
                "rpc error: code = Canceled desc = grpc: the client connection is closing"));
  EXPECT_THAT(
      mgr_->List(),
      FailsWith(ErrorClass::kCancelled,
                "failed to list images: grpc: the client connection is closing: context canceled"));
  EXPECT_THAT(mgr_->Pin("docker.io/library/alpine:latest"),
              FailsWith(ErrorClass::kCancelled,
                        "failed to get image docker.io/library/alpine:latest: grpc: the client "
                        "connection is closing: context canceled"));
  EXPECT_THAT(
      mgr_->Unpin("x"),
      FailsWith(ErrorClass::kCancelled,
                "failed to list leases: grpc: the client connection is closing: context canceled"));
  EXPECT_TRUE(daemon_->Calls().empty());
}

TEST_F(ConnectionTest, CloseCancelsACallInFlight) {
  const std::string method = "/containerd.services.images.v1.Images/List";
  daemon_->DelayCalls(method, seconds(20));
  std::optional<Result<std::vector<Image>>> got;
  std::thread t([&] { got.emplace(mgr_->List()); });
  // On a timeout the test goes on, so that what follows still ends the call
  // and the thread.
  EXPECT_TRUE(WaitUntil([&] { return !daemon_->Calls(method).empty(); }))
      << "the call never reached the daemon";
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(mgr_->Close(), IsOk());  // an ASSERT would leave the thread unjoined
  t.join();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_THAT(
      *got,
      FailsWith(ErrorClass::kCancelled,
                "failed to list images: grpc: the client connection is closing: context canceled"));
}

TEST_F(ConnectionTest, CloseCancelsAPullInFlight) {
  // The pull's own requests, not only the image manager's, end with Close.
  const std::string method = "/containerd.services.namespaces.v1.Namespaces/Get";
  daemon_->DelayCalls(method, seconds(20));
  std::optional<Result<void>> got;
  std::thread t([&] { got.emplace(mgr_->Pull("docker.io/library/alpine:3.20.3")); });
  EXPECT_TRUE(WaitUntil([&] { return !daemon_->Calls(method).empty(); }))
      << "the call never reached the daemon";
  const size_t sent = daemon_->Calls().size();
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(mgr_->Close(), IsOk());
  t.join();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_THAT(
      *got, FailsWith(ErrorClass::kCancelled,
                      ::testing::StartsWith("failed to pull image docker.io/library/alpine:3.20.3: "
                                            "unable to resolve snapshotter: ")));
  EXPECT_EQ(daemon_->Calls().size(), sent) << "a request went out after Close";
}

TEST_F(ConnectionTest, NamespaceWithUnprintableBytesSendsNothing) {
  for (const char* ns : {"moby\n", "caf\xc3\xa9", "tab\there"}) {
    SCOPED_TRACE(ns);
    auto im = NewImageManager(sock_, ns);
    ASSERT_THAT(im, IsOk());
    EXPECT_THAT(
        (*im)->List(),
        FailsWith(ErrorClass::kUnknown,
                  "failed to list images: header key \"containerd-namespace\" contains value "
                  "with non-printable ASCII characters: unknown"));
  }
  EXPECT_TRUE(daemon_->Calls().empty());
}

TEST_F(ConnectionTest, DaemonGoneMidCallThenBack) {
  const std::string method = "/containerd.services.images.v1.Images/List";
  daemon_->DelayCalls(method, seconds(20));
  std::optional<Result<std::vector<Image>>> got;
  std::thread t([&] { got.emplace(mgr_->List()); });
  EXPECT_TRUE(WaitUntil([&] { return !daemon_->Calls(method).empty(); }))
      << "the call never reached the daemon";
  auto start = std::chrono::steady_clock::now();
  daemon_->Stop();
  t.join();
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_THAT(
      *got, FailsWith(ErrorClass::kUnavailable, ::testing::StartsWith("failed to list images: ")));

  // The socket file is back but nobody accepts: the reconnect fails with the
  // dial error.
  int fd = BindOnly(sock_);
  EXPECT_THAT(mgr_->List(),
              FailsWith(ErrorClass::kUnavailable,
                        "failed to list images: connection error: desc = \"transport: error while "
                        "dialing: dial unix " +
                            sock_ + ": connect: connection refused\": unavailable"));
  ::close(fd);
  ::unlink(sock_.c_str());

  // A daemon on the same socket again: the next request reconnects, although
  // the transport is still backing off from the refused attempt.
  StartStandin();
  daemon_->PutImage("moby", MakeImage("docker.io/library/alpine:latest"));
  auto list = mgr_->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(*list, (std::vector<Image>{{"docker.io/library/alpine:latest", false}}));
}

// A pull's calls follow the image manager's rule: a call that met the
// transport backing off while the daemon is back goes once more, unary calls
// and the content write's opening alike.
TEST(ConnectTest, PullCallsGoOnceMoreWhenTheDaemonIsBack) {
  TempDir dir;
  const std::string sock = dir / "containerd.sock";
  auto daemon = StartDaemon(sock);
  auto client = Client::Dial(sock);
  ASSERT_TRUE(client.ok()) << client.error().text();
  const RequestContext rc{"moby", "", {}};
  const std::string data = "hello";
  transfer::Descriptor desc;
  desc.media_type = "application/vnd.oci.image.config.v1+json";
  desc.digest = transfer::Sha256Digest(data);
  desc.size = static_cast<int64_t>(data.size());

  // Gone, then refused once, then back: the transport is still backing off.
  auto bounce = [&] {
    daemon->Stop();
    int fd = BindOnly(sock);
    auto refused = transfer::ContentInfo(**client, rc, desc.digest);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("connect: connection refused"));
    ::close(fd);
    ::unlink(sock.c_str());
    daemon = StartDaemon(sock);
  };

  bounce();
  // The daemon's own answer, not the transport's unavailable.
  auto info = transfer::ContentInfo(**client, rc, desc.digest);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(ClassOf(info.error()), ErrorClass::kNotFound) << info.error().text();

  bounce();
  transfer::WriteSource src;
  src.bytes = std::string_view(data);
  auto written = transfer::WriteContent(**client, rc, desc, src, transfer::BufferPool::Shared());
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_TRUE(daemon->Blob("moby", desc.digest).has_value());
}

}  // namespace
}  // namespace ctrimg::testing
