// How a failed answer of the daemon becomes an Error.
#pragma once

#include <grpcpp/grpcpp.h>

#include "base/errors.h"

namespace ctrimg {

// The class that a gRPC status code maps to (unknown for codes without a
// class of their own).
ErrorClass ClassOfCode(grpc::StatusCode code);

// The error for a failed status: its text is the status message with the
// class text appended (once), and the class stays attached as the cause. An
// empty message, or one equal to the class text, gives the bare class error.
// The message size errors of the gRPC library are given the texts that the
// daemon's own clients print.
Error FromGrpcStatus(const grpc::Status& status);

// The name that "rpc error: code = %s desc = %s" prints for a code
// ("Canceled", "NotFound", ...).
std::string_view GrpcCodeName(grpc::StatusCode code);

// The status that carries this error's class and text back to a peer (used by
// the stand-in daemon).
grpc::Status ToGrpcStatus(const Error& err);

}  // namespace ctrimg
