// Content writes and blob procedures against the stand-in daemon in
// process, with blobs served by an in-test blob source: the fixture that the
// ingestion tests share.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "testenv/daemon/standin_daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/fake_blob_source.h"
#include "tests/support/standin_fixture.h"
#include "transfer/blob_handler.h"
#include "transfer/content_writer.h"
#include "oci/digest.h"

namespace ctrimg::transfer::testing {

// A descriptor of `data` with media type `mt`.
inline Descriptor Blob(const std::string& mt, const std::string& data) {
  Descriptor d;
  d.media_type = mt;
  d.digest = Sha256Digest(data);
  d.size = static_cast<int64_t>(data.size());
  return d;
}

// The stand-in's content store reached in process, without an image manager.
class ContentTest : public ::ctrimg::testing::StandinTest {
 protected:
  ContentTest() : StandinTest("d.sock", "contenttest-") {}
  void SetUp() override {
    StartStandin();
    d_ = ChannelConnection(daemon_->InProcessChannel());
    rc_.ns = ::ctrimg::testing::kNs;
  }

  // Writes `desc` from the remote.
  Result<void> Write(const Descriptor& desc, std::stop_token stop = {}) {
    WriteSource src;
    src.open = [&] { return remote_.Open(desc, stop); };
    return WriteContent(d_, rc_.WithStop(stop), desc, src, BufferPool::Shared());
  }

  // The bytes the store holds for `digest`.
  std::string Stored(const std::string& digest) {
    return ::ctrimg::testing::ReadFile(daemon_->BlobPath(digest));
  }

  // Write streams opened so far.
  int WriteStreams() const {
    int n = 0;
    for (const auto& c : daemon_->Calls(::ctrimg::testing::kWrite)) n += c.stream_index == 0;
    return n;
  }

  // Blob procedures of a pull of library/img from registry.example.com:5000.
  BlobHandler Handler() {
    return BlobHandler(d_, rc_, remote_, PlatformSelection{},
                       BlobOrigin{"registry.example.com:5000", "library/img"});
  }

  ChannelConnection d_;
  RequestContext rc_;
  FakeBlobSource remote_;
};

}  // namespace ctrimg::transfer::testing
