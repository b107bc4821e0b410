// What every service of the stand-in daemon shares: its options, the common
// entry and the state.
#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "testenv/daemon/call_gate.h"
#include "testenv/daemon/faults.h"
#include "testenv/daemon/gc.h"
#include "testenv/daemon/standin_daemon.h"
#include "testenv/daemon/state.h"

namespace ctrimg::testenv::internal {

struct Core {
  // Members are initialized in declaration order, so state is already built when gc takes a
  // reference to it. The interval is read from opts because o has been moved from by then.
  Core(DaemonOptions o, std::string root, bool durable)
      : opts(std::move(o)), state(std::move(root), durable), gc(state, opts.gc_interval) {}
  DaemonOptions opts;
  CallGate gate;
  Faults faults;
  DaemonState state;
  // Declared after state and so destroyed before it: the destructor joins the timer thread, which
  // still reads state.
  Collector gc;
};

std::unique_ptr<grpc::Service> MakeImagesService(Core& core);
std::unique_ptr<grpc::Service> MakeLeasesService(Core& core);
std::unique_ptr<grpc::Service> MakeNamespacesService(Core& core);
std::unique_ptr<grpc::Service> MakeContentService(Core& core);
std::unique_ptr<grpc::Service> MakeSnapshotsService(Core& core);
// The service keeps a reference to core, which must outlive it.
std::unique_ptr<grpc::Service> MakeDiffService(Core& core);
std::unique_ptr<grpc::Service> MakeContainersService(Core& core);

}  // namespace ctrimg::testenv::internal
