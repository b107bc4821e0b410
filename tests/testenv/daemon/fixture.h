// The stand-in daemon's own tests: the daemon in a temporary directory of the
// test's own, and raw stubs of its services over its socket, with no image
// manager between.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "daemon/services.h"
#include "oci/digest.h"
#include "testenv/daemon/standin_daemon.h"
#include "testenv/temp_dir.h"
#include "tests/support/matchers.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/wait.h"

namespace ctrimg::testenv {

using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::WaitUntil;
using ::testing::Not;

class DaemonTest : public ::ctrimg::testing::StandinTest {
 protected:
  DaemonTest() : StandinTest("d.sock", "daemon-test-") {}
  void SetUp() override { StartDaemon(); }
  // (Re)starts the daemon and opens a new channel to it; `opts` gets the
  // socket path filled in.
  void StartDaemon(DaemonOptions opts = {}) {
    StartStandin(std::move(opts));
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(16 << 20);
    args.SetMaxSendMessageSize(16 << 20);
    channel_ = grpc::CreateCustomChannel("unix://" + sock_,
                                         grpc::InsecureChannelCredentials(), args);
    svc_ = DaemonServices::On(channel_);
  }
  // A client context naming `ns` (none when empty) and `lease` (when not empty).
  static std::unique_ptr<grpc::ClientContext> Ctx(const std::string& ns = "test",
                                                  const std::string& lease = "") {
    auto c = std::make_unique<grpc::ClientContext>();
    if (!ns.empty()) c->AddMetadata("containerd-namespace", ns);
    if (!lease.empty()) c->AddMetadata("containerd-lease", lease);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return c;
  }

  using WriteStream =
      grpc::ClientReaderWriterInterface<content_v1::WriteContentRequest,
                                        content_v1::WriteContentResponse>;

  // Stores `data` through one Write stream (STAT, WRITEs of `chunk` bytes,
  // COMMIT), as a client does; the status of the first failure, if any.
  grpc::Status WriteBlob(const std::string& data, std::map<std::string, std::string> labels = {},
                         const std::string& ns = "test", std::string ref = "",
                         std::size_t chunk = 1 << 20) {
    const std::string digest = transfer::Sha256Digest(data);
    if (ref.empty()) ref = "ref-" + digest;
    auto ctx = Ctx(ns);
    auto stream = svc_->content->Write(ctx.get());
    content_v1::WriteContentRequest req;
    content_v1::WriteContentResponse resp;
    req.set_action(content_v1::STAT);
    req.set_ref(ref);
    req.set_total(static_cast<std::int64_t>(data.size()));
    req.set_expected(digest);
    std::int64_t offset = 0;
    if (stream->Write(req) && stream->Read(&resp)) {
      offset = resp.offset();
      while (offset < static_cast<std::int64_t>(data.size())) {
        req.Clear();
        req.set_action(content_v1::WRITE);
        req.set_offset(offset);
        req.set_data(data.substr(static_cast<std::size_t>(offset), chunk));
        if (!stream->Write(req) || !stream->Read(&resp)) break;
        offset = resp.offset();
      }
      req.Clear();
      req.set_action(content_v1::COMMIT);
      req.set_total(static_cast<std::int64_t>(data.size()));
      req.set_expected(digest);
      for (auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
      if (stream->Write(req) && stream->Read(&resp)) {
        EXPECT_EQ(resp.digest(), digest);
        EXPECT_EQ(resp.offset(), static_cast<std::int64_t>(data.size()));
      }
    }
    stream->WritesDone();
    return stream->Finish();
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const DaemonServices> svc_;
};

// "code: message" of a status, for whole-text comparisons.
inline std::string StatusText(const grpc::Status& s) {
  return std::to_string(static_cast<int>(s.error_code())) + ": " + s.error_message();
}

}  // namespace ctrimg::testenv
