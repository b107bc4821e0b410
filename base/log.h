// The process's leveled logger for the diagnostics of a pull: standard
// error, threshold info (debug lines are not written).
#pragma once

#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace ctrimg {

// The shared logger; made on first use, safe from any thread.
spdlog::logger& Log();

// Renders a field value of a diagnostic line: bare when it is a plain
// word, else quoted.
std::string LogValue(std::string_view v);

}  // namespace ctrimg
