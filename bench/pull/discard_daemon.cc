// discard_daemon: a daemon's Content Write and nothing else, which takes
// every byte and keeps none, so that a benchmark of the client's side of a
// content write measures the client alone: what the daemon does with the
// bytes (hashing, the disk) costs nothing here.
//
//   discard_daemon --socket PATH
//
// It answers a Write stream as the daemon does where the client relies on it:
// the opening STAT gives offset 0, WRITE answers the offset reached (a piece
// at another offset than the one reached fails with INVALID_ARGUMENT), and
// COMMIT checks the size and answers the expected digest, which it cannot
// check, having kept nothing. Serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "content.grpc.pb.h"

namespace {

namespace content_v1 = containerd::services::content::v1;

class DiscardingContent final : public content_v1::Content::Service {
 public:
  grpc::Status Write(grpc::ServerContext*,
                     grpc::ServerReaderWriter<content_v1::WriteContentResponse,
                                              content_v1::WriteContentRequest>* stream) override {
    content_v1::WriteContentRequest req;
    int64_t offset = 0, total = 0;
    std::string ref;
    while (stream->Read(&req)) {
      content_v1::WriteContentResponse resp;
      resp.set_action(req.action());
      if (!req.ref().empty()) ref = req.ref();
      if (req.total() > 0) total = req.total();
      switch (req.action()) {
        case content_v1::STAT:
          break;
        case content_v1::WRITE:
          if (req.offset() != offset) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "write at " + std::to_string(req.offset()) + ", expected " +
                                    std::to_string(offset));
          }
          offset += static_cast<int64_t>(req.data().size());
          break;
        case content_v1::COMMIT:
          if (total > 0 && offset != total) {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                "unexpected commit size " + std::to_string(offset));
          }
          resp.set_digest(req.expected());
          break;
        default:
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown action");
      }
      resp.set_offset(offset);
      resp.set_total(total);
      if (!stream->Write(resp)) break;
      if (req.action() == content_v1::COMMIT) break;
    }
    return grpc::Status::OK;
  }
};

volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--socket") == 0) socket = argv[i + 1];
  }
  if (socket.empty()) {
    std::fprintf(stderr, "usage: discard_daemon --socket PATH\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  DiscardingContent service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  // As the stand-in daemon is set: room for a whole piece in one window.
  builder.SetMaxReceiveMessageSize(16 << 20);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 << 20);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, (16 << 20) - 1);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "discard_daemon: failed to listen on %s\n", socket.c_str());
    return 1;
  }
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  std::remove(socket.c_str());
  return 0;
}
