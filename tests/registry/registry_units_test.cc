// Table tests of the pure pieces of registry access: references, digests,
// endpoints, paths, challenges, scope keys, token answers, error documents,
// schema 1 payloads, proxy selection and the back-off's waits.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "base/version.h"
#include "oci/digest.h"
#include "registry/auth.h"
#include "http/backoff.h"
#include "registry/endpoint.h"
#include "http/client.h"
#include "http/proxy.h"
#include "oci/reference.h"
#include "registry/ranged_fetch.h"
#include "registry/errors.h"
#include "registry/resolver.h"
#include "base/url.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::testing::AllOf;
using ::testing::Gt;
using ::testing::SizeIs;
using ::testing::StartsWith;
const auto& B64 = ::ctrimg::testing::Base64Url;

const std::string kHex64(64, 'a');

TEST(ReferenceTest, Parse) {
  struct Case {
    std::string ref;
    std::string error = {};  // "" = parses
    std::string domain = {}, repository = {}, object = {}, tag = {}, digest = {};
  };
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
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->domain, c.domain);
    EXPECT_EQ(r->repository, c.repository);
    EXPECT_EQ(r->object, c.object);
    EXPECT_EQ(r->Tag(), c.tag);
    EXPECT_EQ(r->Digest(), c.digest);
  }
}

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
    EXPECT_EQ(CompleteReference(c.in), c.want);
  }
}

TEST(ReferenceTest, ValidateDigest) {
  const std::string format = "invalid checksum digest format";
  const std::string length = "invalid checksum digest length";
  const std::string unsupported = "unsupported digest algorithm";
  struct Case {
    std::string digest;
    std::string error;
  };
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
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, FailsWith(c.error));
    }
  }
}

TEST(EndpointTest, SchemeAndHost) {
  struct Case {
    std::string domain;
    std::string error = {};
    std::string scheme = {}, host = {};
  };
  const Case cases[] = {
      {"docker.io", "", "https", "registry-1.docker.io"},
      {"registry-1.docker.io", "", "https", "registry-1.docker.io"},
      {"docker.io:443", "", "https", "docker.io:443"},
      {"example.com:5000", "", "https", "example.com:5000"},
      {"10.0.0.1", "", "https", "10.0.0.1"},
      {"localhost", "", "http", "localhost"},
      {"localhost:5000", "", "http", "localhost:5000"},
      {"127.0.0.1", "", "http", "127.0.0.1"},
      {"127.8.9.10:80", "", "http", "127.8.9.10:80"},
      {"::1", "", "http", "::1"},
      {"[::1]", "", "http", "[::1]"},
      {"[::1]:5000", "", "http", "[::1]:5000"},
      {"[::2]:5000", "", "https", "[::2]:5000"},
      {"LOCALHOST", "", "https", "LOCALHOST"},
      {"localhost:", "invalid host name format"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[a]:b:c", "address [a]:b:c: too many colons in address"},
      {"a[b:5", "address a[b:5: unexpected '[' in address"},
      {"[::1]x:5", "", "https", "[::1]x:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    auto ep = EndpointFor(c.domain);
    if (!c.error.empty()) {
      EXPECT_THAT(ep, FailsWith(c.error));
      continue;
    }
    ASSERT_THAT(ep, IsOk());
    EXPECT_EQ(ep->scheme, c.scheme);
    EXPECT_EQ(ep->host, c.host);
  }
}

TEST(EndpointTest, PathsAndUserAgent) {
  EXPECT_EQ(ManifestPath("library/alpine", "3.20.3"), "/v2/library/alpine/manifests/3.20.3");
  EXPECT_EQ(BlobPath("a/b", "sha256:" + kHex64), "/v2/a/b/blobs/sha256:" + kHex64);
  EXPECT_EQ(ManifestPath("", "t"), "/v2/manifests/t");
  // The object is one path segment: it cannot move the request elsewhere.
  EXPECT_EQ(ManifestPath("a", "../../_catalog"), "/v2/a/manifests/..%2F..%2F_catalog");
  EXPECT_EQ(ManifestPath("a", ".."), "/v2/a/manifests/%2E%2E");
  EXPECT_EQ(ManifestPath("a b", "t?x"), "/v2/a%20b/manifests/t%3Fx");
  EXPECT_EQ(Endpoint({"https", "r.io"}).Url("/v2/"), "https://r.io/v2/");
  EXPECT_EQ(UserAgent(), std::string("containerd/") + ctrimg::kVersion + "+unknown");
}

TEST(UrlTest, CanonicalFormAndQuery) {
  auto u = ParseUrl("HTTPS://auth.example.com/token?a=1&b=x%20y#frag");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->String(), "https://auth.example.com/token?a=1&b=x%20y#frag");
  EXPECT_EQ(u->Hostname(), "auth.example.com");
  EXPECT_EQ(ParseUrl("http://[::1]:8080/a%2Fb")->String(), "http://[::1]:8080/a%2Fb");
  EXPECT_EQ(ParseUrl("http://[::1]:8080/")->Port(), "8080");
  // Userinfo is written back decoded and re-escaped.
  EXPECT_EQ(ParseUrl("https://u%41:p%3a!@h/t")->String(), "https://uA:p%3A%21@h/t");
  EXPECT_EQ(ParseUrl("https://u@h/t")->String(), "https://u@h/t");
  auto q = ParseQuery("b=2&a=x+y&bad=%zz&a=%2F");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(EncodeQuery(q), "a=x+y&a=%2F&b=2");
  EXPECT_EQ(EncodeQuery({{"scope", "repository:a/b:pull"}, {"service", "r io"}}),
            "scope=repository%3Aa%2Fb%3Apull&service=r+io");
  EXPECT_EQ(CleanPath("/a//b/./c/../../.."), "/");
  EXPECT_EQ(CleanPath("a/../../b/"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(RedirectTest, AuthorizationGoesToTheSameDomainOnly) {
  struct Case {
    std::string host, parent;
    bool carried;
  };
  const Case cases[] = {
      {"r.io", "r.io", true},
      {"R.IO", "r.io", true},
      {"cdn.r.io", "r.io", true},
      {"evilr.io", "r.io", false},
      {"r.io", "cdn.r.io", false},
      {"::1%.r.io", "r.io", false},
      {"fe80::1%25x.r.io", "r.io", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " from " + c.parent);
    EXPECT_EQ(IsDomainOrSubdomain(c.host, c.parent), c.carried);
  }
}

TEST(RedirectTest, WhatTheNextRequestCarries) {
  // The token goes on only to the host libcurl connects to when that is the
  // same host or a subdomain; "Referer" names the previous URL without its
  // userinfo or fragment, and never goes from https to http.
  struct Case {
    std::string from, location;
    std::string to;  // the resolved URL
    bool token;
    std::string referer;  // "" = none
  };
  const Case cases[] = {
      {"https://r.io/v2/a", "/v2/b", "https://r.io/v2/b", true, "https://r.io/v2/a"},
      {"https://r.io/v2/a", "https://cdn.r.io/b", "https://cdn.r.io/b", true, "https://r.io/v2/a"},
      {"https://r.io/v2/a", "https://storage.example/b?sig=1", "https://storage.example/b?sig=1", false,
       "https://r.io/v2/a"},
      {"https://r.io/v2/a", "https://r.io@evil.example/b", "https://r.io@evil.example/b", false, "https://r.io/v2/a"},
      {"https://u:p@r.io/v2/a#f", "//r.io/b", "https://r.io/b", true, "https://r.io/v2/a"},
      {"https://r.io/v2/a", "http://r.io/b", "http://r.io/b", true, ""},
      // Two spellings of one address, as libcurl writes them.
      {"http://[::0]:5000/v2/", "/b", "http://[::]:5000/b", true, "http://[::0]:5000/v2/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    auto to = ResolveLocation(c.from, c.location);
    ASSERT_TRUE(to.ok()) << to.error().text();
    EXPECT_EQ(*to, c.to);
    Headers from;
    from.Set("Authorization", "Bearer t");
    Headers first;
    first.Set("Accept", "*/*");
    const Headers next = RedirectHeaders(first, from, c.from, *to);
    EXPECT_EQ(next.Has("Authorization"), c.token);
    EXPECT_EQ(next.Get("Referer").value_or(""), c.referer);
    EXPECT_EQ(next.Get("Accept").value_or(""), "*/*");
  }
  EXPECT_THAT(ResolveLocation("https://r.io/", "http://[::1"), FailsWith("failed to parse Location header \"http://[::1\""));
}

TEST(ChallengeTest, Parse) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string header;
    bool parses;
    std::string scheme;
    Params params;
  };
  const Case cases[] = {
      {R"(Bearer realm="https://auth.docker.io/token",service="registry.docker.io",scope="repository:library/alpine:pull")",
       true, "bearer",
       Params{{"realm", "https://auth.docker.io/token"},
              {"service", "registry.docker.io"},
              {"scope", "repository:library/alpine:pull"}}},
      {"BEARER Realm=x", true, "bearer", Params{{"realm", "x"}}},
      {R"(Bearer realm="a\"b\\c")", true, "bearer", Params{{"realm", R"(a"b\c)"}}},
      {R"(Bearer realm="x", service=y ,scope="a b")", true, "bearer",
       Params{{"realm", "x"}, {"service", "y"}, {"scope", "a b"}}},
      {"Bearer realm=x service=y", true, "bearer", Params{{"realm", "x"}}},
      {"Bearer realm=x,,service=y", true, "bearer", Params{{"realm", "x"}}},
      {R"(Bearer realm="unterminated)", true, "bearer", Params{}},
      {R"(Bearer realm="",service=y)", true, "bearer", Params{{"realm", ""}, {"service", "y"}}},
      {"Bearer realm=x;y", true, "bearer", Params{{"realm", "x"}}},
      {"Bearer realm = x", true, "bearer", Params{}},
      {"Bearer realm=a,realm=b", true, "bearer", Params{{"realm", "b"}}},
      {R"(Bearer error="insufficient_scope",realm="r")", true, "bearer",
       Params{{"error", "insufficient_scope"}, {"realm", "r"}}},
      {"Basic", true, "basic", Params{}},
      {", Bearer realm=x", false, "", Params{}},
      {"", false, "", Params{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto ch = ParseChallenge(c.header);
    ASSERT_EQ(ch.has_value(), c.parses);
    if (!ch) continue;
    EXPECT_EQ(ch->scheme, c.scheme);
    EXPECT_EQ(ch->params, c.params);
  }
}

TEST(ChallengeTest, RetainedAndOrdered) {
  auto cs = ParseAuthenticateHeaders(
      {"Basic realm=a", "Digest realm=b", "Negotiate x=y", "Bearer realm=c", "bearer realm=d", "=bad"});
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].scheme, "bearer");
  EXPECT_EQ(cs[0].params.at("realm"), "c");
  EXPECT_EQ(cs[1].params.at("realm"), "d");
  EXPECT_EQ(cs[2].scheme, "digest");
  EXPECT_EQ(cs[3].scheme, "basic");
}

TEST(ScopeKeyTest, SortedDeduplicatedJoined) {
  EXPECT_EQ(ScopeKey({"repository:b:pull", "repository:a:pull", "repository:b:pull"}),
            "repository:a:pull repository:b:pull");
  // Actions in another order are another scope.
  EXPECT_EQ(ScopeKey({"repository:a:push,pull", "repository:a:pull,push"}),
            "repository:a:pull,push repository:a:push,pull");
  EXPECT_EQ(ScopeKey({}), "");
  EXPECT_EQ(ScopeKey({"b", "", "a"}), " a b");
}

TEST(TokenResponseTest, Decode) {
  struct Case {
    std::string body;
    std::string token;  // "" = fails
    std::string error;  // whole text, or a prefix ending in ": "
  };
  const std::string decode = "unable to decode token response: ";
  const Case cases[] = {
      {R"({"token":"a"})", "a", ""},
      {R"({"token":"a","access_token":"b"})", "b", ""},
      {R"({"token":"a","access_token":""})", "a", ""},
      {R"({"token":"a","expires_in":300,"issued_at":"2024-01-01T00:00:00Z","refresh_token":"r"})", "a", ""},
      {R"({"token":"a"} trailing)", "a", ""},
      {R"({})", "", "authorization server did not include a token in the response"},
      {"null", "", "authorization server did not include a token in the response"},
      {R"({"token":""})", "", "authorization server did not include a token in the response"},
      {"not json", "", decode},
      {"", "", decode},
      {R"(["a"])", "", decode + "token response is a JSON array, not an object"},
      {R"({"token":5})", "", decode + "field \"token\" is a number, not a string"},
      {R"({"token":"a","expires_in":"soon"})", "", decode + "field \"expires_in\" is a string, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeTokenResponse(c.body);
    if (!c.token.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, c.token);
    } else if (c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_THAT(r, FailsWith(AllOf(StartsWith(c.error), SizeIs(Gt(c.error.size())))));
    } else {
      EXPECT_THAT(r, FailsWith(c.error));
    }
  }
}

TEST(ErrorDocumentTest, Decode) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})", "unauthorized"},
      {R"({"errors":[{"code":"DENIED","message":"requested access to the resource is denied"}]})", "denied"},
      {R"({"errors":[{"code":"UNSUPPORTED","message":"The operation is unsupported."}]})", "unsupported"},
      {R"({"errors":[{"code":"UNAVAILABLE","message":"down for maintenance"}]})", "unavailable: down for maintenance"},
      {R"({"errors":[{"code":"TOOMANYREQUESTS","message":"slow down"}]})", "toomanyrequests: slow down"},
      {R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{"Tag":"x"}}]})",
       "unknown: manifest unknown"},
      {R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required","detail":[{"Type":"repository"}]}]})",
       "unauthorized: authentication required"},
      {R"({"errors":[{"code":"DENIED","detail":null}]})", "denied"},
      {R"({"errors":[{"code":"UNKNOWN"}]})", "unknown"},
      {R"({"errors":[{}]})", "unknown"},
      {R"({"Errors":[{"Code":"DENIED","MESSAGE":""}]})", "denied"},
      {R"({"errors":[{"code":"UNAUTHORIZED"},{"code":"DENIED","message":"no"}]})", "errors:\nunauthorized\ndenied: no\n"},
      {R"({"errors":[{"code":"DENIED"}]} trailing)", "denied"},
      {R"({"errors":[]})", std::nullopt},
      {R"({"errors":null})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"errors":"x"})", std::nullopt},
      {R"({"errors":[{"code":5}]})", std::nullopt},
      {R"({"errors":[{"code":"DENIED","message":{}}]})", std::nullopt},
      {R"({"errors":[1]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DecodeErrorDocument(c.body), c.text);
  }
}

TEST(UnexpectedStatusTest, TextAndPayload) {
  Error e = UnexpectedStatusError({429, "429 Too Many Requests", "HEAD", "https://r.io/v2/a/manifests/t",
                                   std::string(70000, 'x')});
  EXPECT_EQ(e.text(), "unexpected status from HEAD request to https://r.io/v2/a/manifests/t: 429 Too Many Requests");
  Error wrapped = Wrapf(e, "failed to resolve reference {}", "\"r.io/a:t\"");
  const UnexpectedStatus* s = wrapped.As<UnexpectedStatus>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 429);
  EXPECT_EQ(s->method, "HEAD");
  EXPECT_EQ(s->url, "https://r.io/v2/a/manifests/t");
  EXPECT_EQ(s->status, "429 Too Many Requests");
  EXPECT_EQ(s->body.size(), kUnexpectedStatusBodyLimit);
}

TEST(Schema1Test, SignedPayload) {
  const auto doc = ::ctrimg::testing::MakeSchema1("a");
  auto payload = Schema1Payload(doc.body);
  ASSERT_THAT(payload, IsOk());
  EXPECT_EQ(*payload, doc.payload);
  EXPECT_EQ(Sha256Digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto body_with = [](const std::string& protected_value) {
    return R"({"name":"a","signatures":[{"protected":")" + protected_value + "\"}]}";
  };

  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"signatures":[]})", "no signatures"},
      {R"({"name":"a"})", "no signatures"},
      {R"({"signatures":[{"protected":"a"}]})", "could not decode a: illegal base64url string"},
      {R"({"signatures":[{"protected":"a*"}]})", "could not decode a*: illegal base64 data at input byte 1"},
      {body_with(B64(R"({"formatLength":100000,"formatTail":""})")), "invalid protected length block"},
      {body_with(B64(R"({"formatLength":-1,"formatTail":""})")), "invalid protected length block"},
      {body_with(B64(R"({"formatLength":1,"formatTail":"*"})")), "invalid tail base 64 value: illegal base64url string"},
      {body_with(B64(R"({"formatLength":1,"formatTail":"**"})")),
       "invalid tail base 64 value: illegal base64 data at input byte 0"},
      // A member of the wrong type is no default: nothing is digested.
      {body_with(B64(R"({"formatLength":"10","formatTail":""})")),
       "protected header field \"formatLength\" is a JSON string"},
      {body_with(B64(R"({"formatLength":1.5,"formatTail":""})")),
       "protected header field \"formatLength\" is a JSON number"},
      {body_with(B64(R"({"formatLength":1,"formatTail":7})")), "protected header field \"formatTail\" is a JSON number"},
      {body_with(B64("[1]")), "protected header is a JSON array, not an object"},
      {body_with(B64(R"({"formatLength":18446744073709551615})")), "invalid protected length block"},
      {R"({"signatures":{}})", "schema 1 manifest field \"signatures\" is a JSON object"},
      {R"({"signatures":[{"protected":1}]})", "signature field \"protected\" is a JSON number"},
      {R"([])", "schema 1 manifest is a JSON array, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_THAT(Schema1Payload(c.body), FailsWith(c.error));
  }
}

TEST(BackoffTest, RetryAfterValues) {
  using std::chrono::milliseconds;
  // Sat, 02 Jan 2027 00:00:00 GMT
  const auto now = std::chrono::system_clock::from_time_t(1798848000);
  struct Case {
    std::string value;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"2", milliseconds(2000)},
      {" 7\t", milliseconds(7000)},
      {"0", milliseconds(0)},
      {"99999999999999999999", milliseconds(std::chrono::hours(24))},
      {"Sat, 02 Jan 2027 00:01:30 GMT", milliseconds(90000)},   // IMF-fixdate
      {"Saturday, 02-Jan-27 00:00:05 GMT", milliseconds(5000)}, // RFC 850
      {"Sat Jan  2 00:00:03 2027", milliseconds(3000)},         // asctime
      {"Fri, 01 Jan 2027 23:00:00 GMT", milliseconds(0)},       // past: no wait
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"2 s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

TEST(BackoffTest, WaitsWithinCapsAndBudget) {
  using std::chrono::milliseconds;
  BackoffPolicy policy;
  policy.enabled = true;
  policy.first = milliseconds(40);
  policy.max_wait = milliseconds(300);
  policy.max_total = std::chrono::seconds(60);
  std::vector<BackoffWait> seen;
  policy.on_wait = [&](const BackoffWait& w) { seen.push_back(w); };
  HostGate gate;
  RequestBackoff b(policy, gate, "r.test");
  // Without the header: half to all of 40, 80, 160, 300 (capped), 300 ms.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.AfterAnswer(503, "503 Service Unavailable", std::nullopt));
  ASSERT_EQ(seen.size(), 5u);
  const int64_t steps[] = {40, 80, 160, 300, 300};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(seen[i].wait.count(), steps[i] / 2);
    EXPECT_LE(seen[i].wait.count(), steps[i]);
    EXPECT_FALSE(seen[i].retry_after);
    EXPECT_EQ(seen[i].host, "r.test");
  }
  // A header over the cap waits the cap; an unreadable one counts as none.
  ASSERT_TRUE(b.AfterAnswer(429, "429 Too Many Requests", "3600"));
  EXPECT_EQ(seen.back().wait, milliseconds(300));
  EXPECT_TRUE(seen.back().retry_after);
  EXPECT_GT(gate.Remaining(), milliseconds(200));
  // Other answers, and a disabled policy, ask for no wait.
  EXPECT_FALSE(b.AfterAnswer(500, "500 Internal Server Error", "1"));
  BackoffPolicy off;
  RequestBackoff quiet(off, gate, "r.test");
  EXPECT_FALSE(quiet.AfterAnswer(429, "429 Too Many Requests", "1"));

  // The budget counts the waits at the gate: a wait that would pass it is
  // not taken.
  policy.max_total = milliseconds(250);
  HostGate fresh;
  RequestBackoff budget(policy, fresh, "r.test");
  ASSERT_TRUE(budget.AfterAnswer(429, "429 Too Many Requests", "0"));
  budget.BeforeAttempt({});
  ASSERT_TRUE(budget.AfterAnswer(429, "429 Too Many Requests", "Sat, 01 Jan 2000 00:00:00 GMT"));
  EXPECT_FALSE(budget.AfterAnswer(429, "429 Too Many Requests", "1"));  // 300 ms > 250 ms
  // And however short the waits, the answers are bounded.
  HostGate zero;
  RequestBackoff many(policy, zero, "r.test");
  int taken = 0;
  while (many.AfterAnswer(429, "429 Too Many Requests", "0")) ++taken;
  EXPECT_EQ(taken, kMaxBackoffAnswers);
}

TEST(BackoffTest, GateHoldsWaitersAndLetsAStopThrough) {
  using namespace std::chrono_literals;
  HostGate gate;
  EXPECT_LT(gate.Wait({}), 5ms);  // open
  gate.CloseFor(200ms);
  gate.CloseFor(10ms);  // shortens nothing
  const auto waited = gate.Wait({});
  EXPECT_GE(waited, 190ms);
  gate.CloseFor(60s);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  (void)gate.Wait(stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_GT(gate.Remaining(), 50s);  // a stop leaves the gate closed for the others
}

TEST(ProxySelectionTest, NoProxyRules) {
  struct Case {
    std::string no_proxy;
    std::string scheme, host;
    std::string proxy;  // "" = direct
  };
  const std::string https = "http://proxy.test:3128";
  const std::string http = "http://plain-proxy.test:3128";
  const Case cases[] = {
      {"", "https", "registry-1.docker.io", https},
      {"", "http", "example.com", http},
      {"", "https", "localhost", ""},
      {"", "https", "localhost:5000", ""},
      {"", "http", "127.0.0.1:5000", ""},
      {"", "http", "127.5.5.5", ""},
      {"", "http", "[::1]:5000", ""},
      {"example.com", "https", "example.com", ""},
      {"example.com", "https", "sub.example.com", ""},
      {"example.com", "https", "notexample.com", https},
      {".example.com", "https", "example.com", https},
      {".example.com", "https", "a.example.com", ""},
      {"*.example.com", "https", "a.example.com", ""},
      {"example.com:443", "https", "example.com", ""},
      {"example.com:443", "http", "example.com", http},
      {"example.com:5000", "https", "example.com:5000", ""},
      {"10.0.0.0/8", "https", "10.1.2.3", ""},
      {"10.0.0.0/8", "https", "11.0.0.1", https},
      {"192.168.1.1", "https", "192.168.1.1:443", ""},
      {"*", "https", "anything.test", ""},
      {"  Other.test , EXAMPLE.com ", "https", "example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " " + c.scheme + "://" + c.host);
    EXPECT_EQ(ProxyConfig(https, http, c.no_proxy).ProxyFor(c.scheme, c.host), c.proxy);
  }
}

// The room for pieces fetched ahead goes to the earliest stream that waits
// for it: a later one takes none meanwhile, even when some is free.
TEST(PieceBudgetTest, AnEarlierStreamWaitingGoesFirst) {
  PieceBudget budget(4);
  const uint64_t low = budget.Join(), mid = budget.Join(), high = budget.Join();
  EXPECT_TRUE(budget.TryTake(mid, 3));
  EXPECT_FALSE(budget.TryTake(low, 2));  // 1 left: low waits
  EXPECT_FALSE(budget.TryTake(high, 1));  // free, but low waits
  budget.Give(3);
  EXPECT_FALSE(budget.TryTake(high, 1));
  EXPECT_TRUE(budget.TryTake(low, 2));  // no longer waiting
  EXPECT_TRUE(budget.TryTake(high, 1));
  EXPECT_FALSE(budget.TryTake(mid, 2));  // 1 left
  budget.Leave(mid);  // mid ended: high may go again
  EXPECT_TRUE(budget.TryTake(high, 1));
  EXPECT_FALSE(budget.TryTake(high, 1));  // none left
}

TEST(ConnectionSpreadTest, DownloadsTakeTheGroupsInTurn) {
  ConnectionSpread spread(3);
  std::vector<unsigned> got;
  for (int i = 0; i < 7; ++i) got.push_back(spread.Next());
  EXPECT_EQ(got, (std::vector<unsigned>{0, 1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(ConnectionSpread(0).groups(), 1u);
}

}  // namespace
}  // namespace ctrimg::transfer
