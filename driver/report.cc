/*
 * Turns an image list and a time into text for the driver, leaving the writing to the caller.
 */
#include "driver/report.h"

#include <ctime>

#include <fmt/format.h>

namespace ctrimg::driver {

std::string FormatImages(const std::vector<Image>& images) {
  std::string out = "[";
  for (size_t i = 0; i < images.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{{{} {}}}", images[i].Name, images[i].Pinned ? "true" : "false");
  }
  out += ']';
  return out;
}

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  // With a four-digit year the text is 20 characters plus the terminator, so it fits buf.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace ctrimg::driver
