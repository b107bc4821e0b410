// Bodies a hostile registry or token server can send: the registry error
// document, the token answer and the schema 1 signature envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/auth.h"
#include "registry/errors.h"
#include "registry/resolver.h"

using namespace ctrimg;
using namespace ctrimg::transfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto text = DecodeErrorDocument(body); text && text->empty()) __builtin_trap();
  if (auto token = DecodeTokenResponse(body); token.ok() && token->empty()) __builtin_trap();
  if (auto payload = Schema1Payload(body); payload.ok() && payload->size() > body.size() * 2 + 16) {
    // The payload is a prefix of the body and a tail decoded from inside it.
    __builtin_trap();
  }
  return 0;
}
