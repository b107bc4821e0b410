/*
 * Translates between gRPC statuses and Error in both directions. FromGrpcStatus picks the class
 * with ClassOfCode and builds the text around it; ToGrpcStatus goes back by testing the error for
 * the same eight classes. Codes without a class come in as kUnknown and go out as UNKNOWN, so they
 * do not survive a round trip. The two mappings must be changed together.
 */
#include "daemon/grpc_error.h"

#include <cstdio>
#include <string>

namespace ctrimg {
namespace {

// gRPC C++ words its message size failures differently from the texts the
// daemon's users know; both carry the two sizes.
std::string RewriteSizeMessage(const std::string& msg) {
  long long got = 0;
  long long max = 0;
  // A result of 2 means that both numbers were read: "Received message larger than max (5000000
  // vs. 4194304)" is reworded with the same two numbers. A message that fits neither pattern is
  // returned unchanged.
  if (std::sscanf(msg.c_str(), "Received message larger than max (%lld vs. %lld)", &got,
                  &max) == 2) {
    return fmt::format("grpc: received message larger than max ({} vs. {})", got, max);
  }
  if (std::sscanf(msg.c_str(), "Sent message larger than max (%lld vs. %lld)", &got, &max) ==
      2) {
    return fmt::format("grpc: trying to send message larger than max ({} vs. {})", got, max);
  }
  return msg;
}

}  // namespace

ErrorClass ClassOfCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED: return ErrorClass::kCancelled;
    case grpc::StatusCode::INVALID_ARGUMENT: return ErrorClass::kInvalidArgument;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return ErrorClass::kDeadlineExceeded;
    case grpc::StatusCode::NOT_FOUND: return ErrorClass::kNotFound;
    case grpc::StatusCode::ALREADY_EXISTS: return ErrorClass::kAlreadyExists;
    case grpc::StatusCode::FAILED_PRECONDITION: return ErrorClass::kFailedPrecondition;
    case grpc::StatusCode::UNIMPLEMENTED: return ErrorClass::kNotImplemented;
    case grpc::StatusCode::UNAVAILABLE: return ErrorClass::kUnavailable;
    // Takes in RESOURCE_EXHAUSTED, PERMISSION_DENIED and UNAUTHENTICATED among others, and OK as
    // well, so the code should come from a failed status.
    default: return ErrorClass::kUnknown;
  }
}

Error FromGrpcStatus(const grpc::Status& status) {
  const ErrorClass cls = ClassOfCode(status.error_code());
  const std::string_view ct = ClassText(cls);
  std::string msg = status.error_message();
  // Size failures are looked for under this code only, and before the comparisons below, which
  // then see the final wording.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
    msg = RewriteSizeMessage(msg);
  }
  if (msg.empty() || msg == ct) return Error::OfClass(cls);
  const std::string suffix = fmt::format(": {}", ct);
  // Wrap adds the class text after the message, so a copy already at the end is cut first. If the
  // class text is "not found", "blob x: not found" shrinks to "blob x" and gets its ending back
  // from Wrap.
  if (msg.ends_with(suffix)) msg.resize(msg.size() - suffix.size());
  return Error::Wrap(msg, Error::OfClass(cls));
}

// The names do not follow the enum's spelling: CANCELLED becomes "Canceled", with one l. A number
// outside the enum gives "Unknown", as UNKNOWN itself does.
std::string_view GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

grpc::Status ToGrpcStatus(const Error& err) {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  // The first match wins, so an error that answers to several classes gets the code tested
  // earliest. One that matches none keeps UNKNOWN.
  if (err.Is(ErrorClass::kCancelled)) code = grpc::StatusCode::CANCELLED;
  else if (err.Is(ErrorClass::kInvalidArgument)) code = grpc::StatusCode::INVALID_ARGUMENT;
  else if (err.Is(ErrorClass::kDeadlineExceeded)) code = grpc::StatusCode::DEADLINE_EXCEEDED;
  else if (err.Is(ErrorClass::kNotFound)) code = grpc::StatusCode::NOT_FOUND;
  else if (err.Is(ErrorClass::kAlreadyExists)) code = grpc::StatusCode::ALREADY_EXISTS;
  else if (err.Is(ErrorClass::kFailedPrecondition)) code = grpc::StatusCode::FAILED_PRECONDITION;
  else if (err.Is(ErrorClass::kNotImplemented)) code = grpc::StatusCode::UNIMPLEMENTED;
  else if (err.Is(ErrorClass::kUnavailable)) code = grpc::StatusCode::UNAVAILABLE;
  return grpc::Status(code, err.text());
}

}  // namespace ctrimg
