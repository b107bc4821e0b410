// Helpers shared by the registry-access tests, and the result matchers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "tests/support/matchers.h"
#include "oci/source.h"

namespace ctrimg::testing {

// Everything a stream gives, read `chunk` bytes at a time.
inline Result<std::string> ReadStream(ctrimg::ReadSeeker& s, size_t chunk = 64 * 1024) {
  std::string out;
  std::vector<char> buf(chunk);
  while (true) {
    ASSIGN_OR_RETURN(size_t n, s.Read(std::span<char>(buf)));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// Everything a stream gives through ReadFull, `chunk` bytes at a time. A
// read that comes back short before the end fails, as ReadFull promises
// full buffers until then.
inline Result<std::string> ReadStreamFull(ctrimg::ReadSeeker& s, size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  while (true) {
    ASSIGN_OR_RETURN(size_t n, s.ReadFull(std::span<char>(buf)));
    out.append(buf.data(), n);
    if (n == chunk) continue;
    ASSIGN_OR_RETURN(size_t more, s.Read(std::span<char>(buf)));
    if (more != 0) return Error::New("a short read of " + std::to_string(n) + " bytes before the end");
    return out;
  }
}

// `n` pseudo-random bytes; different seeds give different bytes.
inline std::string Pattern(size_t n, int seed = 7) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Unpadded base64url, as JSON web signatures write it.
inline std::string Base64Url(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (unsigned char c : s) {
    buf = buf << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buf >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buf << (6 - bits)) & 63]);
  return out;
}

// A schema 1 manifest signed over its text without the signatures block,
// and that payload.
struct Schema1Doc {
  std::string body;
  std::string payload;
};
inline Schema1Doc MakeSchema1(std::string_view name) {
  const std::string head = "{\n   \"schemaVersion\": 1,\n   \"name\": \"" + std::string(name) + "\"";
  const std::string prot = Base64Url(R"({"formatLength":)" + std::to_string(head.size()) + R"(,"formatTail":")" +
                                     Base64Url("\n}") + R"("})");
  return {head + ",\n   \"signatures\": [{\"protected\": \"" + prot + "\"}]\n}", head + "\n}"};
}

}  // namespace ctrimg::testing
