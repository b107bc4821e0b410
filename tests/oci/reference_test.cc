// References: parsing, short-name completion and digests.
#include <gtest/gtest.h>

#include <string>

#include "oci/digest.h"
#include "oci/reference.h"
#include "tests/support/matchers.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;

// Runs tables of reference and digest texts through parsing, short-name completion and digest
// validation. The three are independent steps: parsing takes the first component as the host
// without completing anything, completion returns a text without validating it, and validation
// looks at a digest alone. A row holds either the expected parts or the expected error.
const std::string kHex64(64, 'a');

// Shows how a reference splits into domain, repository and object, and which error a malformed one
// gives.
TEST(ReferenceTest, Parse) {
  struct Case {
    std::string ref;
    std::string error = {};  // "" = parses
    std::string domain = {}, repository = {}, object = {}, tag = {}, digest = {};
  };
  // The object is what follows the first ":" after the path, so "a:b:c" gives "b:c"; with a digest
  // and no tag it keeps its leading "@". With both, "v1@sha256:..." yields the tag "v1" and the
  // digest. The path is decoded and cleaned: "/a/./b/../c" becomes "a/c". A bare "alpine:3.20" has
  // no path, so "3.20" is read as a port and refused.
  const Case cases[] = {
      {"docker.io/library/alpine:3.20.3", "", "docker.io", "library/alpine", "3.20.3", "3.20.3", ""},
      {"library/alpine:3.20.3", "", "library", "alpine", "3.20.3", "3.20.3", ""},
      {"docker.io/library/alpine", "", "docker.io", "library/alpine", "", "", ""},
      {"localhost:5000/a/b@sha256:" + kHex64, "", "localhost:5000", "a/b", "@sha256:" + kHex64, "",
       "sha256:" + kHex64},
      {"r.io/a:v1@sha256:" + kHex64, "", "r.io", "a", "v1@sha256:" + kHex64, "v1", "sha256:" + kHex64},
      {"r.io//a/./b/../c:t", "", "r.io", "a/c", "t", "t", ""},
      // ".." stays below the domain: the host is the one written.
      {"r.io/../../evil.example/x:t", "", "r.io", "evil.example/x", "t", "t", ""},
      {"[::1]:5000/a:t", "", "[::1]:5000", "a", "t", "t", ""},
      {"r.io/a%2Fb:t", "", "r.io", "a/b", "t", "t", ""},
      {"r.io/a:b:c", "", "r.io", "a", "b:c", "b:c", ""},
      {"alpine:3.20", "parse \"dummy://alpine:3.20\": invalid port \":3.20\" after host"},
      {"https://docker.io/library/alpine:1", "invalid reference"},
      {"/library/alpine:1", "hostname required"},
      {"", "hostname required"},
      {"r io/a:t", "parse \"dummy://r io/a:t\": invalid character \" \" in host name"},
      {"r.io/a%zz:t", "parse \"dummy://r.io/a%zz:t\": invalid URL escape \"%zz\""},
      {"r.io/a%2", "parse \"dummy://r.io/a%2\": invalid URL escape \"%2\""},
      {"r.io/a\n:t", "parse \"dummy://r.io/a\\n:t\": net/url: invalid control character in URL"},
      {"[::1/a:t", "parse \"dummy://[::1/a:t\": missing ']' in host"},
      {"u{s@r.io/a:t", "parse \"dummy://u{s@r.io/a:t\": net/url: invalid userinfo"},
      // Name and password are decoded apart, each up to the first ":".
      {"a%zz@r.io/a:t", "parse \"dummy://a%zz@r.io/a:t\": invalid URL escape \"%zz\""},
      {"u%2:x@r.io/a:t", "parse \"dummy://u%2:x@r.io/a:t\": invalid URL escape \"%2\""},
      {"u%41:p%3A@r.io/a:t", "", "r.io", "a", "t", "t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = ParseReference(c.ref);
    if (!c.error.empty()) {
      EXPECT_THAT(r, FailsWith(c.error));
      // A refused reference has no parts to compare.
      continue;
    }
    // Fatal, because the lines below dereference the result.
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->domain, c.domain);
    EXPECT_EQ(r->repository, c.repository);
    EXPECT_EQ(r->object, c.object);
    EXPECT_EQ(r->Tag(), c.tag);
    EXPECT_EQ(r->Digest(), c.digest);
  }
}

// A first component with a dot or a port, or "localhost", is taken as a registry host. Other names
// go to docker.io, and a name of one component also gets "library/". ":latest" is added only when
// there is neither tag nor digest.
TEST(ReferenceTest, CompleteShortNames) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"alpine", "docker.io/library/alpine:latest"},
      {"alpine:3.20", "docker.io/library/alpine:3.20"},
      {"alpine@sha256:abc", "docker.io/library/alpine@sha256:abc"},
      {"user/app", "docker.io/user/app:latest"},
      {"user/app:1", "docker.io/user/app:1"},
      {"docker.io/library/alpine:3.20.3", "docker.io/library/alpine:3.20.3"},
      {"registry.example/app:1", "registry.example/app:1"},
      {"registry.example:5000/team/app", "registry.example:5000/team/app:latest"},
      {"localhost/app:dev", "localhost/app:dev"},
      {"127.0.0.1:5000/app@sha256:abc", "127.0.0.1:5000/app@sha256:abc"},
      // A port is no tag: the tag is looked for in the last component only.
      {"registry.example:5000/app", "registry.example:5000/app:latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The digest "sha256:abc" is far too short, yet it passes through unchanged: completion does
    // not validate.
    EXPECT_EQ(CompleteReference(c.in), c.want);
  }
}

// Separates three refusals: text that is not a digest at all, a known algorithm with the wrong
// number of digits, and a well-formed digest of an unknown algorithm.
TEST(ReferenceTest, ValidateDigest) {
  const std::string format = "invalid checksum digest format";
  const std::string length = "invalid checksum digest length";
  const std::string unsupported = "unsupported digest algorithm";
  struct Case {
    std::string digest;
    std::string error;
  };
  // The known algorithms take 64, 96 and 128 lower-case hex digits. The form is judged before the
  // algorithm: "MD5:abc" fails on its upper case, while "md5:" with plain hex is well formed and
  // merely unsupported. 63 digits and a "g" have the right length, so the error is the format.
  const Case cases[] = {
      {"sha256:" + kHex64, ""},
      {"sha384:" + std::string(96, '0'), ""},
      {"sha512:" + std::string(128, 'f'), ""},
      {"sha256", format},
      {"sha256:", format},
      {":" + kHex64, format},
      {"sha256:abc", length},
      {"sha512:" + kHex64, length},
      {"sha256:" + std::string(64, 'A'), format},
      {"sha256:" + std::string(63, 'a') + "g", format},
      {"md5:d41d8cd98f00b204e9800998ecf8427e", unsupported},
      {"my.alg+x:abc=_-", unsupported},
      {"MD5:abc", format},
      {"md5:a/b", format},
      {"md5.:abc", format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    auto r = ValidateDigest(c.digest);
    // An empty error marks a digest that must be accepted.
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, FailsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace ctrimg::transfer
