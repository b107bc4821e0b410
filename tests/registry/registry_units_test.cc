// Table tests of the pure pieces of registry access: endpoints, paths,
// challenges, scope keys, token answers, error documents, schema 1
// payloads, the piece budget and the connection spread.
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
// Shortens the encoder's name for the `body_with` rows in Schema1Test, which need a valid encoded
// header to get as far as the check they are about.
const auto& B64 = ::ctrimg::testing::Base64Url;

// Has the length of a SHA-256 digest in hex, so the blob path below is built from a digest of
// realistic shape.
const std::string kHex64(64, 'a');

TEST(EndpointTest, SchemeAndHost) {
  struct Case {
    // An empty `error` means the domain must be accepted, and only then are `scheme` and `host`
    // compared. The defaults let a failing row stop after its error text.
    std::string domain;
    std::string error = {};
    std::string scheme = {}, host = {};
  };
  // Only the bare `docker.io` is swapped for another host; with a port it stays as written. Plain
  // http goes to loopback names alone: `localhost`, addresses in 127.x.x.x and `::1`, each with or
  // without a port. `[::2]` is one off loopback and gets https. The name match is case-sensitive,
  // so `LOCALHOST` gets https too. The host keeps its port and brackets.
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
    // A failed result holds no endpoint, so the row has to end here, before `ep->` is used.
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
  // An empty name drops its segment together with the slash, so the path is not
  // `/v2//manifests/t`.
  EXPECT_EQ(ManifestPath("", "t"), "/v2/manifests/t");
  // The object is one path segment: it cannot move the request elsewhere.
  EXPECT_EQ(ManifestPath("a", "../../_catalog"), "/v2/a/manifests/..%2F..%2F_catalog");
  // Dots are legal in a path, so in the row above escaping the slashes is enough and the dots
  // stay. A segment that is nothing but `..` is a parent step by itself, so here the dots are
  // escaped as well.
  EXPECT_EQ(ManifestPath("a", ".."), "/v2/a/manifests/%2E%2E");
  // In a repository name slashes separate segments and survive, as in `library/alpine`, but a
  // space becomes `%20`. In the object `?` becomes `%3F`; left bare, it would end the path and
  // start a query.
  EXPECT_EQ(ManifestPath("a b", "t?x"), "/v2/a%20b/manifests/t%3Fx");
  EXPECT_EQ(Endpoint({"https", "r.io"}).Url("/v2/"), "https://r.io/v2/");
  EXPECT_EQ(UserAgent(), std::string("containerd/") + ctrimg::kVersion + "+unknown");
}

TEST(ChallengeTest, Parse) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string header;
    // False means the parser returns no challenge at all. That differs from a scheme without
    // parameters, such as `Basic`, which parses to an empty map.
    bool parses;
    std::string scheme;
    Params params;
  };
  // Scheme and parameter names come back in lower case, values unchanged apart from removed quotes
  // and backslash escapes. Parsing stops at the first malformed spot and keeps what it has:
  // `realm=x service=y` lacks the comma, so only `realm` remains, while an unterminated quote
  // loses its own parameter. A repeated name takes the last value, and an empty quoted value still
  // counts as present.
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
  // Six headers give four challenges: `Negotiate` is not a retained scheme and `=bad` has none.
  // The result is ordered by scheme, bearer before digest before basic, not by arrival, so `Basic`
  // moves from first to last.
  auto cs = ParseAuthenticateHeaders(
      {"Basic realm=a", "Digest realm=b", "Negotiate x=y", "Bearer realm=c", "bearer realm=d", "=bad"});
  // Has to be an ASSERT, because the lines below index up to `cs[3]`.
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].scheme, "bearer");
  EXPECT_EQ(cs[0].params.at("realm"), "c");
  // Two challenges of one scheme keep their header order, so realm `c` stays ahead of `d`.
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
  // An empty scope is kept and sorts first; joined with a space like the others, it leaves the key
  // with a leading blank.
  EXPECT_EQ(ScopeKey({"b", "", "a"}), " a b");
}

TEST(TokenResponseTest, Decode) {
  struct Case {
    std::string body;
    std::string token;  // "" = fails
    std::string error;  // whole text, or a prefix ending in ": "
  };
  const std::string decode = "unable to decode token response: ";
  // A non-empty `access_token` wins over `token`, and an empty one falls back to it. Text after
  // the first JSON value is ignored, and `null` acts like an empty object. A field of the wrong
  // type fails the whole answer even when it is not the token: a string in `expires_in` rejects an
  // otherwise good `a`.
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
      // After the prefix comes the JSON parser's own wording, which the test leaves open; it only
      // demands that some text follows.
      EXPECT_THAT(r, FailsWith(AllOf(StartsWith(c.error), SizeIs(Gt(c.error.size())))));
    } else {
      EXPECT_THAT(r, FailsWith(c.error));
    }
  }
}

TEST(ErrorDocumentTest, Decode) {
  struct Case {
    std::string body;
    // No value means the body is not a usable error document, which is different from a document
    // whose text is `unknown`.
    std::optional<std::string> text;
  };
  // The code is lowercased and the message follows it, unless the message adds nothing:
  // `authentication required` is dropped for UNAUTHORIZED, but kept once a `detail` other than
  // null is present. A missing code, or MANIFEST_UNKNOWN, reads as `unknown`. Keys match in any
  // case. One error stands alone, while several get an `errors:` line and then a line each. A
  // single member of the wrong type discards the whole document.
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
  // The body is made longer than the stored limit so that the size check at the end sees it cut.
  Error e = UnexpectedStatusError({429, "429 Too Many Requests", "HEAD", "https://r.io/v2/a/manifests/t",
                                   std::string(70000, 'x')});
  EXPECT_EQ(e.text(), "unexpected status from HEAD request to https://r.io/v2/a/manifests/t: 429 Too Many Requests");
  // Wrapping adds context to the text but must leave the typed payload reachable, so code and URL
  // can still be read from the outer error.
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
  // Pins the digest's form, the algorithm name and lower-case hex, with the well-known SHA-256
  // test vector for `abc`.
  EXPECT_EQ(Sha256Digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Builds a manifest with one signature and inserts the value unescaped, which works because
  // base64url text contains no quotes or backslashes.
  auto body_with = [](const std::string& protected_value) {
    return R"({"name":"a","signatures":[{"protected":")" + protected_value + "\"}]}";
  };

  struct Case {
    std::string body;
    std::string error;
  };
  // Checks run in order, so each row must pass the earlier ones to reach its own. A `formatLength`
  // of 1 fits inside the body, which lets the bad tail be reported; 100000 exceeds the body, -1 is
  // negative and 18446744073709551615 overflows a signed 64-bit integer, so all three end in the
  // length error. A single base64 character cannot encode a byte, hence the separate message for
  // `a` and `*`.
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

// A refused `TryTake` has a lasting effect: it marks the stream as waiting, and streams that
// joined later are then refused even when pieces are free. Streams that joined earlier are not
// held back by it.
TEST(PieceBudgetTest, AnEarlierStreamWaitingGoesFirst) {
  PieceBudget budget(4);
  // The order of the `Join` calls sets the priority, earliest first.
  const uint64_t low = budget.Join(), mid = budget.Join(), high = budget.Join();
  EXPECT_TRUE(budget.TryTake(mid, 3));
  EXPECT_FALSE(budget.TryTake(low, 2));  // 1 left: low waits
  EXPECT_FALSE(budget.TryTake(high, 1));  // free, but low waits
  // All 4 pieces are free again, so the next refusal of `high` can only come from `low` still
  // waiting.
  budget.Give(3);
  EXPECT_FALSE(budget.TryTake(high, 1));
  // Takes 2 of 4 and ends the wait of `low`; `high` then takes 1 of the remaining 2.
  EXPECT_TRUE(budget.TryTake(low, 2));  // no longer waiting
  EXPECT_TRUE(budget.TryTake(high, 1));
  EXPECT_FALSE(budget.TryTake(mid, 2));  // 1 left
  // Without this call the unmet request of `mid` would keep blocking `high`, although one piece is
  // free.
  budget.Leave(mid);  // mid ended: high may go again
  EXPECT_TRUE(budget.TryTake(high, 1));
  EXPECT_FALSE(budget.TryTake(high, 1));  // none left
}

TEST(ConnectionSpreadTest, DownloadsTakeTheGroupsInTurn) {
  ConnectionSpread spread(3);
  std::vector<unsigned> got;
  // Seven calls over three groups go round twice and start a third turn, which shows the wrap back
  // to 0.
  for (int i = 0; i < 7; ++i) got.push_back(spread.Next());
  EXPECT_EQ(got, (std::vector<unsigned>{0, 1, 2, 0, 1, 2, 0}));
  // A spread of zero groups is raised to one, so there is always a group to hand out.
  EXPECT_EQ(ConnectionSpread(0).groups(), 1u);
}
}  // namespace
}  // namespace ctrimg::transfer
