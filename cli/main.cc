// ctrimg: the command line for people. What it does is RunCli's
// (cli/run_cli.h); the process adds its streams and its signals.
#include <chrono>
#include <string>
#include <vector>

#include "base/heap.h"
#include "cli/interrupt.h"
#include "cli/run_cli.h"

int main(int argc, char** argv) {
  ctrimg::KeepFreedHeap(ctrimg::kProgramKeptHeap);
  // First, before any thread: the signals go to the interrupt thread.
  ctrimg::cli::Interrupts interrupts(std::chrono::milliseconds(900));
  ctrimg::cli::CliIo io;
  io.interrupts = &interrupts;
  return ctrimg::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), io);
}
