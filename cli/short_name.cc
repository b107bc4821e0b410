/*
 * Completes an image name by prepending a registry prefix when the text before the first slash is
 * no host, copying the name unchanged, then appending a default tag if needed.
 */
#include "cli/short_name.h"

namespace ctrimg::cli {

std::string CompleteReference(std::string_view name) {
  std::string out;
  const size_t slash = name.find('/');
  const std::string_view first = name.substr(0, slash);
  const bool has_host = slash != std::string_view::npos &&
                        (first.find_first_of(".:") != std::string_view::npos ||
                         first == "localhost");
  if (!has_host) {
    out = "docker.io/";
    if (slash == std::string_view::npos) out += "library/";
  }
  out.append(name);
  // A tag is a ":" in the last path component; a digest follows an "@".
  const size_t last = name.rfind('/');
  // Searching after the last slash keeps a port's colon from counting as a tag:
  // "localhost:5000/app" leaves "app", so ":latest" is added.
  const std::string_view tail = last == std::string_view::npos ? name : name.substr(last + 1);
  if (tail.find(':') == std::string_view::npos && name.find('@') == std::string_view::npos) {
    out += ":latest";
  }
  return out;
}

}  // namespace ctrimg::cli
