// Text forms shared by many messages.
#pragma once

#include <string>
#include <string_view>

namespace ctrimg {

// The text in double quotes with backslash escapes for quotes, backslashes
// and control characters, as the "%q" of the project's messages prints it:
// C0 controls and DEL as \a, \n, ... or \xNN, C1 controls (U+0080 to
// U+009F) as \u0080 to \u009f. Other UTF-8 passes unchanged; bytes that
// are not valid UTF-8 print as \xNN.
std::string Quote(std::string_view s);

}  // namespace ctrimg
