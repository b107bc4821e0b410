/*
 * Gives a command's run its streams, its errors and one lazily made connection to the daemon. The
 * first ImageManager() call connects and hooks the manager's Stop to the interruption, and
 * Detach(), at the latest from the destructor, unhooks it. Usage mistakes travel as a payload in
 * the Error, which AsUsage finds again.
 */
#include "cli/command.h"

#include <unistd.h>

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

Context::Context(const CliIo& io, GlobalFlags global, std::string command)
    : io_(io), global_(std::move(global)), command_(std::move(command)) {}

Context::~Context() { Detach(); }

bool Context::err_is_tty() const {
  const int fd = ::fileno(io_.err);
  return fd >= 0 && ::isatty(fd) == 1;
}

Result<Containerd*> Context::ImageManager() {
  if (im_) return im_.get();
  // A failed connection is remembered and not tried again: a second call gives the same error at
  // once.
  if (connect_error_) return *connect_error_;
  Result<std::unique_ptr<Containerd>> made =
      io_.connect ? io_.connect(global_.address, global_.ns) : NewImageManager(global_.address, global_.ns);
  if (!made.ok()) {
    connect_error_ = made.error();
    return made.error();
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

void Context::Report(const Error& e) const { Err("ctrimg: " + e.text() + "\n"); }

void Context::Detach() {
  // The hook is set only once a manager exists, so without one there is nothing to take back.
  // Detaching twice just sets the empty hook again.
  if (io_.interrupts && im_) io_.interrupts->OnStop({});
}

}  // namespace ctrimg::cli
