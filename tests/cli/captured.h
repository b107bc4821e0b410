// Streams for the command line's tests: what a piece wrote to a FILE*, and
// a FILE* that reads given text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace ctrimg::cli {

// The text written to a memory stream.
struct Captured {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  std::string Text() {
    std::fflush(f);
    return std::string(buf, len);
  }
  ~Captured() {
    std::fclose(f);
    std::free(buf);
  }
};

// A stream that reads `text` and then ends.
class Input {
 public:
  explicit Input(std::string text)
      : text_(std::move(text)), f_(fmemopen(text_.data(), text_.size(), "r")) {}
  ~Input() {
    if (f_ != nullptr) std::fclose(f_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  std::FILE* f() const { return f_; }

 private:
  std::string text_;  // the stream's buffer
  std::FILE* f_;
};

}  // namespace ctrimg::cli
