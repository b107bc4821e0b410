// The process's leveled logger for the diagnostics of a pull: standard
// error, threshold info (debug lines are not written).
#pragma once

#include <spdlog/spdlog.h>

namespace ctrimg {

// The shared logger; made on first use, safe from any thread.
spdlog::logger& Log();

}  // namespace ctrimg
