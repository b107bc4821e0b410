/*
 * Builds the service stubs on one channel and picks the channel for each stream.
 */
#include "daemon/services.h"

namespace ctrimg {

grpc::ChannelInterface* DaemonServices::ChannelFor(bool bulk_data) const {
  if (!bulk_data || bulk.empty()) return channel.get();
  // The remainder gives the turn: with 3 bulk channels the picks run 0, 1, 2, 0. Relaxed order
  // suffices, since the counter guards no other data.
  return bulk[next_bulk.fetch_add(1, std::memory_order_relaxed) % bulk.size()].get();
}

std::shared_ptr<const DaemonServices> DaemonServices::On(
    std::shared_ptr<grpc::ChannelInterface> ch,
    std::vector<std::shared_ptr<grpc::ChannelInterface>> bulk) {
  auto s = std::make_shared<DaemonServices>();
  s->bulk = std::move(bulk);
  s->images = images_v1::Images::NewStub(ch);
  s->leases = leases_v1::Leases::NewStub(ch);
  s->namespaces = namespaces_v1::Namespaces::NewStub(ch);
  s->content = content_v1::Content::NewStub(ch);
  s->snapshots = snapshots_v1::Snapshots::NewStub(ch);
  s->diff = diff_v1::Diff::NewStub(ch);
  s->containers = containers_v1::Containers::NewStub(ch);
  // Moved last, because the stubs above are built from ch.
  s->channel = std::move(ch);
  return s;
}

}  // namespace ctrimg
