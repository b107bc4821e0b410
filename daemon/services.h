// The daemon's services on one connection.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "containers.grpc.pb.h"
#include "content.grpc.pb.h"
#include "diff.grpc.pb.h"
#include "images.grpc.pb.h"
#include "leases.grpc.pb.h"
#include "namespaces.grpc.pb.h"
#include "snapshots.grpc.pb.h"

namespace ctrimg {

namespace images_v1 = ::containerd::services::images::v1;
namespace leases_v1 = ::containerd::services::leases::v1;
namespace namespaces_v1 = ::containerd::services::namespaces::v1;
namespace content_v1 = ::containerd::services::content::v1;
namespace snapshots_v1 = ::containerd::services::snapshots::v1;
namespace diff_v1 = ::containerd::services::diff::v1;
namespace containers_v1 = ::containerd::services::containers::v1;
namespace types = ::containerd::types;

// Stubs of every service the client uses, built on one channel. Code calls
// the StubInterface, so the same code runs over a socket and in-process.
// Immutable once built (but for the turn of the bulk channels); shared by
// every task of an operation.
struct DaemonServices {
  std::shared_ptr<grpc::ChannelInterface> channel;
  // Further connections to the same daemon for streams of bulk data (blob
  // writes of several pieces): one connection's transport carries about a
  // core's worth of bytes a second, so parallel layer writes spread over
  // these. Empty: everything goes over `channel`.
  std::vector<std::shared_ptr<grpc::ChannelInterface>> bulk;
  mutable std::atomic<size_t> next_bulk{0};
  // The channel for a stream: for bulk data the bulk channels in turn, else
  // (or without any) `channel`.
  grpc::ChannelInterface* ChannelFor(bool bulk_data) const;
  std::unique_ptr<images_v1::Images::StubInterface> images;
  std::unique_ptr<leases_v1::Leases::StubInterface> leases;
  std::unique_ptr<namespaces_v1::Namespaces::StubInterface> namespaces;
  std::unique_ptr<content_v1::Content::StubInterface> content;
  std::unique_ptr<snapshots_v1::Snapshots::StubInterface> snapshots;
  std::unique_ptr<diff_v1::Diff::StubInterface> diff;
  std::unique_ptr<containers_v1::Containers::StubInterface> containers;

  static std::shared_ptr<const DaemonServices> On(
      std::shared_ptr<grpc::ChannelInterface> ch,
      std::vector<std::shared_ptr<grpc::ChannelInterface>> bulk = {});
};

}  // namespace ctrimg
