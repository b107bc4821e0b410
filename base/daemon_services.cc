/*
 * Creates one gRPC stub per service over a single channel, so they share its connection. The
 * pointer moves into the result last because the NewStub calls above still need it.
 */
#include "base/daemon_services.h"

namespace ctrimg {

std::shared_ptr<const DaemonServices> DaemonServices::On(
    std::shared_ptr<grpc::ChannelInterface> ch) {
  auto s = std::make_shared<DaemonServices>();
  s->images = images_v1::Images::NewStub(ch);
  s->leases = leases_v1::Leases::NewStub(ch);
  s->namespaces = namespaces_v1::Namespaces::NewStub(ch);
  s->content = content_v1::Content::NewStub(ch);
  s->snapshots = snapshots_v1::Snapshots::NewStub(ch);
  s->diff = diff_v1::Diff::NewStub(ch);
  s->containers = containers_v1::Containers::NewStub(ch);
  s->channel = std::move(ch);
  return s;
}

}  // namespace ctrimg
