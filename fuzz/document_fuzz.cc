// Manifests, indexes and configs: whatever decodes is written in one stable
// form. A manifest encoded by the client decodes and encodes to the same
// bytes (its digest depends on them); an index's entries and a config's
// members survive a trip through JSON. The nesting bound agrees with the
// depth the decoder really sees.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "oci/json_depth.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"

using namespace ctrimg;
using namespace ctrimg::transfer;
using json = nlohmann::json;

namespace {

int Depth(const json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const json& e : v) deepest = std::max(deepest, Depth(e));
  return deepest + 1;
}

// Decoding what `encode` wrote succeeds and encodes to the same bytes.
template <class Decode, class Encode>
void CheckStable(std::string_view text, Decode decode, Encode encode) {
  auto value = decode(text);
  if (!value.ok()) return;
  const std::string once = encode(*value);
  auto again = decode(once);
  if (!again.ok()) __builtin_trap();
  if (encode(*again) != once) __builtin_trap();
}

std::string EncodeConfig(const ImageConfig& c) {
  json doc = json::object();
  doc["os"] = c.os;
  doc["architecture"] = c.architecture;
  doc["rootfs"] = json{{"type", "layers"}, {"diff_ids", c.diff_ids}};
  return doc.dump();
}

void CheckDepthBound(std::string_view text) {
  const json v = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return;
  if (CheckJsonDepth(text).ok() != (Depth(v) <= kMaxJsonDepth)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckStable(text, DecodeManifest, EncodeManifest);
  CheckStable(text, DecodeIndex, EncodeIndex);
  CheckStable(text, DecodeImageConfig, EncodeConfig);
  CheckDepthBound(text);
  for (const char* mt : {kMediaTypeOCIManifest, kMediaTypeOCIIndex}) {
    Descriptor d;
    d.media_type = mt;
    (void)DecodeChildren(d, text);
  }
  return 0;
}
