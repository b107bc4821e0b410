// The driver's output forms.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "imagemanager/containerd.h"

namespace ctrimg::driver {

// "[{NAME true} {OTHER false}]"; "[]" for no images.
std::string FormatImages(const std::vector<Image>& images);

// "YYYY/MM/DD HH:MM:SS " in local time, the prefix of the driver's log line.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

}  // namespace ctrimg::driver
