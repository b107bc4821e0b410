// Images, leases and namespaces of the stand-in daemon, the common entry
// (namespace rule, request log, injected faults, delays) and the program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "tests/testenv/daemon/fixture.h"

namespace ctrimg::testenv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using google::protobuf::util::TimeUtil;

constexpr char kDigestA[] =
    "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Differs from kDigestA so that the update steps can tell a replaced target from a kept one.
constexpr char kDigestB[] =
    "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Builds an image that passes the daemon's checks: it has a name, a well-formed digest, a size
// above zero and a media type. InvalidImagesAreRefused relies on this, as it spoils one of these
// at a time.
images_v1::Image MakeImage(const std::string& name, const std::string& digest = kDigestA) {
  images_v1::Image img;
  img.set_name(name);
  img.mutable_target()->set_media_type("application/vnd.oci.image.index.v1+json");
  img.mutable_target()->set_digest(digest);
  img.mutable_target()->set_size(123);
  // What a pull sends: the zero time.
  img.mutable_created_at()->set_seconds(-62135596800);
  img.mutable_updated_at()->set_seconds(-62135596800);
  return img;
}

class MetadataTest : public DaemonTest {
 protected:
  // Sends the image as given, valid or not, and returns the status unjudged, so that refusals can
  // be tested too. A given out is overwritten even when the call fails, so read it only after
  // checking the status.
  grpc::Status CreateImage(const images_v1::Image& img, const std::string& ns = "test",
                           images_v1::Image* out = nullptr) {
    images_v1::CreateImageRequest req;
    *req.mutable_image() = img;
    images_v1::CreateImageResponse resp;
    // The context is a temporary that lives until the end of this full expression, which covers
    // the whole blocking call. A fresh one is needed each time because gRPC does not allow a
    // ClientContext to be reused.
    grpc::Status s = svc_->images->Create(Ctx(ns).get(), req, &resp);
    if (out != nullptr) *out = resp.image();
    return s;
  }
  // Returns the names in the order the daemon lists them, unsorted, because tests check that
  // order. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value; a failed call is still reported.
  std::vector<std::string> ImageNames(const std::string& ns = "test") {
    images_v1::ListImagesRequest req;
    images_v1::ListImagesResponse resp;
    EXPECT_THAT(svc_->images->List(Ctx(ns).get(), req, &resp), IsOk());
    std::vector<std::string> names;
    for (const auto& i : resp.images()) names.push_back(i.name());
    return names;
  }
  // An empty id is passed on as it is, so that the daemon's own refusal can be tested. No labels
  // are sent unless the caller gives some.
  grpc::Status CreateLease(const std::string& id, std::map<std::string, std::string> labels = {},
                           const std::string& ns = "test") {
    leases_v1::CreateRequest req;
    req.set_id(id);
    for (auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
    leases_v1::CreateResponse resp;
    return svc_->leases->Create(Ctx(ns).get(), req, &resp);
  }
};

// Takes two images through create, get, update and delete. The steps build on each other: the
// update checks need the times in created, and the masked update needs the label and digest left
// by the one before.
TEST_F(MetadataTest, ImageLifecycleAndDaemonAnswers) {
  images_v1::Image created;
  ASSERT_THAT(CreateImage(MakeImage("docker.io/library/b:1"), "test", &created), IsOk());
  ASSERT_THAT(CreateImage(MakeImage("docker.io/library/a:1")), IsOk());
  // The daemon sets its own times over the zero time that a pull sends.
  EXPECT_GT(created.created_at().seconds(), 1600000000);
  // The comparison operators for timestamps come from time_util.h. Both times must match to the
  // nanosecond, so an image that was never updated can be recognised.
  EXPECT_EQ(created.created_at(), created.updated_at());
  // Insertion order, not name order.
  EXPECT_THAT(ImageNames(), ElementsAre("docker.io/library/b:1", "docker.io/library/a:1"));

  // StatusText puts the numeric gRPC code before the message, here 6 for ALREADY_EXISTS. Clients
  // may match on such texts, so the wording is compared in full.
  EXPECT_EQ(StatusText(CreateImage(MakeImage("docker.io/library/a:1"))),
            "6: image \"docker.io/library/a:1\": already exists");

  images_v1::GetImageRequest get;
  get.set_name("missing");
  images_v1::GetImageResponse got;
  EXPECT_EQ(StatusText(svc_->images->Get(Ctx().get(), get, &got)),
            "5: image \"missing\": not found");
  get.set_name("docker.io/library/b:1");
  ASSERT_THAT(svc_->images->Get(Ctx().get(), get, &got), IsOk());
  EXPECT_EQ(got.image().target().digest(), kDigestA);

  // Update without a mask replaces the whole record but keeps its creation.
  images_v1::UpdateImageRequest up;
  *up.mutable_image() = MakeImage("docker.io/library/b:1", kDigestB);
  (*up.mutable_image()->mutable_labels())["k"] = "v";
  images_v1::UpdateImageResponse upped;
  // The update time must come out strictly later than the creation time below. Without the pause
  // both could fall on the same clock reading and the comparison would fail now and then.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_THAT(svc_->images->Update(Ctx().get(), up, &upped), IsOk());
  EXPECT_EQ(upped.image().target().digest(), kDigestB);
  EXPECT_EQ(upped.image().labels().at("k"), "v");
  EXPECT_EQ(upped.image().created_at(), created.created_at());
  EXPECT_GT(upped.image().updated_at(), created.updated_at());

  // A mask names the fields to touch; a masked label absent from the request
  // is deleted.
  up.Clear();
  *up.mutable_image() = MakeImage("docker.io/library/b:1", kDigestA);
  (*up.mutable_image()->mutable_labels())["new"] = "1";
  // The stored image now has kDigestB and the label k=v. The request carries kDigestA and only
  // new=1, so these two paths add new and delete k, while the digest stays kDigestB because the
  // mask does not name the target.
  up.mutable_update_mask()->add_paths("labels.new");
  up.mutable_update_mask()->add_paths("labels.k");
  ASSERT_THAT(svc_->images->Update(Ctx().get(), up, &upped), IsOk());
  EXPECT_EQ(upped.image().target().digest(), kDigestB);
  EXPECT_EQ(upped.image().labels().size(), 1u);
  EXPECT_EQ(upped.image().labels().at("new"), "1");
  // The two label paths are still in the mask, so this also shows that one path that may not be
  // changed refuses the whole update.
  up.mutable_update_mask()->add_paths("created_at");
  EXPECT_EQ(svc_->images->Update(Ctx().get(), up, &upped).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  *up.mutable_image() = MakeImage("gone");
  // The mask still holds created_at, which is refused by itself. Clearing it leaves the unknown
  // name as the only thing wrong with the request.
  up.clear_update_mask();
  EXPECT_EQ(StatusText(svc_->images->Update(Ctx().get(), up, &upped)),
            "5: image \"gone\": not found");

  images_v1::DeleteImageRequest del;
  del.set_name("docker.io/library/b:1");
  del.set_sync(true);
  google::protobuf::Empty empty;
  ASSERT_THAT(svc_->images->Delete(Ctx().get(), del, &empty), IsOk());
  EXPECT_THAT(ImageNames(), ElementsAre("docker.io/library/a:1"));
  // Deleting is not idempotent: the same request gives code 5 the second time, and a client that
  // wants the image gone has to accept that.
  EXPECT_EQ(StatusText(svc_->images->Delete(Ctx().get(), del, &empty)),
            "5: image \"docker.io/library/b:1\": not found");
}

TEST_F(MetadataTest, InvalidImagesAreRefused) {
  struct Case {
    const char* name;
    // Breaks one field of an otherwise valid image, so the expected text can only come from the
    // check for that field.
    std::function<void(images_v1::Image*)> spoil;
    const char* text;
  };
  const Case cases[] = {
      {"no name", [](auto* i) { i->clear_name(); },
       "3: image name must not be empty: invalid argument"},
      {"bad digest", [](auto* i) { i->mutable_target()->set_digest("sha256:abc"); },
       "3: Target.Digest \"sha256:abc\" invalid: invalid argument"},
      {"no size", [](auto* i) { i->mutable_target()->set_size(0); },
       "3: Target.Size must be greater than zero: invalid argument"},
      {"no media type", [](auto* i) { i->mutable_target()->clear_media_type(); },
       "3: Target.MediaType must be set: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    images_v1::Image img = MakeImage("x");
    c.spoil(&img);
    EXPECT_EQ(StatusText(CreateImage(img)), c.text);
  }
  // A refusal must come before anything is stored; none of the four attempts may leave an image in
  // the list.
  EXPECT_TRUE(ImageNames().empty());
}

// Sends each namespace to two different services and expects the same answer from both, which
// shows that the rule sits in the common entry and not in one service.
TEST_F(MetadataTest, NamespaceHeaderRule) {
  struct Case {
    std::string ns;
    std::string text;  // empty: accepted
  };
  // One character over the limit of 76. The case with exactly 76 characters further down must be
  // accepted, so the two together pin the boundary.
  const std::string long_name(77, 'a');
  const Case cases[] = {
      {"", "9: namespace is required: failed precondition"},
      {"bad..name",
       "3: namespace validation: identifier \"bad..name\" must match "
       "^[A-Za-z0-9]+(?:[._-][A-Za-z0-9]+)*$: invalid argument"},
      {"-lead",
       "3: namespace validation: identifier \"-lead\" must match "
       "^[A-Za-z0-9]+(?:[._-][A-Za-z0-9]+)*$: invalid argument"},
      {long_name, "3: namespace validation: identifier \"" + long_name +
                      "\" greater than maximum length (76 characters): invalid argument"},
      {std::string(76, 'a'), ""},
      {"moby", ""},
      {"a.b-c_d9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    images_v1::ListImagesRequest req;
    images_v1::ListImagesResponse resp;
    grpc::Status s = svc_->images->List(Ctx(c.ns).get(), req, &resp);
    EXPECT_EQ(s.ok() ? "" : StatusText(s), c.text);
    leases_v1::ListRequest lreq;
    leases_v1::ListResponse lresp;
    s = svc_->leases->List(Ctx(c.ns).get(), lreq, &lresp);
    EXPECT_EQ(s.ok() ? "" : StatusText(s), c.text);
  }
}

// Follows one namespace from unknown, through a read that must not create it, to the first write
// that does. Images written there must not show up in another namespace.
TEST_F(MetadataTest, NamespacesAreSeparateAndComeIntoBeingOnFirstWrite) {
  namespaces_v1::GetNamespaceRequest req;
  req.set_name("other");
  namespaces_v1::GetNamespaceResponse resp;
  // Reads leave no namespace behind.
  EXPECT_TRUE(ImageNames("other").empty());
  // The namespace asked for is in the request, not in the header. This service answers without a
  // namespace header, while the image and lease services refuse such a call with code 9.
  EXPECT_EQ(StatusText(svc_->namespaces->Get(Ctx("").get(), req, &resp)),
            "5: namespace \"other\": not found");

  ASSERT_THAT(CreateImage(MakeImage("shared:1"), "other"), IsOk());
  EXPECT_TRUE(ImageNames("test").empty());
  EXPECT_THAT(ImageNames("other"), ElementsAre("shared:1"));
  ASSERT_THAT(svc_->namespaces->Get(Ctx("").get(), req, &resp), IsOk());
  EXPECT_EQ(resp.namespace_().name(), "other");
  EXPECT_TRUE(resp.namespace_().labels().empty());

  // Labelling brings the namespace into being by itself: nothing is written to moby in this test,
  // yet the Get below finds it.
  daemon_->SetNamespaceLabels("moby", {{"containerd.io/defaults/snapshotter", "native"}});
  req.set_name("moby");
  ASSERT_THAT(svc_->namespaces->Get(Ctx("moby").get(), req, &resp), IsOk());
  EXPECT_EQ(resp.namespace_().labels().at("containerd.io/defaults/snapshotter"), "native");

  // The header names a valid namespace, so the refusal must come from checking the name inside the
  // request. A slash is outside the allowed pattern of letters and digits joined by dots,
  // underscores or hyphens.
  req.set_name("no/slash");
  EXPECT_EQ(svc_->namespaces->Get(Ctx("moby").get(), req, &resp).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

// Creates three leases whose ids are out of alphabetical order on purpose, so that the list checks
// can tell creation order from sorted order.
TEST_F(MetadataTest, Leases) {
  const std::string pin = "containerd.io/gc.ref.content.image";
  ASSERT_THAT(CreateLease("pin-1", {{pin, "img:1"}}), IsOk());
  ASSERT_THAT(CreateLease("123-AbC_", {{"containerd.io/gc.expire", "2030-01-01T00:00:00Z"}}),
              IsOk());
  ASSERT_THAT(CreateLease("pin-0", {{pin, "img:2"}}), IsOk());
  EXPECT_EQ(StatusText(CreateLease("pin-1")), "6: lease \"pin-1\": already exists");
  EXPECT_EQ(CreateLease("").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Key and value come to 4097 characters together, which the daemon must refuse as too much for
  // one label.
  EXPECT_EQ(CreateLease("big", {{"k", std::string(4096, 'v')}}).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  leases_v1::ListRequest list;
  leases_v1::ListResponse listed;
  ASSERT_THAT(svc_->leases->List(Ctx().get(), list, &listed), IsOk());
  // Three, not six: the duplicate, the empty id and the oversized label must have left nothing
  // behind.
  ASSERT_EQ(listed.leases_size(), 3);
  EXPECT_EQ(listed.leases(0).id(), "pin-1");
  EXPECT_EQ(listed.leases(1).id(), "123-AbC_");
  EXPECT_EQ(listed.leases(2).id(), "pin-0");
  EXPECT_EQ(listed.leases(0).labels().at(pin), "img:1");
  EXPECT_GT(listed.leases(0).created_at().seconds(), 1600000000);

  // Filters as the daemon reads them: alternatives, conjunctions, quoted keys.
  list.add_filters("labels.\"" + pin + "\"==img:2");
  // Separate filters are alternatives. This one matches 123-AbC_ and the first matches pin-0. The
  // result keeps creation order, so 123-AbC_ comes first although its filter was added second.
  list.add_filters("id==123-AbC_");
  ASSERT_THAT(svc_->leases->List(Ctx().get(), list, &listed), IsOk());
  ASSERT_EQ(listed.leases_size(), 2);
  EXPECT_EQ(listed.leases(0).id(), "123-AbC_");
  EXPECT_EQ(listed.leases(1).id(), "pin-0");
  list.clear_filters();
  // A comma inside one filter means that both parts must hold. The pattern lets pin-1 and pin-0
  // through, and the second part drops pin-0 because its label is img:2, which leaves pin-1.
  list.add_filters("id~=^pin-,labels.\"" + pin + "\"!=img:2");
  ASSERT_THAT(svc_->leases->List(Ctx().get(), list, &listed), IsOk());
  ASSERT_EQ(listed.leases_size(), 1);
  EXPECT_EQ(listed.leases(0).id(), "pin-1");
  list.clear_filters();
  list.add_filters("id==");
  list.add_filters("==x");
  EXPECT_EQ(svc_->leases->List(Ctx().get(), list, &listed).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  leases_v1::DeleteRequest del;
  del.set_id("pin-1");
  google::protobuf::Empty empty;
  ASSERT_THAT(svc_->leases->Delete(Ctx().get(), del, &empty), IsOk());
  EXPECT_EQ(StatusText(svc_->leases->Delete(Ctx().get(), del, &empty)),
            "5: lease \"pin-1\": not found");
  // Three leases were created and one deleted. Asking the daemon directly about a namespace that
  // was never used gives an empty list, not an error.
  ASSERT_EQ(daemon_->Leases("test").size(), 2u);
  EXPECT_TRUE(daemon_->Leases("elsewhere").empty());
}

// Makes three calls, one create and two gets, and reads them back from the daemon's log by method
// path and as a whole.
TEST_F(MetadataTest, EveryCallIsRecordedWithItsHeaders) {
  ASSERT_THAT(CreateImage(MakeImage("a:1")), IsOk());
  images_v1::GetImageRequest get;
  get.set_name("a:1");
  images_v1::GetImageResponse got;
  ASSERT_THAT(svc_->images->Get(Ctx("test", "lease-7").get(), get, &got), IsOk());
  ASSERT_THAT(svc_->images->Get(Ctx("").get(), get, &got), Not(IsOk()));

  const auto calls = daemon_->Calls("/containerd.services.images.v1.Images/Get");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ns, "test");
  EXPECT_EQ(calls[0].lease, "lease-7");
  EXPECT_EQ(calls[0].request, "name: \"a:1\"");
  EXPECT_EQ(calls[0].metadata.count("containerd-lease"), 1u);
  // Besides the one-line text form, the log keeps the request as a typed message. The cast to a
  // reference throws if the type is wrong, so a mistake here fails the test at once.
  EXPECT_EQ(dynamic_cast<const images_v1::GetImageRequest&>(*calls[0].message).name(), "a:1");
  EXPECT_EQ(calls[1].ns, "");  // refused calls are recorded too
  EXPECT_EQ(daemon_->Calls().size(), 3u);
  daemon_->ClearCalls();
  EXPECT_TRUE(daemon_->Calls().empty());
}

// A fault is set per method with a count. With 2, the first two calls fail and the third gets the
// normal answer; with -1 it is not used up and lasts until ClearFaults.
TEST_F(MetadataTest, InjectedStatusesAreUsedUpInOrder) {
  const std::string list = "/containerd.services.images.v1.Images/List";
  daemon_->InjectStatus(list, grpc::StatusCode::UNAVAILABLE, "try later", 2);
  images_v1::ListImagesRequest req;
  images_v1::ListImagesResponse resp;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(StatusText(svc_->images->List(Ctx().get(), req, &resp)), "14: try later");
  }
  EXPECT_THAT(svc_->images->List(Ctx().get(), req, &resp), IsOk());
  // An injected fault wins over the namespace rule; other methods are untouched.
  daemon_->InjectStatus(list, grpc::StatusCode::NOT_FOUND, "x", -1);
  for (int i = 0; i < 3; ++i) {
    // The namespace rule would answer this context with FAILED_PRECONDITION. Getting NOT_FOUND
    // instead shows that faults are looked at first.
    EXPECT_EQ(svc_->images->List(Ctx("").get(), req, &resp).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  EXPECT_THAT(CreateLease("l"), IsOk());
  daemon_->ClearFaults();
  EXPECT_THAT(svc_->images->List(Ctx().get(), req, &resp), IsOk());
}

TEST_F(MetadataTest, DelayedCallEndsWithTheClientsDeadlineAndStopDoesNotWait) {
  const std::string list = "/containerd.services.images.v1.Images/List";
  // Thirty seconds is far beyond both the client's deadline of 200 ms and the ten-second limit
  // checked below, so neither call can end just because the delay ran out. With -1 the delay also
  // holds the second call.
  daemon_->DelayCalls(list, std::chrono::seconds(30), -1);
  images_v1::ListImagesRequest req;
  images_v1::ListImagesResponse resp;
  auto ctx = Ctx();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  EXPECT_EQ(svc_->images->List(ctx.get(), req, &resp).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);

  // A call still held when the daemon stops ends then.
  std::thread held([&] {
    auto c = Ctx();
    // The thread borrows req and resp from the test, so the test must not touch either until the
    // join. Any error will do here, since only the end of the call matters.
    EXPECT_THAT(svc_->images->List(c.get(), req, &resp), Not(IsOk()));
  });
  // On a timeout the test goes on: Stop still ends the call and the thread.
  EXPECT_TRUE(WaitUntil([&] { return daemon_->Calls(list).size() >= 2; }))
      << "the held call never reached the daemon";
  // The clock starts after the wait for two logged calls: the first is the one that hit its
  // deadline, the second is the held one. Stopping before it arrived would test nothing.
  const auto t0 = std::chrono::steady_clock::now();
  daemon_->Stop();
  // Joining before the time is read makes the measured span include the end of the held call. The
  // join must also happen on every path, since destroying a running std::thread terminates the
  // program.
  held.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/d.sock"));
}

// Calls made without a socket must meet the same namespace rule, reach the same stored images and
// land in the same log. The image created through this channel is therefore read back through
// svc_.
TEST_F(MetadataTest, InProcessChannelPassesTheSameEntry) {
  auto svc = DaemonServices::On(daemon_->InProcessChannel());
  images_v1::CreateImageRequest req;
  *req.mutable_image() = MakeImage("inproc:1");
  images_v1::CreateImageResponse resp;
  ASSERT_THAT(svc->images->Create(Ctx().get(), req, &resp), IsOk());
  EXPECT_THAT(ImageNames(), ElementsAre("inproc:1"));
  EXPECT_EQ(svc->images->Create(Ctx("").get(), req, &resp).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  // Both the accepted call and the refused one are counted, as with any other channel.
  EXPECT_EQ(daemon_->Calls("/containerd.services.images.v1.Images/Create").size(), 2u);
}

// Runs the real program from start to a clean stop: it must serve on the given socket, apply the
// label option, and on SIGTERM exit with 0 and remove its socket file.
TEST(StandinDaemonProgram, ServesWithNamespaceLabelsAndStopsOnSigterm) {
  const TempDir dir("daemon-test-");
  const std::string sock = dir / "run/containerd.sock";
  // The folder has to exist before the program starts, because it refuses a missing one with
  // status 1 instead of creating it.
  ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
  const std::string socket_arg = "--socket=" + sock;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(CTRIMG_STANDIN_DAEMON_BIN, CTRIMG_STANDIN_DAEMON_BIN, socket_arg.c_str(),
          "--namespace-label", "moby:containerd.io/defaults/snapshotter=native", nullptr);
    // Reached only when exec fails. _exit skips the exit handlers and output buffers that the
    // child copied from the test process; running them would repeat the parent's output.
    _exit(127);
  }
  // Whatever fails below, the program does not outlive the test.
  bool reaped = false;
  // Cleans up when an ASSERT returns early: it kills the child and waits for it, so no zombie
  // stays. It holds reaped by reference to see the later change, because a pid already waited for
  // may belong to another process.
  struct Reaper {
    pid_t pid;
    const bool& reaped;
    ~Reaper() {
      if (!reaped && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{pid, reaped};
  auto channel = grpc::CreateChannel("unix://" + sock, grpc::InsecureChannelCredentials());
  // The child needs time to start and listen, so the channel keeps trying for up to 20 seconds
  // instead of failing on the first attempt.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  auto svc = DaemonServices::On(channel);
  namespaces_v1::GetNamespaceRequest req;
  req.set_name("moby");
  namespaces_v1::GetNamespaceResponse resp;
  grpc::ClientContext ctx;
  ASSERT_THAT(svc->namespaces->Get(&ctx, req, &resp), IsOk());
  EXPECT_EQ(resp.namespace_().labels().at("containerd.io/defaults/snapshotter"), "native");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // Polling with WNOHANG turns a program that ignores the signal into a test failure instead of an
  // endless wait. The call that returns the pid also collects the child, so reaped has to be set
  // right after it.
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
      << "the daemon did not stop on SIGTERM";
  reaped = true;
  // True only for a normal exit. A process that SIGTERM simply killed would fail here, so this
  // shows that the signal is handled.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(StandinDaemonProgram, RefusesBadArgumentsAndMissingSocketFolders) {
  const TempDir tmp("daemon-test-");
  const std::string dir = tmp.str();
  const std::string missing = dir + "/missing/containerd.sock";
  struct Case {
    std::vector<std::string> args;
    // The program keeps two kinds of failure apart: 1 when the arguments are fine but the socket
    // folder is missing, 2 when the arguments themselves are wrong.
    int status;
    std::vector<std::string> out;  // texts that standard output must contain
    std::string err;               // a text that standard error must contain
  };
  const Case cases[] = {
      // Each option with what it means.
      {{"--help"}, 0,
       {"--socket=PATH         the Unix socket to listen on; its folder must exist",
        "--state=DIR           keep blobs, snapshots and metadata in DIR",
        "--namespace-label=NS:KEY=VALUE\n", "create namespace NS with the label KEY=VALUE",
        "--inspect             print what the state directory", "-h, --help"},
       ""},
      {{"--socket=" + missing}, 1, {}, "socket folder " + dir + "/missing: No such file or directory"},
      {{"--socket", missing}, 1, {}, "socket folder " + dir + "/missing"},
      {{"--socket"}, 2, {}, "--socket needs a value"},
      {{"--sockets=x"}, 2, {}, "unknown argument --sockets=x"},
      {{"--state=" + dir, "extra"}, 2, {}, "unexpected argument extra"},
      {{"--namespace-label=moby"}, 2, {}, "bad --namespace-label moby"},
      {{"--inspect"}, 2, {}, "--inspect needs --state"},
  };
  // Each case runs the program once with its output and errors going into two pipes, reads both,
  // and then collects the exit status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv = {const_cast<char*>(CTRIMG_STANDIN_DAEMON_BIN)};
      for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execv(CTRIMG_STANDIN_DAEMON_BIN, argv.data());
      _exit(127);
    }
    // The parent must drop its copies of the write ends. While one is open, read never reports the
    // end of the data and drain would wait forever.
    close(out[1]);
    close(err[1]);
    auto drain = [](int fd) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      close(fd);
      return text;
    };
    // The pipes are read before waitpid, because a program blocked on a full pipe would never
    // exit.
    const std::string got_out = drain(out[0]), got_err = drain(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << got_err;
    for (const auto& text : c.out) EXPECT_THAT(got_out, HasSubstr(text));
    EXPECT_THAT(got_err, HasSubstr(c.err));
  }
  // No folder was created on the way.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

}  // namespace
}  // namespace ctrimg::testenv
