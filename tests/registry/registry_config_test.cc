// Registry configuration users already have, against the local test
// registry: logins from the credentials file, a credential helper and the
// pull options; Basic-only registries; mirrors with fallback and
// capabilities; per-host certificate authorities and client certificates;
// and that no secret reaches standard error or another host.
//
// The process trusts the system's authorities only (it never trusts the
// test CA globally): the TLS cases trust it through the hosts directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/base64.h"
#include "base/log.h"
#include "testenv/registry/fixture.h"
#include "testenv/temp_dir.h"
#include "tests/support/matchers.h"
#include "tests/support/test_support.h"
#include "registry/auth.h"
#include "registry/credentials.h"
#include "registry/hosts_config.h"
#include "registry/remote.h"
#include "registry/request.h"

namespace ctrimg::transfer {
namespace {

namespace fs = std::filesystem;
using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOkAndHolds;
using ::ctrimg::testing::Pattern;
using ::ctrimg::testing::ReadStream;
using testenv::LoggedRequest;
using testenv::TestCA;
using testenv::TestRegistry;

// Writes configuration files into temporary directories, loads them the way a pull does, and
// compares the outcome with what the registries logged. The pull tests share one path: Content
// puts a manifest and a blob into a registry and keeps their digests, NewRegistryRemote reads the
// configuration, and Pull turns the whole attempt into one string, empty on success, that a table
// can compare. DebugLogToFile captures standard error around such pulls so that the text can be
// searched for secrets. PATH, descriptor 2 and the log level belong to the whole process, so the
// tests that change them set them again afterwards.
constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr char kUser[] = "alice";
// Distinctive enough that a substring search does not hit it by chance. The tests that search
// captured output build their wrong passwords around it, so one search finds those too.
constexpr char kPassword[] = "s3cret-Pa55word";
constexpr char kRefreshToken[] = "refresh-7f1d2c9a";

}  // namespace

// A failed expectation shows whose credential it is, never its secret.
void PrintTo(const Credential& c, std::ostream* os) { *os << "credential of " << c.username; }
// gtest finds PrintTo through the namespace of the argument's type, so these overloads must stay
// outside the unnamed namespace. Otherwise gtest would fall back to its own way of printing the
// value.
void PrintTo(const RegistryHost& h, std::ostream* os) { *os << "host " << h.endpoint.host; }

namespace {

// A temporary directory of the test's own, with the files a test writes.
struct ConfigDir {
  std::string Write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    const std::string p = path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its mode is set and before anything runs or reads it. An existing file is replaced, which
    // lets table rows reuse one name.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Must stay above `path`, which is initialised from it.
  testenv::TempDir tmp{"ctrimg-cfg-"};
  const std::string path = tmp.str();
};

// Sends everything the log writes at debug level, standard error and all,
// to a file until Finish, which gives the file's text.
class DebugLogToFile {
 public:
  // Text already buffered is flushed first, so it goes to the old target. Swapping descriptor 2
  // itself, not just the logger's sink, also catches what libraries or child processes write
  // there.
  DebugLogToFile() : file_(dir_.path + "/stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    log_ = std::fopen(file_.c_str(), "w");
    ::dup2(fileno(log_), 2);
    Log().set_level(spdlog::level::debug);
  }
  // Puts standard error back when a failed ASSERT leaves the test before Finish is called.
  ~DebugLogToFile() { (void)Finish(); }
  std::string Finish() {
    // A second call skips the restoring and just reads the file again, so the destructor may
    // follow an explicit Finish.
    if (log_ != nullptr) {
      Log().flush();
      Log().set_level(spdlog::level::info);
      // Has to come before descriptor 2 is switched back, or text still buffered would end up on
      // the real standard error and be missing from the capture.
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      std::fclose(log_);
      log_ = nullptr;
    }
    std::stringstream text;
    text << std::ifstream(file_).rdbuf();
    return text.str();
  }

 private:
  ConfigDir dir_;
  std::string file_;
  int saved_ = -1;
  FILE* log_ = nullptr;
};

// Whether `haystack` holds `secret`; failure messages never print either.
bool Holds(const std::string& haystack, const std::string& secret) {
  return haystack.find(secret) != std::string::npos;
}

std::string Header(const LoggedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  // A missing header and an empty one both give "", so a comparison with "" accepts either.
  return it == r.headers.end() ? "" : it->second;
}

// Content every registry of these tests serves: a manifest under a tag and
// a blob.
struct Content {
  // Names no config and no layers: the blob is not reached through the manifest but opened by its
  // own descriptor.
  std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  std::string blob = Pattern(100000, 3);
  // Empty until PutInto has run, so Blob() and Pull need that call first.
  std::string manifest_digest, blob_digest;
  // The bytes are fixed, so putting them into several registries gives the same digests and one
  // Content can serve a server and its mirror. The log is cleared last, so tests count just the
  // requests that follow.
  void PutInto(TestRegistry& reg) {
    manifest_digest = reg.PutManifest("team/app", "1.0", std::string(kOciManifest), manifest);
    blob_digest = reg.PutBlob("team/app", blob);
    reg.ClearRequests();
  }
  Descriptor Blob() const { return Descriptor{std::string(kLayer), blob_digest, static_cast<int64_t>(blob.size())}; }
};

// Resolves host/team/app:1.0 and reads the blob: "" on success, else the
// first error's text.
std::string Pull(Remote& remote, const std::string& host, const Content& c) {
  auto r = remote.Resolve(host + "/team/app:1.0", {});
  if (!r.ok()) return r.error().text();
  if (r->descriptor.digest != c.manifest_digest) return "resolved to another digest";
  // Nothing is checked between opening and reading, so a blob request that fails is reported
  // through the result of the read.
  auto stream = remote.Open(c.Blob(), {});
  auto data = ReadStream(*stream);
  (void)stream->Close();
  if (!data.ok()) return data.error().text();
  return *data == c.blob ? "" : "blob differs";
}

// ------------------------------------------------------------------ units

TEST(CredentialsFileTest, LookupTable) {
  const std::string up = Base64Encode(std::string(kUser) + ":" + kPassword);
  // Each entry is a different form of key or value: the old index URL that Docker Hub's names map
  // to, a host with a port, a key with a scheme in front, and an auth text that does not decode.
  const std::string json = R"({
    "auths": {
      "https://index.docker.io/v1/": {"auth": ")" + up + R"("},
      "reg.example:5000": {"auth": ")" + up + R"(", "identitytoken": "idtok"},
      "https://old.example": {"auth": ")" + up + R"("},
      "broken.example": {"auth": "not base64!"}
    }
  })";
  auto f = AuthFile::Parse(json, "config.json");
  ASSERT_TRUE(f.ok()) << f.error().text();
  struct Case {
    std::string host;
    bool found;
    bool identity;
    std::string secret;
  } cases[] = {
      {"docker.io", true, false, kPassword},
      {"registry-1.docker.io", true, false, kPassword},
      {"reg.example:5000", true, true, "idtok"},  // the identity token wins beside auth
      {"reg.example", false, false, ""},           // the port is part of the key
      {"old.example", true, false, kPassword},
      {"other.example", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto cred = f->Lookup(c.host);
    ASSERT_TRUE(cred.ok()) << cred.error().text();
    ASSERT_EQ(cred->has_value(), c.found);
    // Without a credential there is nothing to dereference below.
    if (!c.found) continue;
    EXPECT_EQ((*cred)->identity_token, c.identity);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both secrets on a failure.
    EXPECT_TRUE((*cred)->secret == c.secret);
    EXPECT_EQ((*cred)->username, kUser);
  }
  // Parse accepted the file with this entry in it, so a bad login is an error for its own host
  // only; the lookups above worked all the same.
  EXPECT_THAT(f->Lookup("broken.example"), FailsWith("invalid credentials file config.json: auth of broken.example: not base64"));
  // A parse error names a position, never the bytes around it.
  auto bad = AuthFile::Parse(R"({"auths": {"h": {"auth": ")" + up + R"(" )", "f.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(Holds(bad.error().text(), up));
  // rfind with position 0 tests for a prefix. The byte number after it is left open, so the test
  // does not depend on where the JSON parser gives up.
  EXPECT_EQ(bad.error().text().rfind("invalid credentials file f.json: not valid JSON (at byte ", 0), 0u);
}

TEST(CredentialsFileTest, RefreshTokenFormAndUserPassword) {
  // The & inside the token must become %26, or it would end the parameter. The scopes are joined
  // with a space, which form encoding writes as +.
  EXPECT_EQ(RefreshTokenForm("a&b", "svc", {"repository:x:pull", "repository:y:pull"}),
            "grant_type=refresh_token&refresh_token=a%26b&service=svc&scope=repository%3Ax%3Apull+repository%3Ay%3Apull"
            "&client_id=ctrimg");
  // The split is at the first colon, so a password may contain colons of its own.
  auto c = ParseUserPassword("bob:pa:ss");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->username, "bob");
  EXPECT_EQ(c->secret, "pa:ss");
  EXPECT_THAT(ParseUserPassword("bob"), FailsWith("invalid credentials: missing password"));
  EXPECT_THAT(ParseUserPassword(":x"), FailsWith("invalid credentials: empty username"));
}

TEST(HostsFileTest, MirrorsInFileOrderThenTheServer) {
  ConfigDir dir;
  dir.Write("certs.d/reg.example/ca.pem", "-----BEGIN CERTIFICATE-----\n");
  // The names sort the other way round from their place in the file, so a loader that orders
  // tables by name fails here. Neither client file is written, so loading has to work out their
  // paths without opening them.
  const std::string file = dir.Write("certs.d/reg.example/hosts.toml", R"(
server = "https://upstream.example"
[host."https://zz-first.example"]
  capabilities = ["pull"]
  ca = "ca.pem"
  client = [["c.pem", "/abs/c.key"]]
  header = { x-team = "blue", x-multi = ["1", "2"] }
[host."http://aa-second.example:8080/cache"]
  override_path = true
  skip_verify = true
)");
  auto hosts = LoadRegistryHosts("reg.example", dir.path + "/certs.d", false);
  ASSERT_TRUE(hosts.ok()) << hosts.error().text();
  ASSERT_EQ(hosts->size(), 3u);
  // The names are references into `hosts`, which must stay alive and unchanged while they are
  // used.
  const auto& [first, second, server] = std::tie((*hosts)[0], (*hosts)[1], (*hosts)[2]);
  EXPECT_EQ(first.endpoint.Url("/v2/x/blobs/d"), "https://zz-first.example/v2/x/blobs/d");
  EXPECT_EQ(first.capabilities, kCapabilityPull);
  // The text is not a complete certificate, so the loader must hand it on as read, without parsing
  // it.
  EXPECT_EQ(first.tls.extra_ca_pem, "-----BEGIN CERTIFICATE-----\n");
  // A relative path is taken from the folder of hosts.toml, an absolute one is kept as it is.
  EXPECT_EQ(first.tls.client_cert, dir.path + "/certs.d/reg.example/c.pem");
  EXPECT_EQ(first.tls.client_key, "/abs/c.key");
  // x-team gives one header and x-multi one for each of its two values.
  EXPECT_EQ(first.headers.size(), 3u);
  // With override_path the /v2 of the request is replaced by the host's own path: /v2/x/blobs/d
  // becomes /cache/x/blobs/d.
  EXPECT_EQ(second.endpoint.Url("/v2/x/blobs/d"), "http://aa-second.example:8080/cache/x/blobs/d");
  EXPECT_TRUE(second.tls.skip_verify);
  EXPECT_TRUE(server.server);
  EXPECT_EQ(server.endpoint.Url("/v2/"), "https://upstream.example/v2/");
  // A host that lists no capabilities gets all three; the first mirror, which lists just pull,
  // does not.
  EXPECT_EQ(server.capabilities, kCapabilityPull | kCapabilityResolve | kCapabilityPush);

  // No folder for the host: _default; no directory at all: today's server.
  dir.Write("certs.d/_default/hosts.toml", "[host.\"https://m.example\"]\n");
  auto other = LoadRegistryHosts("docker.io", dir.path + "/certs.d", false);
  ASSERT_TRUE(other.ok()) << other.error().text();
  // The mirror from _default comes first. That file has no server line, so Docker Hub's own
  // registry host is added after it.
  ASSERT_EQ(other->size(), 2u);
  EXPECT_EQ((*other)[1].endpoint.Url("/v2/"), "https://registry-1.docker.io/v2/");
  auto none = LoadRegistryHosts("127.0.0.1:5000", "", true);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)[0].endpoint.Url("/v2/"), "http://127.0.0.1:5000/v2/");
  // With the last argument true, a host that is not a loopback address is spoken to over plain
  // HTTP as well.
  auto plain = LoadRegistryHosts("reg.other", "", true);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)[0].endpoint.Url("/v2/"), "http://reg.other/v2/");
}

TEST(HostsFileTest, BadFilesFailWithPathLineAndColumn) {
  struct Case {
    // In `error`, F stands for the path of the hosts file and D for its folder; both are filled in
    // once the temporary directory is known. Columns count from 1 and point at the value: in
    // skip_verify = "yes" the quote is the 15th character.
    std::string text, error;
  } cases[] = {
      {"server = \n", "failed to parse hosts file F: line 1, column 10: "},
      {"[host.\"https://m\"]\ncapabilities = \"pull\"\n", "invalid hosts file F: line 2, column 16: capabilities must be a list of texts"},
      {"[host.\"https://m\"]\ncapabilities = [\"fly\"]\n", "invalid hosts file F: line 2, column 17: unknown capability \"fly\""},
      {"skip_verify = \"yes\"\n", "invalid hosts file F: line 1, column 15: skip_verify must be true or false"},
      {"[host.\"ftp://m\"]\n", "invalid hosts file F: line 1, column 1: \"ftp://m\" is not an http or https URL with a host"},
      {"ca = \"missing.pem\"\n", "failed to read CA certificate D/missing.pem: No such file or directory"},
  };
  ConfigDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string f = dir.Write("reg.example/hosts.toml", c.text);
    auto hosts = LoadRegistryHosts("reg.example", dir.path, false);
    std::string want = c.error;
    // Picks the placeholder the row uses. Both "F:" and "D/" are two characters long, hence the
    // fixed length; the colon or slash is put back as part of the new text.
    want.replace(want.find(c.error.find(" F:") != std::string::npos ? "F:" : "D/"),
                 2, c.error.find(" F:") != std::string::npos ? f + ":" : dir.path + "/reg.example/");
    ASSERT_FALSE(hosts.ok());
    // Just the prefix is compared, since the first row ends where the TOML parser's own words
    // begin.
    EXPECT_EQ(hosts.error().text().substr(0, want.size()), want);
  }
}

// ------------------------------------------------------------------ logins

class PrivateRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tokens are given out for this login or this refresh token, so a pull can succeed only if the
    // configuration leads to one of them.
    reg_ = TestRegistry::Start({.token_auth = true,
                                .login = std::string(kUser) + ":" + kPassword,
                                .refresh_token = kRefreshToken});
    content_.PutInto(*reg_);
  }
  std::unique_ptr<TestRegistry> reg_;
  Content content_;
  ConfigDir dir_;
};

TEST_F(PrivateRegistryTest, LoginsFromEverySource) {
  const std::string host = reg_->host();
  const std::string up = Base64Encode(std::string(kUser) + ":" + kPassword);
  const std::string helper_dir = dir_.path + "/bin";
  // A credential helper that knows this one host.
  dir_.Write("bin/docker-credential-ctrimgtest",
             "#!/bin/sh\nread server\nif [ \"$server\" = \"" + host + "\" ]; then\n"
             "  printf '{\"ServerURL\":\"%s\",\"Username\":\"" + kUser + "\",\"Secret\":\"" + kPassword +
                 "\"}' \"$server\"\nelse echo 'credentials not found in native keychain'; exit 1; fi\n",
             0755);
  dir_.Write("bin/docker-credential-ctrimgbroken", "#!/bin/sh\necho 'keychain locked' >&2\nexit 3\n", 0755);
  dir_.Write("bin/docker-credential-ctrimgjunk", "#!/bin/sh\necho 'not json'\n", 0755);
  // Copied into a string because the pointer getenv returns may not survive the setenv that
  // follows. The helpers are found by name on PATH, so their folder is put in front.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (helper_dir + ":" + old_path).c_str(), 1);

  struct Case {
    std::string name;
    std::string config;  // config.json; "" for none
    // When set, this login is used in place of whatever the file says.
    std::optional<Credential> user;
    std::string error;       // "" for success
    bool posted = false;     // the token came from a refresh-token POST
  } cases[] = {
      {"config auths", R"({"auths": {")" + host + R"(": {"auth": ")" + up + R"("}}})", {}, ""},
      {"config identity token", R"({"auths": {")" + host + R"(": {"identitytoken": ")" + kRefreshToken + R"("}}})", {}, "", true},
      {"credHelpers", R"({"credHelpers": {")" + host + R"(": "ctrimgtest"}})", {}, ""},
      {"credsStore", R"({"credsStore": "ctrimgtest"})", {}, ""},
      {"user option over the file", R"({"auths": {")" + host + R"(": {"auth": ")" + Base64Encode("x:y") + R"("}}})",
       Credential{kUser, kPassword, false}, ""},
      {"wrong password", "", Credential{kUser, "wrong", false},
       "failed to authorize: failed to fetch token: authentication failed for " + host},
      {"anonymous", "", {},
       "pull access denied, repository does not exist or may require authorization: server message: "
       "insufficient_scope: authorization failed"},
      {"helper fails", R"({"credsStore": "ctrimgbroken"})", {},
       "credential helper docker-credential-ctrimgbroken: exited with status 3: keychain locked"},
      {"helper missing", R"({"credHelpers": {")" + host + R"(": "ctrimgnone"}})", {},
       "credential helper docker-credential-ctrimgnone: not found on PATH"},
      {"helper junk", R"({"credsStore": "ctrimgjunk"})", {}, "credential helper docker-credential-ctrimgjunk: answered malformed JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the token counts of the row before, so the exact counts below hold for this row
    // alone.
    reg_->Reset();
    RegistryOptions opts;
    opts.user = c.user;
    if (!c.config.empty()) opts.authfile = dir_.Write("config.json", c.config);
    // A new remote for each row, so no token or login learned earlier can let a later row pass.
    auto remote = NewRegistryRemote(opts);
    const std::string got = Pull(*remote, host, content_);
    EXPECT_EQ(got, c.error);
    if (!c.error.empty()) {
      // The refused login is not retried anonymously.
      if (c.user) {
        // One request and no more: a second would mean that the pull had tried again after the
        // refusal.
        EXPECT_EQ(reg_->token_requests(), 1);
      }
      continue;
    }
    auto queries = reg_->token_queries();
    // One token has to serve both the manifest and the blob of the pull.
    ASSERT_EQ(queries.size(), 1u);
    if (c.posted) {
      EXPECT_NE(queries[0].find("grant_type=refresh_token"), std::string::npos);
      EXPECT_NE(queries[0].find("client_id=ctrimg"), std::string::npos);
    }
    for (const auto& r : reg_->Requests()) {
      if (r.path != "/token") continue;
      EXPECT_EQ(r.method, c.posted ? "POST" : "GET");
      // For a GET the login must go as Basic. A POST carries its token in the form, and the empty
      // prefix used there matches whatever the header holds.
      EXPECT_EQ(Header(r, "Authorization").rfind(c.posted ? "" : "Basic ", 0), 0u);
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(BasicRegistryTest, PasswordGoesToItsHostAloneAndNeverShows) {
  auto reg = TestRegistry::Start({.login = std::string(kUser) + ":" + kPassword, .basic_auth = true});
  Content content;
  content.PutInto(*reg);
  const std::string basic = "Basic " + Base64Encode(std::string(kUser) + ":" + kPassword);
  // The blob is redirected to a storage host on another name (localhost
  // instead of 127.0.0.1).
  reg->AddFault({.method = "GET", .path_regex = "/blobs/", .count = -1, .status = 307,
                 .headers = {{"Location", "http://localhost:" + std::to_string(reg->port()) + "/_storage/" +
                                              content.blob_digest}}});

  DebugLogToFile log;
  RegistryOptions good, bad;
  good.user = Credential{kUser, kPassword, false};
  // Contains the right password, so searching for that one also reveals a leak of this one.
  bad.user = Credential{kUser, std::string(kPassword) + "-not", false};
  const std::string ok = Pull(*NewRegistryRemote(good), reg->host(), content);
  const std::string refused = Pull(*NewRegistryRemote(bad), reg->host(), content);
  const std::string anonymous = Pull(*NewRegistryRemote(), reg->host(), content);
  // Finished before the first expectation, so that failures are reported on the real standard
  // error and not into the captured file.
  const std::string text = log.Finish();

  EXPECT_EQ(ok, "");
  EXPECT_EQ(refused, "authentication failed for " + reg->host());
  // Without a login to send, the pull ends at its first request, the HEAD that resolves the tag.
  EXPECT_EQ(anonymous.rfind("unexpected status from HEAD request to", 0), 0u);
  int storage = 0;
  for (const auto& r : reg->Requests()) {
    if (r.path.rfind("/_storage/", 0) == 0) {
      ++storage;
      EXPECT_TRUE(Header(r, "Authorization").empty()) << "the redirect's other host got an Authorization header";
    }
  }
  // Of the three pulls just the one with the right password gets as far as the redirect. Counting
  // it also proves that the loop above had a request to look at.
  EXPECT_EQ(storage, 1);
  EXPECT_FALSE(Holds(text, kPassword)) << "the password is on standard error";
  EXPECT_FALSE(Holds(text, Base64Encode(std::string(kUser) + ":" + kPassword))) << "the login is on standard error";
  EXPECT_FALSE(Holds(ok + refused + anonymous, kPassword)) << "an error text holds the password";
}

// A push starts with parallel blob HEADs: each is answered 401 before any
// of them has learned that the host wants the password, and each must then
// be sent again with it.
TEST(BasicRegistryTest, ConcurrentFirstRequestsAllSendTheLogin) {
  auto reg = TestRegistry::Start({.login = std::string(kUser) + ":" + kPassword, .basic_auth = true});
  Content content;
  content.PutInto(*reg);
  auto endpoint = EndpointFor(reg->host());
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().text();
  // 20 rounds of 8 give 160 requests: one round might miss the unlucky interleaving.
  constexpr int kRounds = 20, kRequests = 8;
  int refused = 0;
  std::string first_refusal;
  for (int round = 0; round < kRounds; ++round) {
    // A new client each round, so every round starts without knowing that the host wants a
    // password.
    HostSettings settings;
    settings.credential = HostCredential{reg->host(), reg->host(), Credential{kUser, kPassword, false}};
    RegistryClient client(HttpClient::Shared(), *endpoint, "team/app", std::move(settings));
    std::atomic<int> ready{0};
    // Sized before the threads start. Each thread writes its own element, so no lock is needed as
    // long as the vector does not grow.
    std::vector<std::string> results(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      // The index is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([&, i] {
        RegistryRequest req;
        req.method = "HEAD";
        req.target = BlobPath("team/app", content.blob_digest);
        // All go out before any answer has come back.
        ++ready;
        while (ready.load() < kRequests) std::this_thread::yield();
        auto resp = client.Send(std::move(req), {});
        if (!resp.ok()) {
          results[i] = resp.error().text();
          return;
        }
        results[i] = std::to_string((*resp)->status_code());
        (void)(*resp)->Close();
      });
    }
    for (auto& t : threads) t.join();
    for (const std::string& r : results) {
      if (r == "200") continue;
      // The increment comes after the comparison, so only the first refusal is kept for the
      // message while all of them are counted.
      if (refused++ == 0) first_refusal = r;
    }
  }
  EXPECT_EQ(refused, 0) << "of " << kRounds * kRequests << ", the first: " << first_refusal;
  for (const auto& r : reg->Requests()) {
    // A 401 is expected for requests sent before the challenge was known, but those must have gone
    // out without a login.
    if (r.status == 401) {
      EXPECT_EQ(Header(r, "Authorization"), "") << "a request with the login was refused";
    }
  }
}

TEST_F(PrivateRegistryTest, NoTokenOrSecretOnStandardErrorAtDebugLevel) {
  DebugLogToFile log;
  RegistryOptions pw, id, wrong;
  pw.user = Credential{kUser, kPassword, false};
  // An identity token is a login without a user name; the flag makes the secret count as a refresh
  // token and not as a password.
  id.user = Credential{"", kRefreshToken, true};
  wrong.user = Credential{kUser, "bad-" + std::string(kPassword), false};
  // A blob cut short makes the stream reopen, which logs at debug level.
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .count = 1, .cut_after_bytes = 1000});
  // Successful pulls add nothing to the string, so the whole of it must equal the one error of the
  // wrong login.
  std::string results = Pull(*NewRegistryRemote(pw), reg_->host(), content_);
  results += Pull(*NewRegistryRemote(id), reg_->host(), content_);
  results += Pull(*NewRegistryRemote(wrong), reg_->host(), content_);
  const std::string text = log.Finish();

  EXPECT_EQ(results, "failed to authorize: failed to fetch token: authentication failed for " + reg_->host());
  std::vector<std::string> secrets = {kPassword, kRefreshToken, Base64Encode(std::string(kUser) + ":" + kPassword)};
  for (const auto& r : reg_->Requests()) {
    const std::string a = Header(r, "Authorization");
    // The tokens the registry gave out are not known in advance, so they are taken from the
    // requests that carried them. Seven characters are the length of "Bearer " with its space.
    if (a.rfind("Bearer ", 0) == 0) secrets.push_back(a.substr(7));
  }
  // Three secrets are fixed, so a fourth proves that at least one issued token was seen and will
  // be searched for.
  ASSERT_GT(secrets.size(), 3u);
  for (size_t i = 0; i < secrets.size(); ++i) {
    // Names the secret by its index, so the failure message does not print it.
    EXPECT_FALSE(Holds(text + results, secrets[i])) << "secret " << i << " is on standard error";
  }
}

// ------------------------------------------------------------------ mirrors

class MirrorTest : public ::testing::Test {
 protected:
  // Only the server gets the content; the mirror stays empty until a test fills it.
  void SetUp() override {
    server_ = TestRegistry::Start({});
    content_.PutInto(*server_);
    mirror_ = TestRegistry::Start({});
  }
  // hosts.toml for the server with one mirror.
  RegistryOptions WithMirror(const std::string& url, const std::string& extra = "") {
    // `extra` follows the mirror's table header, so its lines are settings of the mirror and not
    // of the server.
    dir_.Write("certs.d/" + server_->host() + "/hosts.toml",
               "server = \"" + server_->base_url() + "\"\n[host.\"" + url + "\"]\n" + extra);
    RegistryOptions o;
    o.hosts_dir = dir_.path + "/certs.d";
    return o;
  }
  size_t Asked(TestRegistry& reg, std::string_view part) {
    size_t n = 0;
    for (const auto& r : reg.Requests()) n += r.path.find(part) != std::string::npos;
    return n;
  }
  std::unique_ptr<TestRegistry> server_, mirror_;
  Content content_;
  ConfigDir dir_;
};

TEST_F(MirrorTest, MirrorServesOrTheServerTakesOver) {
  // A port that nothing listens on: the mirror is down.
  std::string down;
  {
    // Started just to be given a port. Leaving the block destroys it, so connections to that
    // address are refused afterwards.
    auto gone = TestRegistry::Start({});
    down = gone->base_url();
  }
  struct Case {
    std::string name;
    bool fill_mirror;
    std::string mirror_url;
    bool mirror_serves;
  } cases[] = {
      {"mirror answers 404", false, "", false},
      {"mirror down", false, down, false},
      {"mirror serves", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Once filled, the mirror stays so through the resets, which is why this row comes last.
    if (c.fill_mirror) content_.PutInto(*mirror_);
    server_->Reset();
    mirror_->Reset();
    auto remote = NewRegistryRemote(WithMirror(c.mirror_url.empty() ? mirror_->base_url() : c.mirror_url));
    EXPECT_EQ(Pull(*remote, server_->host(), content_), "");
    // An equality of two conditions: the server is asked for nothing exactly when the mirror
    // serves the pull.
    EXPECT_EQ(Asked(*server_, "/v2/") == 0, c.mirror_serves);
    if (c.mirror_url.empty()) {
      // Shows that the mirror was tried first, even in the row where it has nothing to give.
      EXPECT_GT(Asked(*mirror_, "/manifests/1.0"), 0u);
    }
  }
}

TEST_F(MirrorTest, ServerErrorOfTheMirrorFallsBackAndItsTokenStaysThere) {
  auto mirror = TestRegistry::Start({.token_auth = true});
  content_.PutInto(*mirror);
  // No method is named, so the fault applies to whatever request reaches /blobs/, while manifests
  // are still answered.
  mirror->AddFault({.path_regex = "/blobs/", .count = -1, .status = 503});
  auto remote = NewRegistryRemote(WithMirror(mirror->base_url()));
  EXPECT_EQ(Pull(*remote, server_->host(), content_), "");
  // The fallback is decided for each request: the tag is resolved by the mirror, and just the blob
  // comes from the server.
  EXPECT_EQ(Asked(*server_, "/manifests/"), 0u);
  EXPECT_EQ(Asked(*server_, "/blobs/"), 1u);
  for (const auto& r : server_->Requests()) EXPECT_EQ(Header(r, "Authorization"), "") << r.path;
}

TEST_F(MirrorTest, BlobOnlyMirrorIsNeverAskedToResolve) {
  content_.PutInto(*mirror_);
  auto remote = NewRegistryRemote(WithMirror(mirror_->base_url(), "capabilities = [\"pull\"]\n"));
  EXPECT_EQ(Pull(*remote, server_->host(), content_), "");
  // With "pull" as its one capability the mirror is passed over for the tag, and the two halves of
  // the pull go to different hosts.
  EXPECT_EQ(Asked(*mirror_, "/manifests/"), 0u);
  EXPECT_EQ(Asked(*mirror_, "/blobs/"), 1u);
  EXPECT_EQ(Asked(*server_, "/manifests/1.0"), 1u);
  EXPECT_EQ(Asked(*server_, "/blobs/"), 0u);
}

TEST_F(MirrorTest, MalformedHostsFileFailsThePull) {
  const std::string file = dir_.Write("certs.d/" + server_->host() + "/hosts.toml", "[host.\"x\"\n");
  RegistryOptions o;
  o.hosts_dir = dir_.path + "/certs.d";
  const std::string got = Pull(*NewRegistryRemote(o), server_->host(), content_);
  // The table header is never closed. The line is fixed but the column is left to the parser.
  EXPECT_EQ(got.rfind("failed to parse hosts file " + file + ": line 1, column ", 0), 0u) << got;
  // A file that cannot be read as TOML stops the pull before any request; it is not treated as if
  // there were no file.
  EXPECT_EQ(Asked(*server_, "/v2/"), 0u);
}

// ------------------------------------------------------------------ TLS

TEST(HostTlsTest, CertificateFolderWithoutHostsFile) {
  ConfigDir dir;
  dir.Write("d/reg.example/ca.crt", "A\n");
  dir.Write("d/reg.example/b.crt", "B\n");
  dir.Write("d/reg.example/me.cert", "C");
  dir.Write("d/reg.example/me.key", "K");
  auto hosts = LoadRegistryHosts("reg.example", dir.path + "/d", false);
  ASSERT_TRUE(hosts.ok()) << hosts.error().text();
  ASSERT_EQ(hosts->size(), 1u);
  // The .crt files are joined in order of name, b.crt before ca.crt, although they were written
  // the other way round.
  EXPECT_EQ((*hosts)[0].tls.extra_ca_pem, "B\nA\n");
  // A .cert file is paired with the .key file of the same stem, which is why the lone one below is
  // an error.
  EXPECT_EQ((*hosts)[0].tls.client_cert, dir.path + "/d/reg.example/me.cert");
  EXPECT_EQ((*hosts)[0].tls.client_key, dir.path + "/d/reg.example/me.key");
  dir.Write("d/lone.example/lone.cert", "C");
  EXPECT_THAT(LoadRegistryHosts("lone.example", dir.path + "/d", false), FailsWith("client certificate " + dir.path + "/d/lone.example/lone.cert has no key file " + dir.path +
                "/d/lone.example/lone.key"));
}

TEST(HostTlsTest, CertificateAuthorityAndClientCertificatePerHost) {
  const TestCA& ca = TestCA::Get();
  auto plain_tls = TestRegistry::Start({.tls = true});
  auto mutual = TestRegistry::Start({.tls = true, .require_client_cert = true});
  Content content;
  content.PutInto(*plain_tls);
  content.PutInto(*mutual);
  const auto [cert, key] = ca.IssueClientCert("ctrimg-test-client");
  ConfigDir dir;
  // A loopback registry is spoken to over HTTP unless its hosts.toml names
  // an https server.
  struct Case {
    std::string name;
    TestRegistry* reg;
    std::string toml;  // after the server line
    bool ok;
  } cases[] = {
      {"system CAs alone", plain_tls.get(), "", false},
      {"ca relative to the file", plain_tls.get(), "ca = \"../ca.pem\"\n", true},
      {"ca list", plain_tls.get(), "ca = [\"" + ca.ca_file + "\"]\n", true},
      {"skip_verify", plain_tls.get(), "skip_verify = true\n", true},
      {"client certificate pair", mutual.get(),
       "ca = \"../ca.pem\"\nclient = [[\"" + cert + "\", \"" + key + "\"]]\n", true},
      {"no client certificate", mutual.get(), "ca = \"../ca.pem\"\n", false},
      // A host's own authority vouches for no later request that does not
      // name it: no shared trust store, connection or TLS session carries it.
      {"system CAs alone after a host's own", plain_tls.get(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index gives each row its own folder, so neither hosts.toml nor ca.pem of an
    // earlier row is in the way.
    const std::string hosts = dir.path + "/certs.d-" + std::to_string(&c - cases);
    // Write wants a path relative to the directory, so the directory and the slash after it are
    // cut off again.
    dir.Write(hosts.substr(dir.path.size() + 1) + "/" + c.reg->host() + "/hosts.toml",
              "server = \"https://" + c.reg->host() + "\"\n" + c.toml);
    // Comes after Write, which creates the folder. The copy lies one level above hosts.toml, where
    // "../ca.pem" points.
    fs::copy_file(ca.ca_file, hosts + "/ca.pem");
    RegistryOptions o;
    o.hosts_dir = hosts;
    const std::string got = Pull(*NewRegistryRemote(o), c.reg->host(), content);
    if (c.ok) {
      EXPECT_EQ(got, "");
    } else {
      // The failure must be one of the connection. An HTTP status here would mean that the
      // handshake had been accepted.
      EXPECT_NE(got.find("failed to do request"), std::string::npos) << got;
    }
  }
}

// The registry is asked for as localhost:PORT, and its challenges name the
// token server at 127.0.0.1:PORT: a realm on another name, as Docker Hub's
// or a forge's, trusted only through the registry's own hosts.toml.
TEST(HostTlsTest, TokenRealmOnAnotherHostIsReachedWithTheChallengersSettings) {
  const TestCA& ca = TestCA::Get();
  auto anonymous = TestRegistry::Start({.tls = true, .token_auth = true});
  auto login = TestRegistry::Start({.tls = true, .token_auth = true, .login = std::string(kUser) + ":" + kPassword});
  auto mutual = TestRegistry::Start({.tls = true, .token_auth = true, .require_client_cert = true});
  Content content;
  for (TestRegistry* r : {anonymous.get(), login.get(), mutual.get()}) {
    content.PutInto(*r);
    // The test rests on the realm and the registry having different names; if the fixture ever
    // announced localhost, the rows would pass without proving anything.
    ASSERT_EQ(r->token_realm().rfind("https://127.0.0.1:", 0), 0u) << r->token_realm();
  }
  const auto [cert, key] = ca.IssueClientCert("ctrimg-test-client");
  ConfigDir dir;
  const std::string trust_ca = "ca = \"" + ca.ca_file + "\"\n";
  struct Case {
    std::string name;
    TestRegistry* reg;
    std::string toml;  // after the server line
    bool with_login;
    bool ok;
  } cases[] = {
      {"system CAs alone", anonymous.get(), "", false, false},
      {"ca, anonymous token", anonymous.get(), trust_ca, false, true},
      {"ca, token for a login", login.get(), trust_ca, true, true},
      {"skip_verify", anonymous.get(), "skip_verify = true\n", false, true},
      {"client certificate", mutual.get(), trust_ca + "client = [[\"" + cert + "\", \"" + key + "\"]]\n",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.reg->Reset();
    // Asked for by a name other than the one in the realm, although both lead to the same port.
    const std::string host = "localhost:" + std::to_string(c.reg->port());
    const std::string hosts = dir.path + "/certs.d-" + std::to_string(&c - cases);
    dir.Write(hosts.substr(dir.path.size() + 1) + "/" + host + "/hosts.toml",
              "server = \"https://" + host + "\"\n" + c.toml);
    RegistryOptions o;
    o.hosts_dir = hosts;
    if (c.with_login) o.user = Credential{kUser, kPassword, false};
    const std::string got = Pull(*NewRegistryRemote(o), host, content);
    if (c.ok) {
      EXPECT_EQ(got, "");
      // The token came from the realm, so the settings held for localhost were used to reach
      // 127.0.0.1.
      EXPECT_EQ(c.reg->token_requests(), 1);
    } else {
      EXPECT_NE(got.find("failed to do request"), std::string::npos) << got;
    }
  }

  // Only the host that holds the settings lends them: a challenge from
  // another host names the same realm and is fetched without them.
  const std::string home = "localhost:" + std::to_string(anonymous->port());
  TlsOptions trust;
  std::stringstream pem;
  pem << std::ifstream(ca.ca_file).rdbuf();
  trust.extra_ca_pem = pem.str();
  // Ties the trusted authority to `home`; there is no credential, so the tokens are anonymous.
  Authorizer auth(HttpClient::Shared(), std::nullopt, HostTls{home, trust});
  const std::string challenge = "Bearer realm=\"" + anonymous->token_realm() + "\",service=\"registry.test\"";
  const std::string other = "storage.example";
  // The response is handed over as data, so storage.example is never contacted. Only the realm in
  // its challenge is.
  ASSERT_THAT(auth.AddResponses({{"HEAD", "https://" + other + "/v2/", other, {challenge}}}), IsOkAndHolds(true));
  // The token server's certificate is checked without the test authority here, so the fetch fails
  // although the realm is the same one that works below.
  auto refused = auth.Authorize(other, "repository:team/app:pull", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("failed to fetch anonymous token: ", 0), 0u) << refused.error().text();
  ASSERT_THAT(auth.AddResponses({{"HEAD", "https://" + home + "/v2/", home, {challenge}}}), IsOkAndHolds(true));
  auto granted = auth.Authorize(home, "repository:team/app:pull", {});
  ASSERT_TRUE(granted.ok()) << granted.error().text();
  // Success alone is not enough: the result may also be empty, which would mean that there was
  // nothing to send.
  EXPECT_TRUE(granted->has_value());
}

}  // namespace
}  // namespace ctrimg::transfer
