// Status lines of HTTP answers.
#pragma once

#include <string>
#include <string_view>

namespace ctrimg::transfer {

// The standard reason phrase of a status code ("Not Found" for 404); "" for
// a code without one.
std::string_view ReasonPhrase(int code);

// A status line as curl hands it over ("HTTP/1.1 404 Not Found",
// "HTTP/2 404"). HTTP/2 and HTTP/3 carry no reason phrase, so their status
// text is the code and the standard phrase.
struct StatusLine {
  int code = 0;        // 0 when the line has no three-digit code
  std::string status;  // "404 Not Found"
  bool http2 = false;  // HTTP/2 or HTTP/3
};
StatusLine ParseStatusLine(std::string_view line);

}  // namespace ctrimg::transfer
