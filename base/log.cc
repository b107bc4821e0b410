#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace ctrimg {

spdlog::logger& Log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::stderr_logger_mt("ctrimg");
    l->set_level(spdlog::level::info);
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %l %v");
    return l;
  }();
  return *logger;
}

}  // namespace ctrimg
