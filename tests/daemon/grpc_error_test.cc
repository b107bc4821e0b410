/*
 * Checks how a gRPC status becomes an Error, and how a call context is refused before a call is
 * made. The first test feeds a table of status codes and messages through FromGrpcStatus and
 * compares both the whole text and the class of each result. The second calls CallContext::Make
 * directly and needs no daemon, so its failure comes from building the context alone. The tests
 * share no state and can run in either order.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "daemon/grpc_error.h"
#include "daemon/call_context.h"
#include "tests/support/matchers.h"

namespace ctrimg {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;

TEST(ErrorsTest, GrpcStatusTextRule) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    // The whole expected text: the message, then ": " and the class text, which is not doubled
    // when the message already ends in it. "image x" and "image x: not found" both give "image x:
    // not found", and an empty message gives "not found" with no leading colon.
    std::string text;
    ErrorClass cls;
  };
  const Case cases[] = {
      {grpc::StatusCode::NOT_FOUND, "image x", "image x: not found", ErrorClass::kNotFound},
      {grpc::StatusCode::NOT_FOUND, "image x: not found", "image x: not found",
       ErrorClass::kNotFound},
      {grpc::StatusCode::NOT_FOUND, "", "not found", ErrorClass::kNotFound},
      {grpc::StatusCode::NOT_FOUND, "not found", "not found", ErrorClass::kNotFound},
      {grpc::StatusCode::ALREADY_EXISTS, "lease a", "lease a: already exists",
       ErrorClass::kAlreadyExists},
      {grpc::StatusCode::CANCELLED, "x", "x: context canceled", ErrorClass::kCancelled},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "x", "x: context deadline exceeded",
       ErrorClass::kDeadlineExceeded},
      {grpc::StatusCode::INVALID_ARGUMENT, "x", "x: invalid argument",
       ErrorClass::kInvalidArgument},
      {grpc::StatusCode::FAILED_PRECONDITION, "x", "x: failed precondition",
       ErrorClass::kFailedPrecondition},
      {grpc::StatusCode::UNIMPLEMENTED, "x", "x: not implemented",
       ErrorClass::kNotImplemented},
      {grpc::StatusCode::UNAVAILABLE, "x", "x: unavailable", ErrorClass::kUnavailable},
      {grpc::StatusCode::INTERNAL, "x", "x: unknown", ErrorClass::kUnknown},
      {grpc::StatusCode::PERMISSION_DENIED, "x: unknown", "x: unknown", ErrorClass::kUnknown},
      // Only one trailing class text is removed.
      {grpc::StatusCode::NOT_FOUND, "x: not found: not found", "x: not found: not found",
       ErrorClass::kNotFound},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (20000000 vs. 16777216)",
       "grpc: received message larger than max (20000000 vs. 16777216): unknown",
       ErrorClass::kUnknown},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Sent message larger than max (20000000 vs. 16777216)",
       "grpc: trying to send message larger than max (20000000 vs. 16777216): unknown",
       ErrorClass::kUnknown},
  };
  // A class missing from this list is never tested against the table, so a wrong extra match on it
  // would go unnoticed.
  const ErrorClass all[] = {ErrorClass::kCancelled,        ErrorClass::kInvalidArgument,
                            ErrorClass::kDeadlineExceeded, ErrorClass::kNotFound,
                            ErrorClass::kAlreadyExists,    ErrorClass::kFailedPrecondition,
                            ErrorClass::kNotImplemented,   ErrorClass::kUnavailable,
                            ErrorClass::kUnknown};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Error e = FromGrpcStatus(grpc::Status(c.code, c.message));
    EXPECT_EQ(e.text(), c.text);
    // Exactly one listed class may match: a NOT_FOUND row needs one true answer and eight false
    // ones.
    for (ErrorClass k : all) EXPECT_EQ(is(e, k), k == c.cls);
  }
}

TEST(RequestContextTest, NonPrintableNamespaceSendsNothing) {
  // The hex escape ends at "n", which is no hex digit, so the value holds the single control byte
  // 0x01.
  RequestContext rc{.ns = "bad\x01name", .lease = "", .stop = {}};
  auto c = CallContext::Make(rc);
  ASSERT_THAT(
      c, FailsWith(ErrorClass::kUnknown,
                   "header key \"containerd-namespace\" contains value with non-printable ASCII "
                   "characters: unknown"));
  // With the lease and stop token again empty, success here ties the failure above to the
  // namespace's value.
  EXPECT_THAT(CallContext::Make(RequestContext{.ns = "moby", .lease = "", .stop = {}}), IsOk());
}

}  // namespace
}  // namespace ctrimg
