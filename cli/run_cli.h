// The command line as a function: what `ctrimg ARGS...` does, on streams
// the caller gives, so that a test runs a command without starting the
// program.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace ctrimg::cli {

// Runs the command line with `args` (the words after the program's name)
// and gives its exit status: 0 on success; 1 on a failure, with
// "ctrimg: ERROR" on io.err; 2 for a usage error, with
// "ctrimg: WHAT\nRun 'ctrimg CMD --help' for usage.\n" on io.err; 130 once
// io.interrupts has seen an interruption. --help and --version write to
// io.out. Throws nothing. --debug lowers the threshold of the process's
// logger (which writes to the process's standard error, not io.err) for
// the run.
int RunCli(const std::vector<std::string>& args, const CliIo& io = {});

}  // namespace ctrimg::cli
