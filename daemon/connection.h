// The daemon connection as code that only passes it on needs it: calls go
// over it through daemon/call.h, which defines it with its gRPC types.
#pragma once

namespace ctrimg {

class DaemonConnection;

}  // namespace ctrimg
