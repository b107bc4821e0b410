/*
 * Provides one stderr logger for the process and renders field values for its lines, quoting those
 * that could be misread.
 */
#include "base/log.h"

#include <algorithm>

#include <spdlog/sinks/stdout_sinks.h>

#include "base/quote.h"

namespace ctrimg {

spdlog::logger& Log() {
  // spdlog throws when a logger name is registered twice, so the static must run this once.
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::stderr_logger_mt("ctrimg");
    l->set_level(spdlog::level::info);
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %l %v");
    return l;
  }();
  return *logger;
}

std::string LogValue(std::string_view v) {
  // An empty value is quoted so that it stays visible as ""; non-ASCII bytes also lead to quoting.
  const bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > ' ' && c < 0x7f && c != '"' && c != '=';
  });
  return plain ? std::string(v) : Quote(v);
}

}  // namespace ctrimg
