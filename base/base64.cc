/*
 * Turns bytes into base64 text three at a time, and text back into bytes four characters at a
 * time, over the 64-character table the caller passes. Both directions treat the last group apart,
 * because only there may = stand in for absent bytes.
 */
#include "base/base64.h"

#include <cstdint>

namespace ctrimg {

std::string Base64Encode(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint8_t(in[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in, const char* alphabet) {
  if (in.size() % 4 != 0) return Errorf("illegal base64 data at input byte {}", in.size());
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int v;
      // Padding counts only in the last two places of the last group. "Zg==" gives n = 0x660000
      // with pad 2, so just the byte 0x66, "f", comes out; "Zg=a" fails at byte 3.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        ++pad;
        v = 0;
      } else if (pad > 0) {
        return Errorf("illegal base64 data at input byte {}", i + j);
      } else {
        // The length of 64 keeps the table's terminating NUL out of the search, so a NUL in the
        // input is rejected.
        const char* p = std::char_traits<char>::find(alphabet, 64, c);
        if (p == nullptr) return Errorf("illegal base64 data at input byte {}", i + j);
        v = static_cast<int>(p - alphabet);
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace ctrimg
