// Outside JSON documents are refused when they nest too deeply, before the
// decoder builds them: a few megabytes of "[" would otherwise cost hundreds.
#include <string>

#include <gtest/gtest.h>

#include "oci/json_depth.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "registry/auth.h"
#include "registry/errors.h"

namespace ctrimg::transfer {
namespace {

// Checks the nesting limit twice: on the bare depth check with texts just at and past the bound,
// then through the decoders of manifests, indexes, image configs, tokens and registry errors. Deep
// input is built by wrapping a value in the given number of arrays, and an enclosing object adds a
// level of its own. The decoders are given both a document past the limit and, for some of them,
// one within it, so that a refusal can be put down to depth and not to the extra member.
std::string Nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The text spells out 128 while the cases below use kMaxJsonDepth, so a change of the limit has to
// be made in both.
const std::string kTooDeep = "json: document nested deeper than 128 levels";

TEST(JsonDepthTest, CountsArraysAndObjectsOfTheFirstValue) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The check counts openings and does not judge syntax: unclosed objects at the bound pass, and
  // so does "}}}}{". One object around kMaxJsonDepth arrays is one level too many, closed or not.
  const Case cases[] = {
      {"scalar", "1", true},
      {"at the bound", Nested(kMaxJsonDepth), true},
      {"past the bound", Nested(kMaxJsonDepth + 1), false},
      {"objects count too", std::string(kMaxJsonDepth, '{') + "}", true},
      {"objects past the bound", "{\"a\":" + Nested(kMaxJsonDepth), false},
      {"brackets in strings do not count", "[\"" + std::string(500, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(500, '{') + "\"]", true},
      {"wide is not deep", "[" + [] {
         // A thousand siblings "[[1]]" inside one array reach only 3 levels, so a count that did
         // not go down at each closing bracket would fail here.
         std::string s;
         for (int i = 0; i < 1000; ++i) s += (i ? ",[[1]]" : "[[1]]");
         return s;
       }() + "]",
       true},
      {"what follows the first value is not read", "[1] " + Nested(1000), true},
      {"a scalar first value nests nothing", "2 " + Nested(1000), true},
      {"unclosed and deep", std::string(4 << 20, '['), false},
      {"not JSON", "}}}}{", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckJsonDepth(c.text);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("ok") : r.error().text());
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), kTooDeep);
    }
  }
}

TEST(JsonDepthTest, EveryOutsideDocumentIsBounded) {
  // 201 levels: the object and 200 arrays.
  const std::string deep = "{\"annotations\":" + Nested(200) + "}";
  Descriptor manifest;
  manifest.media_type = kMediaTypeOCIManifest;
  // Not the digest of the document. It is here because the error quotes it.
  manifest.digest = "sha256:" + std::string(64, 'a');

  auto children = DecodeChildren(manifest, deep);
  ASSERT_FALSE(children.ok());
  EXPECT_EQ(children.error().text(), "children: invalid desc " + manifest.digest + ": " + kTooDeep);
  auto m = DecodeManifest(deep);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), kTooDeep);
  auto index = DecodeIndex(deep);
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().text(), kTooDeep);
  auto config = DecodeImageConfig(deep);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text(), kTooDeep);
  // The token itself is well formed, so only the depth of the unrelated member "x" can cause the
  // refusal.
  auto token = DecodeTokenResponse("{\"token\":\"t\",\"x\":" + Nested(200) + "}");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().text(), "unable to decode token response: " + kTooDeep);
  // This decoder gives no error text to compare, just the absence of a result.
  EXPECT_FALSE(DecodeErrorDocument("{\"errors\":[{\"code\":\"DENIED\",\"detail\":" + Nested(200) + "}]}"));

  // Within the bound the same documents decode as before.
  EXPECT_TRUE(DecodeManifest("{\"annotations\":{}," + std::string("\"x\":") + Nested(100) + "}").ok());
  // 101 levels, below the bound of 128; the error document further down reaches 103, through two
  // objects and the "errors" array.
  auto shallow = DecodeTokenResponse("{\"token\":\"t\",\"x\":" + Nested(100) + "}");
  ASSERT_TRUE(shallow.ok()) << shallow.error().text();
  EXPECT_EQ(*shallow, "t");
  EXPECT_TRUE(DecodeErrorDocument("{\"errors\":[{\"code\":\"DENIED\",\"detail\":" + Nested(100) + "}]}"));
}

}  // namespace
}  // namespace ctrimg::transfer
