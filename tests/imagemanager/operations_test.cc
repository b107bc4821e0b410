// List, Pin, Unpin, Remove and Prune against the stand-in daemon, and the
// races of a pin with a prune and of a tag with an rm.
#include <atomic>
#include <functional>
#include <iostream>
#include <latch>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "tests/support/daemon_fixture.h"
#include "daemon/call.h"
#include "transfer/buffer_pool.h"
#include "transfer/content_writer.h"
#include "daemon/labels.h"
#include "oci/digest.h"
#include "oci/media_types.h"

namespace ctrimg::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kImagesList[] = "/containerd.services.images.v1.Images/List";
constexpr char kImagesGet[] = "/containerd.services.images.v1.Images/Get";
constexpr char kImagesDelete[] = "/containerd.services.images.v1.Images/Delete";
constexpr char kLeasesList[] = "/containerd.services.leases.v1.Leases/List";
constexpr char kLeasesCreate[] = "/containerd.services.leases.v1.Leases/Create";
constexpr char kLeasesDelete[] = "/containerd.services.leases.v1.Leases/Delete";

constexpr char kAlpine[] = "docker.io/library/alpine:latest";
constexpr char kBusybox[] = "docker.io/library/busybox:1.36";

class OperationsTest : public DaemonTest {
 protected:
  std::vector<std::string> PinLeaseIDs(const std::string& ns, const std::string& ref) {
    std::vector<std::string> ids;
    for (const auto& l : daemon_->Leases(ns)) {
      auto it = l.labels().find(kPinLabel);
      if (it != l.labels().end() && it->second == ref) ids.push_back(l.id());
    }
    return ids;
  }
};

TEST_F(OperationsTest, ListEmpty) {
  auto list = mgr_->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(*list, IsEmpty());
}

// Each record and lease here is a near miss or a hit for the pin lookup. Pins are found by
// comparing the label's value with the image name byte for byte, within one namespace.
TEST_F(OperationsTest, ListWorksOutPinsFromLeases) {
  // Deliberately not in name order: the daemon's order is kept.
  for (const char* name : {"zeta.io/z:1", kBusybox, kAlpine, "Docker.io/library/alpine:latest"}) {
    daemon_->PutImage("moby", MakeImage(name));
  }
  daemon_->PutImage("other", MakeImage("other.io/only:here"));
  // Two leases pin the same image, which must still give a single row marked true.
  daemon_->PutLease("moby", MakeLease("pin-a", {{kPinLabel, kAlpine}}));
  daemon_->PutLease("moby", MakeLease("pin-b", {{kPinLabel, kAlpine}, {"x", "y"}}));
  // A pin whose image has no record must not add a row to the list.
  daemon_->PutLease("moby", MakeLease("pin-gone", {{kPinLabel, "gone.io/missing:1"}}));
  // This lease mentions busybox, but under the label "ref" and not under kPinLabel, so busybox
  // stays unpinned.
  daemon_->PutLease("moby", MakeLease("pull-1", {{"containerd.io/gc.expire", "2030-01-01T00:00:00Z"},
                                                  {"ref", kBusybox}}));
  // The short form is not expanded to docker.io/library/busybox:1.36, so it pins nothing in the
  // list.
  daemon_->PutLease("moby", MakeLease("pin-short", {{kPinLabel, "busybox:1.36"}}));
  daemon_->PutLease("other", MakeLease("pin-other", {{kPinLabel, "zeta.io/z:1"}}));
  daemon_->ClearCalls();

  auto list = mgr_->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(*list, (std::vector<Image>{{"zeta.io/z:1", false},
                                       {kBusybox, false},
                                       {kAlpine, true},
                                       {"Docker.io/library/alpine:latest", false}}));

  // Exactly two requests, both naming the namespace, with no filter.
  auto calls = daemon_->Calls();
  // An ASSERT, because calls[0] and calls[1] are read next and would be out of range on a shorter
  // log.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, kImagesList);
  EXPECT_EQ(calls[1].method, kLeasesList);
  for (const auto& c : calls) {
    EXPECT_EQ(c.ns, "moby");
    EXPECT_EQ(c.metadata.count("containerd-namespace"), 1u);
    EXPECT_EQ(c.lease, "");
    EXPECT_EQ(c.request, "");
  }
}

TEST_F(OperationsTest, ListFailures) {
  // An injected status is used up by one call: the second List below gets past Images/List and
  // fails at Leases/List instead. INTERNAL has no class of its own here and comes out as kUnknown.
  daemon_->InjectStatus(kImagesList, grpc::StatusCode::INTERNAL, "disk on fire");
  EXPECT_THAT(mgr_->List(),
              FailsWith(ErrorClass::kUnknown, "failed to list images: disk on fire: unknown"));
  // List asks for images first and gives up there, so the leases are never requested.
  EXPECT_THAT(daemon_->Calls(kLeasesList), IsEmpty());

  daemon_->PutImage("moby", MakeImage(kAlpine));
  // The message already ends in the class's text, so the expected error carries "unavailable"
  // once. Compare "disk on fire" above, which gets ": unknown" appended.
  daemon_->InjectStatus(kLeasesList, grpc::StatusCode::UNAVAILABLE, "leases: unavailable");
  EXPECT_THAT(mgr_->List(),
              FailsWith(ErrorClass::kUnavailable, "failed to list leases: leases: unavailable"));
}

TEST_F(OperationsTest, OversizedAnswerFailsTheCall) {
  // Seventeen images of a little over 1 MiB each.
  images_v1::ListImagesResponse whole;
  // 17 fillers of 1,048,576 bytes make 17,825,792 bytes, past the limit of 16,777,216; 16 fillers
  // alone would only equal it. The same images go into `whole`, because the error text quotes the
  // encoded size of the full answer.
  for (int i = 0; i < 17; ++i) {
    auto img = MakeImage(fmt::format("big.io/image:{}", i));
    (*img.mutable_labels())["filler"] = std::string(1 << 20, 'f');
    daemon_->PutImage("moby", img);
    *whole.add_images() = img;
  }
  const size_t size = whole.ByteSizeLong();
  // Guards the premise: if the answer fitted the limit, the expectation below would fail for a
  // reason that has nothing to do with the error text.
  ASSERT_GT(size, 16u << 20);
  // The daemon refuses to send it, as a real one with the same limit does.
  EXPECT_THAT(
      mgr_->List(),
      FailsWith(ErrorClass::kUnknown,
                fmt::format("failed to list images: grpc: trying to send message larger than max "
                            "({} vs. 16777216): unknown",
                            size)));
  // The connection stays usable.
  EXPECT_THAT(mgr_->Unpin("nothing"),
              FailsWith(ErrorClass::kNone, "no lease found for image nothing"));
}

TEST_F(OperationsTest, OversizedRequestIsNotSent) {
  // The name alone is 17,825,792 bytes. Encoded as a request it gains one tag byte and four length
  // bytes, so the size quoted in the error is 17,825,797. `req` is built here just to compute that
  // figure.
  const std::string huge(17 << 20, 'r');
  images_v1::GetImageRequest req;
  req.set_name(huge);
  auto r = mgr_->Pin(huge);
  EXPECT_THAT(
      r, FailsWith(ErrorClass::kUnknown,
                   fmt::format("failed to get image {}: grpc: trying to send message larger than "
                               "max ({} vs. 16777216): unknown",
                               huge, req.ByteSizeLong())));
  // The client refuses the message itself, so the daemon records no request. In
  // OversizedAnswerFailsTheCall the request does arrive and the daemon is the one that refuses.
  EXPECT_THAT(daemon_->Calls(kImagesGet), IsEmpty());
}

TEST_F(OperationsTest, PinTwiceThenUnpin) {
  daemon_->PutImage("moby", MakeImage(kAlpine));
  daemon_->PutImage("moby", MakeImage(kBusybox));
  ASSERT_THAT(mgr_->Pin(kAlpine), IsOk());
  // Pinning is not idempotent: a second Pin of the same reference adds a second lease under a new
  // id, and Unpin later has to delete both.
  ASSERT_THAT(mgr_->Pin(kAlpine), IsOk());

  auto ids = PinLeaseIDs("moby", kAlpine);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  // The id is "pin-", 32 hex digits, a dash and a time in nanoseconds. Such a time has 19 digits
  // from 2001 until 2286, which is why the pattern can fix the length and forbid a leading zero.
  const std::regex shape("pin-[0-9a-f]{32}-[1-9][0-9]{18}");
  for (const auto& l : daemon_->Leases("moby")) {
    EXPECT_TRUE(std::regex_match(l.id(), shape)) << l.id();
    // The reference is the lease's one label. In particular there is no expiry label, so a pin
    // does not lapse by itself.
    EXPECT_EQ(l.labels_size(), 1);
  }
  // The time part is the wall clock of the call, in nanoseconds.
  const auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The hex part holds no dash, so the last dash in the id is the one before the time.
  const long long stamp = std::stoll(ids[1].substr(ids[1].rfind('-') + 1));
  EXPECT_LE(stamp, nowNs);
  // Allows the pin to be at most 60 seconds old. The stamp and nowNs must come from the same wall
  // clock, or either bound could fail.
  EXPECT_GT(stamp, nowNs - 60'000'000'000LL);

  // What Pin sent: the image looked up by name, the lease created, the
  // leases read for a prune under way, and the image looked up again.
  auto gets = daemon_->Calls(kImagesGet);
  // Two image lookups per Pin, one before the lease is created and one after, make four for two
  // pins. With no prune under way, each Pin reads the leases once, hence two listings below.
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_EQ(gets[0].request, fmt::format("name: \"{}\"", kAlpine));
  EXPECT_EQ(gets[1].request, gets[0].request);
  EXPECT_EQ(daemon_->Calls(kLeasesList).size(), 2u);
  auto creates = daemon_->Calls(kLeasesCreate);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].ns, "moby");
  // The recorded message is held through a base pointer. The cast gives null for another request
  // type, which the next line turns into a failure before anything is read from it.
  auto* create = dynamic_cast<const leases_v1::CreateRequest*>(creates[0].message.get());
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->id(), ids[0]);
  ASSERT_EQ(create->labels_size(), 1);
  EXPECT_EQ(create->labels().at(kPinLabel), kAlpine);

  auto list = mgr_->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(*list, (std::vector<Image>{{kAlpine, true}, {kBusybox, false}}));

  // A reference that differs in case matches nothing.
  EXPECT_THAT(
      mgr_->Unpin("docker.io/library/Alpine:latest"),
      FailsWith(ErrorClass::kNone, "no lease found for image docker.io/library/Alpine:latest"));
  EXPECT_EQ(PinLeaseIDs("moby", kAlpine).size(), 2u);

  // A pin on another image, which Unpin(kAlpine) must leave alone. The log is cleared next so that
  // the deletes counted below belong to that Unpin.
  daemon_->PutLease("moby", MakeLease("pin-busybox", {{kPinLabel, kBusybox}}));
  daemon_->ClearCalls();
  ASSERT_THAT(mgr_->Unpin(kAlpine), IsOk());
  EXPECT_THAT(PinLeaseIDs("moby", kAlpine), IsEmpty());
  EXPECT_EQ(PinLeaseIDs("moby", kBusybox).size(), 1u);
  auto dels = daemon_->Calls(kLeasesDelete);
  ASSERT_EQ(dels.size(), 2u);
  // The deletes follow the order in which the daemon holds the leases.
  EXPECT_EQ(dels[0].request, fmt::format("id: \"{}\"", ids[0]));  // sync false is not sent
  EXPECT_EQ(dels[1].request, fmt::format("id: \"{}\"", ids[1]));

  auto again = mgr_->Unpin(kAlpine);
  ASSERT_THAT(again, FailsWith(ErrorClass::kNone,
                               "no lease found for image docker.io/library/alpine:latest"));
  // This error arises in the client, from an empty set of matching leases, so it wraps no error
  // from the daemon.
  EXPECT_FALSE(again.error().cause().has_value());
  list = mgr_->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(*list, (std::vector<Image>{{kAlpine, false}, {kBusybox, true}}));
}

TEST_F(OperationsTest, PinFailures) {
  EXPECT_THAT(mgr_->Pin(kAlpine),
              FailsWith(ErrorClass::kNotFound,
                        "failed to get image docker.io/library/alpine:latest: image "
                        "\"docker.io/library/alpine:latest\": not found"));
  // The image is looked up before the lease is created, so a missing image leaves nothing to undo.
  EXPECT_THAT(daemon_->Calls(kLeasesCreate), IsEmpty());
  EXPECT_THAT(daemon_->Leases("moby"), IsEmpty());

  // An image of another namespace does not count.
  daemon_->PutImage("other", MakeImage(kAlpine));
  EXPECT_THAT(mgr_->Pin(kAlpine), Not(IsOk()));

  daemon_->PutImage("moby", MakeImage(kAlpine));
  // The failure comes from the create itself, so Pin has no lease to take back and sends no
  // delete. The count of one delete further down depends on that, since the log is not cleared in
  // between.
  daemon_->InjectStatus(kLeasesCreate, grpc::StatusCode::ALREADY_EXISTS, "lease pin-x");
  EXPECT_THAT(mgr_->Pin(kAlpine), FailsWith(ErrorClass::kAlreadyExists,
                                           "failed to create lease: lease pin-x: already exists"));
  // A pin that fails once its lease exists takes the lease away again.
  daemon_->InjectStatus(kLeasesList, grpc::StatusCode::UNAVAILABLE, "busy");
  EXPECT_THAT(mgr_->Pin(kAlpine), FailsWith(ErrorClass::kUnavailable,
                                           "failed to list leases: busy: unavailable"));
  // The one delete is the clean-up of the pin whose lease listing failed. The caller still sees
  // the listing's error, not the result of the clean-up.
  EXPECT_EQ(daemon_->Calls(kLeasesDelete).size(), 1u);
  EXPECT_THAT(daemon_->Leases("moby"), IsEmpty());
}

TEST_F(OperationsTest, UnpinStopsAtTheFirstFailedDelete) {
  for (const char* id : {"pin-1", "pin-2", "pin-3"}) {
    daemon_->PutLease("moby", MakeLease(id, {{kPinLabel, kAlpine}}));
  }
  // The status hits one delete, the one for pin-1. Had Unpin gone on, the deletes of pin-2 and
  // pin-3 would have succeeded and the count of three leases below would fail.
  daemon_->InjectStatus(kLeasesDelete, grpc::StatusCode::FAILED_PRECONDITION, "lease in use");
  EXPECT_THAT(mgr_->Unpin(kAlpine),
              FailsWith(ErrorClass::kFailedPrecondition,
                        "failed to delete lease pin-1: lease in use: failed precondition"));
  EXPECT_EQ(daemon_->Calls(kLeasesDelete).size(), 1u);
  EXPECT_EQ(PinLeaseIDs("moby", kAlpine).size(), 3u);

  // With an empty message the class's text stands alone, with no stray colon before it. The class
  // is kNotFound because the daemon said so, unlike the kNone error Unpin gives when no lease
  // matches.
  daemon_->InjectStatus(kLeasesList, grpc::StatusCode::NOT_FOUND, "");
  EXPECT_THAT(mgr_->Unpin(kAlpine),
              FailsWith(ErrorClass::kNotFound, "failed to list leases: not found"));
}

TEST_F(OperationsTest, Remove) {
  daemon_->PutImage("moby", MakeImage(kAlpine));
  daemon_->PutImage("other", MakeImage(kAlpine));
  ASSERT_THAT(mgr_->Pin(kAlpine), IsOk());
  daemon_->ClearCalls();

  ASSERT_THAT(mgr_->Remove(kAlpine), IsOk());
  auto dels = daemon_->Calls(kImagesDelete);
  ASSERT_EQ(dels.size(), 1u);
  // The sync flag asks the daemon to finish its garbage collection before it answers.
  // ATagThatSucceedsNamesContentThatStays depends on this when it looks for leftover content
  // straight after a Remove.
  EXPECT_EQ(dels[0].request, fmt::format("name: \"{}\" sync: true", kAlpine));
  auto list = mgr_->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_EQ(daemon_->Images("other").size(), 1u);

  auto again = mgr_->Remove(kAlpine);
  ASSERT_THAT(again,
              FailsWith(ErrorClass::kNone, "image docker.io/library/alpine:latest not found"));
  // A missing image found by Remove's own lookup has no error class, while a NOT_FOUND answer to
  // the delete keeps kNotFound, as RemoveFailures shows. Code that tests for kNotFound sees only
  // the second case.
  EXPECT_FALSE(is(again.error(), ErrorClass::kNotFound));

  // The pin outlives the image and is still removable.
  EXPECT_EQ(PinLeaseIDs("moby", kAlpine).size(), 1u);
  EXPECT_THAT(mgr_->Unpin(kAlpine), IsOk());
}

TEST_F(OperationsTest, RemoveFailures) {
  daemon_->PutImage("moby", MakeImage(kAlpine));
  // PERMISSION_DENIED is reported as kUnknown. Remove looks the image up first, so this failure
  // keeps the delete from being sent.
  daemon_->InjectStatus(kImagesGet, grpc::StatusCode::PERMISSION_DENIED, "no");
  EXPECT_THAT(mgr_->Remove(kAlpine),
              FailsWith(ErrorClass::kUnknown,
                        "failed to get image docker.io/library/alpine:latest: no: unknown"));
  EXPECT_THAT(daemon_->Calls(kImagesDelete), IsEmpty());

  // Removed by someone else between the two requests.
  daemon_->InjectStatus(kImagesDelete, grpc::StatusCode::NOT_FOUND,
                        "image \"docker.io/library/alpine:latest\"");
  EXPECT_THAT(mgr_->Remove(kAlpine),
              FailsWith(ErrorClass::kNotFound,
                        "failed to delete image docker.io/library/alpine:latest: image "
                        "\"docker.io/library/alpine:latest\": not found"));

  // Comes last because a closed manager stays closed: each later request through it fails in the
  // client. The log is cleared so that it shows whether Remove sent anything after the close.
  ASSERT_THAT(mgr_->Close(), IsOk());
  daemon_->ClearCalls();
  EXPECT_THAT(
      mgr_->Remove(kAlpine),
      FailsWith(ErrorClass::kCancelled,
                "failed to get image docker.io/library/alpine:latest: grpc: the client connection "
                "is closing: context canceled"));
  EXPECT_THAT(daemon_->Calls(), IsEmpty());
}

}  // namespace
}  // namespace ctrimg::testing

namespace ctrimg::testing {
namespace {

// Records whose content the store lacks: the listing alone decides.
class PruneTest : public DaemonTest {
 protected:
  // All names share one digest, so what separates the images for Prune is the form of their names.
  void Put(const std::string& name) {
    containerd::services::images::v1::Image img;
    img.set_name(name);
    img.mutable_target()->set_media_type("application/vnd.oci.image.index.v1+json");
    img.mutable_target()->set_digest("sha256:" + std::string(64, 'a'));
    img.mutable_target()->set_size(1);
    daemon_->PutImage("moby", img);
  }
  // Gives the names in the daemon's order; the ElementsAre checks below compare that order too.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& i : daemon_->Images("moby")) out.push_back(i.name());
    return out;
  }
};

TEST_F(PruneTest, ConfirmationIsAskedOnceAndANoRemovesNothing) {
  // Has a digest but no tag, which makes it a candidate for a prune without the `all` option. The
  // next name carries the same digest and a tag as well, and is kept.
  const std::string bare = "docker.io/library/a@sha256:" + std::string(64, 'a');
  const std::string tagged_digest = "docker.io/library/a:1@sha256:" + std::string(64, 'a');
  Put(bare);
  Put(tagged_digest);
  Put("docker.io/library/a:1");
  int asked = 0;
  PruneOptions opts;
  opts.confirm = [&](const std::vector<std::string>& names) {
    ++asked;
    EXPECT_THAT(names, ElementsAre(bare));
    return false;
  };
  auto r = mgr_->Prune(opts);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(asked, 1);
  // A refusal is not an error: the result is OK, with Confirmed false and no delete sent.
  EXPECT_FALSE(r->Confirmed);
  EXPECT_EQ(Names().size(), 3u);
  EXPECT_THAT(daemon_->Calls(kImagesDelete), IsEmpty());

  // The comma operator counts the question and then answers yes. `asked` is never reset, so 2
  // means one question for each of the first two prunes.
  opts.confirm = [&](const std::vector<std::string>&) { return ++asked, true; };
  r = mgr_->Prune(opts);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(asked, 2);
  EXPECT_THAT(r->Removed, ElementsAre(bare));
  EXPECT_THAT(Names(), ElementsAre(tagged_digest, "docker.io/library/a:1"));
  // Nothing left to take: not asked again.
  r = mgr_->Prune(opts);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(asked, 2);
  EXPECT_THAT(r->Removed, IsEmpty());
}

TEST_F(PruneTest, FailuresOfTheListingsRemoveNothing) {
  Put("docker.io/library/a@sha256:" + std::string(64, 'a'));
  daemon_->InjectStatus("/containerd.services.containers.v1.Containers/List",
                        grpc::StatusCode::UNAVAILABLE, "down");
  EXPECT_THAT(mgr_->Prune({}), FailsWith("failed to list containers: down: unavailable"));
  EXPECT_THAT(daemon_->Calls(kImagesDelete), IsEmpty());
  // The container status was used up by the first Prune, so this one gets through that listing and
  // fails at the content listing.
  daemon_->InjectStatus("/containerd.services.content.v1.Content/List",
                        grpc::StatusCode::UNKNOWN, "broken");
  EXPECT_THAT(mgr_->Prune({}), FailsWith("failed to read disk usage: broken: unknown"));
  EXPECT_THAT(daemon_->Calls(kImagesDelete), IsEmpty());
  // The snapshot listing is exercised through DiskUsage, whose error has the same prefix as
  // Prune's when it reads the content.
  daemon_->InjectStatus("/containerd.services.snapshots.v1.Snapshots/List",
                        grpc::StatusCode::UNKNOWN, "broken");
  EXPECT_THAT(mgr_->DiskUsage(), FailsWith("failed to read disk usage: broken: unknown"));
}

}  // namespace
}  // namespace ctrimg::testing

namespace ctrimg::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int kRaceRounds = 100;

// Two image managers on one stand-in, and images whose content the store
// holds as a pull leaves it: a manifest that reaches its config through a
// reference label, so that a collection takes both once nothing holds the
// manifest.
class RaceTest : public OperationsTest {
 protected:
  // The base SetUp must run first, since it provides sock_ and daemon_. `other_` has a connection
  // of its own, so the two managers can meet only at the daemon. `store_` uses an in-process
  // channel to write content without going through either manager.
  void SetUp() override {
    OperationsTest::SetUp();
    auto other = NewImageManager(sock_, "moby");
    ASSERT_THAT(other, IsOk());
    other_ = std::move(other).value();
    store_ = ChannelConnection(daemon_->InProcessChannel());
    rc_.ns = "moby";
  }

  // Holds the digests of the two blobs, not their bytes.
  struct Stored {
    std::string manifest, config;
  };

  // Content of its own for every round, so that one round's leftovers
  // cannot stand in for the next round's.
  Stored PutStoredImage(const std::string& name, int round) {
    // The round number changes the config's bytes and so its digest. The manifest embeds that
    // digest, so its own digest changes with it.
    const std::string config =
        fmt::format(R"({{"architecture":"amd64","os":"linux","rootfs":{{"type":"layers","diff_ids":[]}},"round":{}}})",
                    round);
    transfer::Descriptor c;
    c.media_type = transfer::kMediaTypeOCIConfig;
    c.digest = transfer::Sha256Digest(config);
    c.size = static_cast<int64_t>(config.size());
    const std::string manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","digest":"{}","size":{}}},"layers":[]}})",
        transfer::kMediaTypeOCIManifest, c.media_type, c.digest, c.size);
    transfer::Descriptor m;
    m.media_type = transfer::kMediaTypeOCIManifest;
    m.digest = transfer::Sha256Digest(manifest);
    m.size = static_cast<int64_t>(manifest.size());
    // The sources refer to the bytes of `config` and `manifest` without owning them, so both
    // strings have to outlive the writes.
    transfer::WriteSource cs, ms;
    cs.bytes = config;
    ms.bytes = manifest;
    transfer::WriteOptions labelled;
    // The garbage collector follows labels and does not read the manifest's JSON. Without this
    // label the config would be collected even while the image record holds the manifest.
    labelled.commit_labels = {{transfer::kLabelChildConfig, c.digest}};
    // Written from the leaf up: config, manifest, then the record. `rc_` names no lease, so
    // nothing holds the blobs until the record is stored; a collection in between would take them.
    EXPECT_THAT(transfer::WriteContent(store_, rc_, c, cs, transfer::BufferPool::Shared()), IsOk());
    EXPECT_THAT(transfer::WriteContent(store_, rc_, m, ms, transfer::BufferPool::Shared(), labelled),
                IsOk());
    images_v1::Image img;
    img.set_name(name);
    img.mutable_target()->set_media_type(m.media_type);
    img.mutable_target()->set_digest(m.digest);
    img.mutable_target()->set_size(m.size);
    daemon_->PutImage("moby", img);
    return {m.digest, c.digest};
  }

  bool Listed(const std::string& name) {
    for (const auto& img : daemon_->Images("moby")) {
      if (img.name() == name) return true;
    }
    return false;
  }
  // Both blobs have to be present; a manifest whose config is gone does not count.
  bool Whole(const Stored& s) {
    return daemon_->Blob("moby", s.manifest).has_value() && daemon_->Blob("moby", s.config).has_value();
  }
  // Runs `a` and `b` at once on two threads, one of them held back by a
  // pause of up to `spread` that differs from round to round, so that the
  // rounds meet at different steps of each other.
  static void AtOnce(int round, std::chrono::microseconds spread, const std::function<void()>& a,
                     const std::function<void()>& b) {
    // The offset runs from -spread to +spread: negative holds `a` back, positive holds `b` back.
    // With a spread of 1500 the modulus is 3001, so round 0 gives -1500 and `a` waits 1500 µs,
    // while round 16 gives 1552 - 1500 = 52 and `b` waits 52 µs. 97 shares no factor with 3001 or
    // 801, so no offset repeats within 100 rounds.
    const auto offset = std::chrono::microseconds((round * 97) % (2 * spread.count() + 1)) - spread;
    std::latch go(2);
    auto run = [&](const std::function<void()>& f, std::chrono::microseconds pause) {
      // Both threads meet here before either pauses, so the time taken to start a thread does not
      // distort the offset.
      go.arrive_and_wait();
      std::this_thread::sleep_for(pause);
      f();
    };
    // Both jthreads join when the function returns, so callers may read what `a` and `b` wrote
    // without a lock. The latch and `run` are declared earlier and so outlive the threads.
    std::jthread ta(run, std::cref(a), std::max(-offset, std::chrono::microseconds(0)));
    std::jthread tb(run, std::cref(b), std::max(offset, std::chrono::microseconds(0)));
  }

  std::unique_ptr<Containerd> other_;
  ChannelConnection store_;
  RequestContext rc_;
};

TEST_F(RaceTest, APinThatSucceedsKeepsItsImageFromAPruneBesideIt) {
  // `all` makes tagged images candidates too. No confirm callback is set, and Prune then removes
  // without asking.
  PruneOptions all;
  all.all = true;
  int pinned = 0, refused = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string name = fmt::format("example.test/race:{}", round);
    const Stored s = PutStoredImage(name, round);
    std::optional<Result<void>> pin;
    std::optional<Result<PruneResult>> prune;
    AtOnce(
        round, std::chrono::microseconds(1500), [&] { prune = other_->Prune(all); },
        [&] { pin = mgr_->Pin(name); });
    // The prune must succeed whichever side wins: losing an image to a pin is not an error for it.
    ASSERT_THAT(*prune, IsOk());
    if (pin->ok()) {
      ++pinned;
      EXPECT_TRUE(Listed(name));
      EXPECT_THAT((*prune)->Removed, Not(Contains(name)));
      // Whole, and it stays so: nothing but the record holds the content.
      daemon_->CollectGarbage();
      EXPECT_TRUE(Whole(s));
      // The pin is now settled, so a later prune must pass the image over. An empty Removed also
      // relies on earlier rounds having cleared their images, which the Unpin and Remove below do
      // for this one.
      auto again = other_->Prune(all);
      ASSERT_THAT(again, IsOk());
      EXPECT_THAT(again->Removed, IsEmpty());
      EXPECT_TRUE(Listed(name) && Whole(s));
      ASSERT_THAT(mgr_->Unpin(name), IsOk());
      ASSERT_THAT(mgr_->Remove(name), IsOk());
    } else {
      ++refused;
      EXPECT_THAT(*pin, FailsWith(ErrorClass::kNotFound,
                                  fmt::format("failed to get image {}: image \"{}\": not found", name, name)));
      EXPECT_FALSE(Listed(name));
      // The refused pin may already have created its lease, and has to have taken it back.
      EXPECT_THAT(PinLeaseIDs("moby", name), IsEmpty());
    }
    // Holds on both branches: neither the pin's lease nor the one the prune works under may
    // remain.
    EXPECT_THAT(daemon_->Leases("moby"), IsEmpty());
  }
  // The split is printed and not asserted, because it depends on how the threads are scheduled.
  std::cout << "pinned " << pinned << ", refused " << refused << " of " << kRaceRounds << "\n";
}

// The step the races meet at least often: the pin comes after the prune's
// last look at the pins and before its removal.
TEST_F(RaceTest, APinBetweenAPrunesLastLookAndItsRemovalWaitsForIt) {
  const std::string name = "example.test/race:1";
  PutStoredImage(name, 0);
  // Holds the removal open for 300 ms. The request is recorded on arrival, so the wait below ends
  // while the image still exists and the prune has already made its choice.
  daemon_->DelayCalls(kImagesDelete, std::chrono::milliseconds(300));
  PruneOptions all;
  all.all = true;
  std::optional<Result<PruneResult>> prune;
  std::jthread pruning([&] { prune = other_->Prune(all); });
  ASSERT_TRUE(WaitUntil([&] { return daemon_->Calls(kImagesDelete).size() == 1; }));
  // What the prune holds while it removes, for the second half.
  const auto held = daemon_->Leases("moby");

  // A Pin that did not wait would find the record still there and succeed, and then lose the image
  // to the delayed delete. Not found shows that it looked again after the removal.
  EXPECT_THAT(mgr_->Pin(name), FailsWith(ErrorClass::kNotFound,
                                        fmt::format("failed to get image {}: image \"{}\": not found",
                                                    name, name)));
  pruning.join();
  ASSERT_THAT(*prune, IsOk());
  EXPECT_THAT((*prune)->Removed, ElementsAre(name));
  EXPECT_THAT(daemon_->Leases("moby"), IsEmpty());

  // A prune killed midway leaves its lease behind: it holds pins up until
  // its expiry, and no longer.
  ASSERT_EQ(held.size(), 1u);
  PutStoredImage(name, 1);
  // A copy of the prune's own lease under the same id, so the later PutLease calls replace it and
  // do not add another.
  auto left = held.front();
  (*left.mutable_labels())[transfer::kLabelExpire] = "2100-01-01T00:00:00Z";
  daemon_->PutLease("moby", left);
  daemon_->ClearCalls();
  std::optional<Result<void>> pin;
  // Atomic because this thread reads it while the other may be writing. `pin` is not, and is read
  // only after the join.
  std::atomic<bool> pinned{false};
  std::jthread pinning([&] {
    pin = mgr_->Pin(name);
    pinned = true;
  });
  // An undisturbed Pin lists the leases once. Three listings mean it has met the leftover lease
  // and come back to look again, so it really is waiting when `pinned` is checked.
  ASSERT_TRUE(WaitUntil([&] { return daemon_->Calls(kLeasesList).size() >= 3; }));
  EXPECT_FALSE(pinned);
  (*left.mutable_labels())[transfer::kLabelExpire] = "2000-01-01T00:00:00Z";
  daemon_->PutLease("moby", left);
  pinning.join();
  EXPECT_THAT(*pin, IsOk());
  // However often it looked, the waiting pin created one lease and kept it.
  EXPECT_THAT(PinLeaseIDs("moby", name), ::testing::SizeIs(1));
}

TEST_F(RaceTest, ATagThatSucceedsNamesContentThatStays) {
  int tagged = 0, refused = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string src = fmt::format("example.test/src:{}", round);
    const std::string dst = fmt::format("example.test/dst:{}", round);
    const Stored s = PutStoredImage(src, round);
    std::optional<Result<bool>> tag;
    std::optional<Result<void>> rm;
    // The spread is 400 µs here, narrower than for the prune, so the offsets run from -400 to 400.
    AtOnce(
        round, std::chrono::microseconds(400), [&] { rm = other_->Remove(src); },
        [&] { tag = mgr_->Tag(src, dst); });
    ASSERT_THAT(*rm, IsOk());
    if (tag->ok()) {
      ++tagged;
      // `dst` is a new name in each round, and Tag answers false for it. The first star opens the
      // optional, the second the Result.
      EXPECT_FALSE(**tag);
      EXPECT_TRUE(Listed(dst));
      // The source record is gone by now, so the new record alone has to hold the manifest and,
      // through its label, the config.
      daemon_->CollectGarbage();
      EXPECT_TRUE(Whole(s));
      ASSERT_THAT(mgr_->Remove(dst), IsOk());
    } else {
      ++refused;
      // Either the record had gone, or its content had.
      EXPECT_THAT(*tag, ::testing::AnyOf(
                            FailsWith(ErrorClass::kNone, fmt::format("image {} not found", src)),
                            FailsWith(ErrorClass::kNotFound,
                                      fmt::format("failed to tag image {}: content digest {}: not found",
                                                  dst, s.manifest))));
      EXPECT_FALSE(Listed(dst));
    }
    EXPECT_THAT(daemon_->Leases("moby"), IsEmpty());
    // `dst` is unlisted by now on both branches, so this requires the content to be gone too. No
    // collection is run here for it: the synchronous delete of the last record must have done
    // that.
    EXPECT_FALSE(Whole(s) && !Listed(dst));
  }
  std::cout << "tagged " << tagged << ", refused " << refused << " of " << kRaceRounds << "\n";
}

}  // namespace
}  // namespace ctrimg::testing
