// Table tests of the HTTP client's pure pieces: the redirect rule, the
// back-off on 429 and 503, and proxy selection.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "http/backoff.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/redirect.h"
#include "tests/support/matchers.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;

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

}  // namespace
}  // namespace ctrimg::transfer
