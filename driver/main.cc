// The demonstration: pull one image into the "moby" namespace of the local
// daemon, pin it, unpin it, and print the image list after each step.
//
// Exit status: 0 after the sequence, 1 when the daemon cannot be reached, 2
// when a step fails afterwards ("panic: " and the error on standard error).

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/report.h"
#include "imagemanager/containerd.h"
#include "registry/endpoint.h"

// The image manager stays open until the process ends, and reachable from
// here, so that leak checkers see it held rather than lost. Never destroyed:
// its connection ends with the process. Not static: the compiler would drop
// the store into a variable that nothing reads.
ctrimg::Containerd* g_image_manager = nullptr;

namespace {

constexpr char kSocketPath[] = "/run/containerd/containerd.sock";
constexpr char kNamespace[] = "moby";

std::string DemoImage() {
  return std::string(ctrimg::transfer::kDefaultRegistryDomain) + "/library/alpine:3.20.3";
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Ends the process at once with status 2, as an unrecovered failure does.
[[noreturn]] void Panic(std::string_view step, std::string_view text) {
  std::fflush(stdout);
  std::string msg = "panic: ";
  msg.append(text).append("\n\nstep: ").append(step).append("\n");
  WriteAll(STDERR_FILENO, msg);
  Backtrace();
  std::_Exit(2);
}

// A crash still ends with the panic line and status 2, never silently. Only
// calls that neither allocate nor lock: the crash may have happened inside
// malloc with its lock held.
void OnFatalSignal(int sig) {
  const char* name = sigdescr_np(sig);
  WriteAll(STDERR_FILENO, "panic: runtime error: ");
  WriteAll(STDERR_FILENO, name != nullptr ? name : "fatal signal");
  WriteAll(STDERR_FILENO, "\n\n");
  Backtrace();
  std::_Exit(2);
}

void PrintImages(ctrimg::Containerd& im, std::string_view after) {
  auto images = im.List();
  if (!images.ok()) Panic(std::string("list after ").append(after), images.error().text());
  const std::string line = "Images: " + ctrimg::driver::FormatImages(*images) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  // The first backtrace loads the unwinder, which allocates; do it now rather
  // than in a crash handler.
  {
    void* frame[1];
    (void)::backtrace(frame, 1);
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, OnFatalSignal);

  auto im = ctrimg::NewImageManager(kSocketPath, kNamespace);
  if (!im.ok()) {
    const std::string line = ctrimg::driver::LogTimestamp(std::chrono::system_clock::now()) +
                             "Failed to create image manager: " + im.error().text() + "\n";
    WriteAll(STDERR_FILENO, line);
    return 1;
  }
  g_image_manager = im->release();
  ctrimg::Containerd& m = *g_image_manager;
  const std::string image = DemoImage();

  if (auto r = m.Pull(image); !r.ok()) Panic("pull", r.error().text());
  PrintImages(m, "pull");
  if (auto r = m.Pin(image); !r.ok()) Panic("pin", r.error().text());
  PrintImages(m, "pin");
  if (auto r = m.Unpin(image); !r.ok()) Panic("unpin", r.error().text());
  PrintImages(m, "unpin");
  return 0;
}
