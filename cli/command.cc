#include "cli/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ctrimg::cli {

Error Usage(std::string text, std::string command) {
  // The text is used twice, as the error's own and in the payload, so only the command may be
  // moved from.
  return Error::WithPayload(text, UsageError{text, std::move(command)});
}

const UsageError* AsUsage(const Error& e) { return e.As<UsageError>(); }

const Error& ErrReported() {
  static const Error e = Error::New("failed, as reported");
  return e;
}

namespace {

// What a failed connect adds for people when the socket is not there at all:
// the daemon is not running there, or it listens elsewhere.
struct ConnectHint {
  std::string text;
};

Error WithSocketHint(const Error& e, const std::string& socket) {
  struct stat st {};
  // Only an absolute path was dialled; the others fail before any dial.
  if (socket.empty() || socket.front() != '/' || ::lstat(socket.c_str(), &st) == 0 || errno != ENOENT) return e;
  return Error::WithPayload(
      e.text(), ConnectHint{"there is no socket at " + socket + "; -a SOCKET or CONTAINERD_ADDRESS names another"}, e);
}

}  // namespace

Context::Context(const CliIo& io, GlobalFlags global, std::string command)
    : io_(io), global_(std::move(global)), command_(std::move(command)) {}

Context::~Context() { Detach(); }

bool Context::err_is_tty() const {
  const int fd = ::fileno(io_.err);
  return fd >= 0 && ::isatty(fd) == 1;
}

Result<Containerd*> Context::ImageManager() {
  if (im_) return im_.get();
  if (connect_error_) return *connect_error_;
  Result<std::unique_ptr<Containerd>> made =
      io_.connect ? io_.connect(global_.address, global_.ns) : NewImageManager(global_.address, global_.ns);
  if (!made.ok()) {
    connect_error_ = WithSocketHint(made.error(), global_.address);
    return *connect_error_;
  }
  im_ = std::move(*made);
  // The stop holds the manager: the signal's thread may be running it as the
  // run ends.
  if (io_.interrupts) io_.interrupts->OnStop([im = im_] { im->Stop(); });
  return im_.get();
}

bool Context::interrupted() const { return io_.interrupts && io_.interrupts->interrupted(); }

void Context::Out(std::string_view s) const {
  std::fwrite(s.data(), 1, s.size(), io_.out);
  std::fflush(io_.out);
}

void Context::Err(std::string_view s) const {
  std::fwrite(s.data(), 1, s.size(), io_.err);
  std::fflush(io_.err);
}

void Context::Report(const Error& e) const {
  std::string text = "ctrimg: " + e.text() + "\n";
  if (const ConnectHint* h = e.As<ConnectHint>()) text += "ctrimg: hint: " + h->text + "\n";
  Err(text);
}

void Context::Detach() {
  // The hook is set only once a manager exists, so without one there is nothing to take back.
  // Detaching twice just sets the empty hook again.
  if (io_.interrupts && im_) io_.interrupts->OnStop({});
}

}  // namespace ctrimg::cli
