// Text forms shared by many messages.
#pragma once

#include <string>
#include <string_view>

namespace ctrimg {

// The text in double quotes with backslash escapes for quotes, backslashes
// and control characters, as the "%q" of the project's messages prints it.
// Printable UTF-8 passes unchanged; bytes that are not valid UTF-8 print as
// \xNN.
std::string Quote(std::string_view s);

}  // namespace ctrimg
