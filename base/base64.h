// Base64 as the daemon's Go clients write and read it, with their decoder's
// error texts.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace ctrimg {

inline constexpr char kBase64Std[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kBase64URL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Padded with "=" to a multiple of four characters.
std::string Base64Encode(std::string_view in, const char* alphabet = kBase64Std);

// Padded input only; fails with "illegal base64 data at input byte %d".
Result<std::string> Base64Decode(std::string_view in, const char* alphabet = kBase64Std);

}  // namespace ctrimg
