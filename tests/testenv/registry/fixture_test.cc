// Proves the registry fixture through plain libcurl, the way a client sees it.
#include "testenv/registry/fixture.h"
#include "oci/digest.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "testenv/temp_dir.h"

namespace ctrimg::testenv {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// What one request yielded. OnHeader and OnBody fill headers and body while the transfer runs, and
// Perform sets the other fields afterwards, so a failed transfer still shows what arrived before
// it broke off.
struct Answer {
  CURLcode rc = CURLE_OK;
  // Stays 0 when no response came at all. It can be 200 while rc reports an error, as for a body
  // that was cut short.
  long status = 0;
  // One of libcurl's CURL_HTTP_VERSION_ codes, not a number such as 1.1.
  long http_version = 0;
  HeaderMap headers;  // of the last response
  std::string body;

  // Gives "" for a header that is not there, so an expected value of "" means absent; a header
  // sent with an empty value looks the same.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// What a test may vary about a request. The tests fill it with designated initializers, which must
// follow the order of the fields here.
struct Call {
  // Perform tells apart "HEAD" and the rest: any other value is sent as GET.
  std::string method = "GET";
  std::vector<std::string> headers;
  std::string proxy;      // "" = direct (never the environment's proxy)
  bool http2 = false;
  bool accept_gzip = false;
  long follow = 0;        // redirects to follow
  // Limits the whole transfer, connecting included, so a hung server ends as
  // CURLE_OPERATION_TIMEDOUT instead of blocking the test run.
  long timeout_ms = 20000;
};

// libcurl may call this many times for one body, so it appends. Returning anything but the size
// offered would make libcurl abort the transfer.
size_t OnBody(char* p, size_t s, size_t n, void* u) {
  static_cast<Answer*>(u)->body.append(p, s * n);
  return s * n;
}

// libcurl calls this with one header line at a time, status lines and the closing blank line
// included. Clearing at each status line leaves just the final answer's headers after redirects or
// a proxy's CONNECT reply.
size_t OnHeader(char* p, size_t s, size_t n, void* u) {
  auto* a = static_cast<Answer*>(u);
  std::string line(p, s * n);
  if (line.rfind("HTTP/", 0) == 0) a->headers.clear();  // a new response begins
  auto colon = line.find(':');
  // The status line "HTTP/1.1 200 OK" and the blank line have no colon and are skipped.
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // "Retry-After: 1\r\n" ends up as "1". If nothing but line-end characters is left, the search
    // gives npos, npos + 1 wraps to 0 and the whole value is erased.
    value.erase(value.find_last_not_of("\r\n") + 1);
    a->headers.emplace(line.substr(0, colon), value);
  }
  return s * n;
}

// One request on `h` (reused by callers that count connections).
Answer Perform(CURL* h, const std::string& url, const Call& c = {}) {
  Answer a;
  curl_slist* hdrs = nullptr;
  for (const auto& x : c.headers) hdrs = curl_slist_append(hdrs, x.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Set even when the list is null, so that a reused handle does not keep the headers of its
  // previous call.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_NOBODY, c.method == "HEAD" ? 1L : 0L);
  // Puts a reused handle back to GET after a HEAD request.
  if (c.method != "HEAD") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // An empty string turns proxies off explicitly; leaving the option unset would let libcurl read
  // http_proxy and its relatives from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, c.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, TestCA::Get().ca_file.c_str());
  // Replaces libcurl's built-in CA directory, so the machine's own certificates there cannot make
  // a TLS check pass.
  curl_easy_setopt(h, CURLOPT_CAPATH, TestCA::Get().empty_dir.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   c.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // With "gzip" libcurl sends Accept-Encoding and also unpacks the answer, so body holds plain
  // bytes while the Content-Encoding header stays visible. Null switches off both.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, c.accept_gzip ? "gzip" : nullptr);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, c.follow > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, c.follow);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  // The handle now points at this call's local Answer. Any later use of the handle has to go
  // through Perform again, which replaces these pointers.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
  a.rc = curl_easy_perform(h);
  // Read whatever rc says, because tests of broken transfers check the status too.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &a.http_version);
  // libcurl does not copy the header list, so it may be freed only once the transfer is over.
  curl_slist_free_all(hdrs);
  return a;
}

// Takes a new handle for each call, and so a new connection too. The connection counts in the
// proxy and HTTP/2 tests depend on that.
Answer Fetch(const std::string& url, const Call& c = {}) {
  CURL* h = curl_easy_init();
  Answer a = Perform(h, url, c);
  curl_easy_cleanup(h);
  return a;
}

// The result carries its algorithm prefix, "sha256:", so it can go straight into a blob or
// manifest URL.
std::string Sha256(const std::string& data) { return transfer::Sha256Digest(data); }

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
  // one.
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each round unpacks up to 64 KiB. inflate returns Z_STREAM_END at the end of the gzip data,
  // while truncated or damaged input ends the loop with an error code, which the check below
  // reports; the bytes unpacked so far are still returned.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

constexpr char kManifestType[] = "application/vnd.oci.image.manifest.v1+json";

TEST(RegistryFixture, ServesSeededManifestsAndBlobs) {
  auto reg = TestRegistry::Start();
  const std::string blob = "hello, layer";
  const std::string blob_digest = reg->PutBlob("library/alpine", blob);
  EXPECT_EQ(blob_digest, Sha256(blob));
  const std::string manifest = R"({"schemaVersion":2})";
  const std::string digest = reg->PutManifest("library/alpine", "3.20.3", kManifestType, manifest);
  EXPECT_EQ(digest, Sha256(manifest));
  const std::string v2 = reg->base_url() + "/v2/library/alpine";

  Answer head = Fetch(v2 + "/manifests/3.20.3", {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Docker-Content-Digest"), digest);
  // Asked for in lower case here and in mixed case further down: HeaderMap has to ignore case. A
  // HEAD answer states the length of the body it leaves out.
  EXPECT_EQ(head.Header("content-length"), std::to_string(manifest.size()));
  EXPECT_EQ(head.Header("Content-Type"), kManifestType);
  EXPECT_EQ(head.body, "");

  Answer by_digest = Fetch(v2 + "/manifests/" + digest);
  EXPECT_EQ(by_digest.status, 200);
  EXPECT_EQ(by_digest.body, manifest);
  Answer b = Fetch(v2 + "/blobs/" + blob_digest);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, blob);
  EXPECT_EQ(Fetch(v2 + "/blobs/" + blob_digest, {.method = "HEAD"}).Header("Content-Length"),
            std::to_string(blob.size()));

  Answer no_tag = Fetch(v2 + "/manifests/3.19");
  EXPECT_EQ(no_tag.status, 404);
  EXPECT_EQ(json::parse(no_tag.body)["errors"][0]["code"], "MANIFEST_UNKNOWN");
  // A well-formed digest of content that was never stored, so the 404 is about the missing blob
  // and not about a malformed name.
  Answer no_blob = Fetch(v2 + "/blobs/" + Sha256("other"));
  EXPECT_EQ(no_blob.status, 404);
  EXPECT_EQ(json::parse(no_blob.body)["errors"][0]["code"], "BLOB_UNKNOWN");
  // Content is linked per repository, as in a real registry.
  EXPECT_EQ(Fetch(reg->base_url() + "/v2/library/busybox/blobs/" + blob_digest).status, 404);

  // An IPv6 address needs brackets in a URL, to keep its colons apart from the port's. This is a
  // second registry, so its request does not show up in the log checked below.
  auto v6 = TestRegistry::Start({.listen = "::1"});
  EXPECT_EQ(v6->host(), "[::1]:" + std::to_string(v6->port()));
  EXPECT_EQ(Fetch(v6->base_url() + "/v2/").status, 200);

  auto log = reg->Requests();
  // Seven requests went to reg: the HEAD and GET of the manifest, the GET and HEAD of the blob,
  // then three 404s. Entry 4 is therefore the unknown tag. The assert also guards the indexing
  // that follows.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].method, "HEAD");
  EXPECT_EQ(log[0].path, "/v2/library/alpine/manifests/3.20.3");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[4].status, 404);
  EXPECT_EQ(log[0].headers.count("HOST"), 1u);
  reg->ClearRequests();
  EXPECT_TRUE(reg->Requests().empty());
}

TEST(RegistryFixture, RangeRequestsOnAGeneratedBigBlob) {
  auto reg = TestRegistry::Start();
  // 196731 bytes: three times 64 KiB plus a remainder, so the size is no multiple of a usual
  // buffer size.
  const int64_t size = 3 * 65536 + 123;
  const std::string digest = reg->PutPatternBlob("big/blob", size, 7);
  const std::string url = reg->base_url() + "/v2/big/blob/blobs/" + digest;
  Answer whole = Fetch(url);
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(static_cast<int64_t>(whole.body.size()), size);
  EXPECT_EQ(Sha256(whole.body), digest);

  Answer tail = Fetch(url, {.headers = {"Range: bytes=70000-"}});
  EXPECT_EQ(tail.status, 206);
  // Range ends are inclusive: "bytes 70000-196730/196731", which makes 126731 bytes.
  EXPECT_EQ(tail.Header("Content-Range"),
            "bytes 70000-" + std::to_string(size - 1) + "/" + std::to_string(size));
  EXPECT_EQ(tail.body, whole.body.substr(70000));
  // Offsets run from 0 to size - 1, so a range starting at size holds no byte and must be refused.
  EXPECT_EQ(Fetch(url, {.headers = {"Range: bytes=" + std::to_string(size) + "-"}}).status, 416);

  // A file blob is streamed from its file, with ranges as well.
  const TempDir tmp("fixture-test-");
  const std::string path = tmp / "blob.bin";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before PutBlobFile reads it.
  std::ofstream(path, std::ios::binary) << whole.body.substr(0, 100000);
  const std::string file_digest = reg->PutBlobFile("big/blob", path);
  EXPECT_EQ(file_digest, Sha256(whole.body.substr(0, 100000)));
  Answer part = Fetch(reg->base_url() + "/v2/big/blob/blobs/" + file_digest,
                      {.headers = {"Range: bytes=99990-"}});
  EXPECT_EQ(part.status, 206);
  // The file holds 100000 bytes, so a range from 99990 leaves the last 10.
  EXPECT_EQ(part.body, whole.body.substr(99990, 10));
}

TEST(RegistryFixture, TokenChallengeAndAnonymousToken) {
  auto reg = TestRegistry::Start({.token_auth = true, .token_service = "registry.test"});
  // Gives the repository some content; the anonymous token is refused below for one that has none.
  reg->PutManifest("library/alpine", "3.20.3", kManifestType, "{}");
  const std::string url = reg->base_url() + "/v2/library/alpine/manifests/3.20.3";

  Answer first = Fetch(url, {.method = "HEAD"});
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(first.Header("WWW-Authenticate"),
            "Bearer realm=\"" + reg->token_realm() +
                "\",service=\"registry.test\",scope=\"repository:library/alpine:pull\"");
  EXPECT_EQ(reg->token_realm(), reg->base_url() + "/token");
  EXPECT_EQ(reg->base_url(), "http://127.0.0.1:" + std::to_string(reg->port()));

  // %3A is ":" and %2F is "/", so the scope reads repository:library/alpine:pull, as in the
  // challenge. token_queries() is compared with this encoded text.
  const std::string query = "scope=repository%3Alibrary%2Falpine%3Apull&service=registry.test";
  Answer tok = Fetch(reg->token_realm() + "?" + query);
  ASSERT_EQ(tok.status, 200);
  const std::string token = json::parse(tok.body).at("token");
  EXPECT_EQ(json::parse(tok.body).at("access_token"), token);
  EXPECT_EQ(reg->token_requests(), 1);
  EXPECT_EQ(reg->token_queries(), std::vector<std::string>{query});

  EXPECT_EQ(Fetch(url, {.headers = {"Authorization: Bearer " + token}}).status, 200);
  // The anonymous token grants nothing for a repository without content.
  Answer other = Fetch(reg->base_url() + "/v2/private/thing/manifests/1",
                       {.headers = {"Authorization: Bearer " + token}});
  // A genuine token that lacks the scope gets 401 with insufficient_scope, while an unknown one
  // gets invalid_token; a client can tell the two apart by the error value.
  EXPECT_EQ(other.status, 401);
  EXPECT_THAT(other.Header("WWW-Authenticate"), HasSubstr(",error=\"insufficient_scope\""));
  Answer bad = Fetch(url, {.headers = {"Authorization: Bearer forged"}});
  EXPECT_THAT(bad.Header("WWW-Authenticate"), HasSubstr(",error=\"invalid_token\""));
  const std::string issued = reg->IssueToken({"repository:library/alpine:pull"});
  EXPECT_EQ(Fetch(url, {.headers = {"Authorization: Bearer " + issued}}).status, 200);
}

TEST(RegistryFixture, FaultRules) {
  auto reg = TestRegistry::Start();
  const std::string data(100000, 'x');
  const std::string digest = reg->PutBlob("r/x", data);
  const std::string url = reg->base_url() + "/v2/r/x/blobs/" + digest;
  // One row per fault: the rule, how the client asks, and what it must see. body_size counts bytes
  // after libcurl has unpacked any gzip.
  struct Case {
    std::string name;
    Fault fault;
    Call call;
    CURLcode rc;
    long status;
    std::string header, header_value;  // expected header ("" value: absent)
    size_t body_size;
  };
  // The blob has 100000 bytes. The cut row keeps the full Content-Length but delivers 1000 bytes,
  // hence CURLE_PARTIAL_FILE. The wrong range row still sends the right 99990 bytes; just the
  // header lies. In the redirect row the injected 307 plus two hops from /_redirect/2 make three
  // redirects. That chain ends at the blob path the rule itself matches, so it passes only if the
  // rule does not fire again.
  const std::vector<Case> cases = {
      {"status with headers and body",
       {.status = 429, .headers = {{"Retry-After", "1"}}, .body = "slow down"},
       {}, CURLE_OK, 429, "Retry-After", "1", 9},
      {"dropped digest header",
       {.drop_headers = {"Docker-Content-Digest"}}, {}, CURLE_OK, 200,
       "Docker-Content-Digest", "", data.size()},
      {"without Content-Length the body is chunked",
       {.drop_headers = {"Content-Length"}}, {}, CURLE_OK, 200,
       "Transfer-Encoding", "chunked", data.size()},
      {"cut after bytes",
       {.cut_after_bytes = 1000}, {}, CURLE_PARTIAL_FILE, 200,
       "Content-Length", std::to_string(data.size()), 1000},
      {"ignored range", {.ignore_range = true}, {.headers = {"Range: bytes=10-"}}, CURLE_OK, 200,
       "Content-Range", "", data.size()},
      {"wrong content range", {.content_range = "bytes 0-9/100000"},
       {.headers = {"Range: bytes=10-"}}, CURLE_OK, 206,
       "Content-Range", "bytes 0-9/100000", data.size() - 10},
      {"gzip when asked", {.gzip = true}, {.accept_gzip = true}, CURLE_OK, 200,
       "Content-Encoding", "gzip", data.size()},
      {"gzip not asked", {.gzip = true}, {}, CURLE_OK, 200, "Content-Encoding", "", data.size()},
      {"redirect chain of 3", {.status = 307, .headers = {{"Location", "/_redirect/2/v2/r/x/blobs/" + digest}}},
       {.follow = 3}, CURLE_OK, 200, "Docker-Content-Digest", digest, data.size()},
      {"stall past the client's time limit", {.cut_after_bytes = 10, .stall_seconds = 30},
       {.timeout_ms = 500}, CURLE_OPERATION_TIMEDOUT, 200, "", "", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault f = c.fault;
    // Method and path are the same for every row, so they are filled in on a copy here instead of
    // being repeated in the table.
    f.method = "GET";
    f.path_regex = "/blobs/sha256:";
    reg->AddFault(f);
    Answer a = Fetch(url, c.call);
    EXPECT_EQ(a.rc, c.rc) << curl_easy_strerror(a.rc);
    EXPECT_EQ(a.status, c.status);
    // The stall row names no header, so there is nothing to compare.
    if (!c.header.empty()) {
      EXPECT_EQ(a.Header(c.header), c.header_value);
    }
    EXPECT_EQ(a.body.size(), c.body_size);
    // Without this, a rule still in force would also hit the next row's request.
    reg->ClearFaults();
  }

  // Counted rules are used up in order; the answer is normal afterwards.
  reg->AddFault({.method = "HEAD", .path_regex = "/blobs/", .count = 2, .status = 503});
  // A GET does not match the HEAD rule and must not use up either of its two shots.
  EXPECT_EQ(Fetch(url).status, 200);  // other method
  EXPECT_EQ(Fetch(url, {.method = "HEAD"}).status, 503);
  EXPECT_EQ(Fetch(url, {.method = "HEAD"}).status, 503);
  EXPECT_EQ(Fetch(url, {.method = "HEAD"}).status, 200);
  // 11 requests in a chain: the client's limit of 10 is reached.
  Answer chain = Fetch(reg->base_url() + "/_redirect/10/v2/r/x/blobs/" + digest, {.follow = 9});
  // Ten redirects lead to the blob and the client follows nine, so the tenth is the one it
  // refuses.
  EXPECT_EQ(chain.rc, CURLE_TOO_MANY_REDIRECTS);
}

TEST(RegistryFixture, SeedsAMultiPlatformImage) {
  auto reg = TestRegistry::Start();
  SeededImage img = SeedImage(*reg, "library/alpine", "3.20.3", {.layers = 2, .files_per_layer = 3});
  const std::string v2 = reg->base_url() + "/v2/library/alpine";

  Answer index = Fetch(v2 + "/manifests/3.20.3");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "application/vnd.oci.image.index.v1+json");
  EXPECT_EQ(index.Header("Docker-Content-Digest"), img.index_digest);
  EXPECT_EQ(Sha256(index.body), img.index_digest);
  json idx = json::parse(index.body);
  // Checked before indexing: on a non-const json, operator[] adds null entries for what is missing
  // instead of failing.
  ASSERT_EQ(idx["manifests"].size(), 2u);
  EXPECT_EQ(idx["manifests"][0]["platform"]["architecture"], "amd64");
  EXPECT_EQ(idx["manifests"][0]["digest"], img.amd64_manifest_digest);
  EXPECT_EQ(idx["manifests"][1]["digest"], img.manifest_by_platform.at("linux/arm64"));
  EXPECT_EQ(idx["annotations"]["io.ctrimg.testenv.image"], "true");

  json manifest = json::parse(Fetch(v2 + "/manifests/" + img.amd64_manifest_digest).body);
  EXPECT_EQ(manifest["config"]["digest"], img.config_digest);
  json config = json::parse(Fetch(v2 + "/blobs/" + img.config_digest).body);
  // Compares the whole list, so the order of the layers counts as well.
  EXPECT_EQ(config["rootfs"]["diff_ids"], json(img.diff_ids));
  ASSERT_EQ(img.layer_digests.size(), 2u);
  // A layer has two digests: layer_digests covers the gzip bytes as served, diff_ids the data
  // after unpacking. Mixing them up would fail here.
  for (size_t i = 0; i < img.layer_digests.size(); ++i) {
    EXPECT_EQ(manifest["layers"][i]["digest"], img.layer_digests[i]);
    Answer layer = Fetch(v2 + "/blobs/" + img.layer_digests[i]);
    EXPECT_EQ(Sha256(layer.body), img.layer_digests[i]);
    EXPECT_EQ(static_cast<int64_t>(layer.body.size()), img.layer_sizes[i]);
    EXPECT_EQ(Sha256(Gunzip(layer.body)), img.diff_ids[i]);
  }
  // Each platform has layers of its own.
  json arm = json::parse(Fetch(v2 + "/manifests/" + img.manifest_by_platform.at("linux/arm64")).body);
  EXPECT_NE(arm["layers"][0]["digest"], img.layer_digests[0]);

  // Without an index the tag leads straight to the single manifest, so root_digest equals the
  // amd64 manifest's digest and index_digest stays empty.
  SeededImage docker = SeedImage(*reg, "library/busybox", "1", {.docker_media_types = true, .index = false});
  EXPECT_EQ(docker.index_digest, "");
  EXPECT_EQ(docker.root_digest, docker.amd64_manifest_digest);
  Answer m = Fetch(reg->base_url() + "/v2/library/busybox/manifests/1", {.method = "HEAD"});
  EXPECT_EQ(m.Header("Content-Type"), "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_EQ(m.Header("Docker-Content-Digest"), docker.root_digest);
}

// The standalone path of the offline demonstration: `seed`, then `serve
// --seed-dir`.
TEST(RegistryFixture, ServesASeedDirectoryWrittenByTheSeedTool) {
  const TempDir tmp("fixture-test-");
  const std::string dir = tmp / "seed";
  // The script path is a string literal macro, joined to its neighbours at compile time. The
  // tool's JSON report goes beside the seed directory, not into it.
  const std::string cmd = "python3 " CTRIMG_REGISTRY_SCRIPT_PATH " seed --seed-dir " + dir +
                          " --repo library/alpine --tag 3.20.3 --platform linux/amd64 --no-index"
                          " > " + dir + ".json";
  // Stops here if the tool failed, since the report could then be missing or incomplete and
  // parsing it would throw.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  json seeded = json::parse(std::ifstream(dir + ".json"));
  auto reg = TestRegistry::Start({.seed_dir = dir});
  const std::string v2 = reg->base_url() + "/v2/library/alpine";
  Answer m = Fetch(v2 + "/manifests/3.20.3");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.Header("Docker-Content-Digest"), seeded["root_digest"]);
  EXPECT_EQ(m.Header("Content-Type"), kManifestType);
  const std::string layer = seeded["layer_digests"][0];
  EXPECT_EQ(Sha256(Fetch(v2 + "/blobs/" + layer).body), layer);
}

TEST(RegistryFixture, ProxyTunnelsTlsToTheRegistryAndTokenServer) {
  // One registry plays both public hosts: the realm it announces is a name that reaches it through
  // the proxy alone.
  auto reg = TestRegistry::Start({.tls = true, .token_auth = true,
                                  .token_service = "registry.docker.io",
                                  .token_realm = "https://auth.docker.io/token"});
  reg->PutManifest("library/alpine", "3.20.3", kManifestType, "{}");
  // The proxy sends tunnels to this port whatever host was asked for. The client leaves resolving
  // the name to the proxy, but still checks the certificate against it, so the registry's
  // certificate must cover both names.
  auto proxy = TestProxy::Start(reg->port());
  const Call via = {.proxy = proxy->url()};

  Answer challenge = Fetch("https://registry-1.docker.io/v2/library/alpine/manifests/3.20.3", via);
  ASSERT_EQ(challenge.rc, CURLE_OK) << curl_easy_strerror(challenge.rc);
  EXPECT_EQ(challenge.status, 401);
  EXPECT_THAT(challenge.Header("WWW-Authenticate"),
              HasSubstr("realm=\"https://auth.docker.io/token\",service=\"registry.docker.io\""));
  Answer tok = Fetch("https://auth.docker.io/token?scope=repository%3Alibrary%2Falpine%3Apull"
                     "&service=registry.docker.io", via);
  ASSERT_EQ(tok.status, 200);
  // Copied from via to keep the proxy setting; without it the request would go to the real host.
  Call authed = via;
  authed.headers = {"Authorization: Bearer " + json::parse(tok.body).at("token").get<std::string>()};
  EXPECT_EQ(Fetch("https://registry-1.docker.io/v2/library/alpine/manifests/3.20.3", authed).status,
            200);
  // Challenge, token and authorized request each come from their own Fetch, so each opens its own
  // tunnel.
  EXPECT_EQ(proxy->connects(), 3);
  EXPECT_EQ(proxy->targets(), (std::vector<std::string>{"registry-1.docker.io:443",
                                                        "auth.docker.io:443",
                                                        "registry-1.docker.io:443"}));
  EXPECT_EQ(reg->token_requests(), 1);

  // A mapped target goes to its own port: here a plain registry, by plain HTTP.
  auto plain = TestRegistry::Start();
  proxy->MapHost("plain.test:80", plain->port());
  EXPECT_EQ(Fetch("http://plain.test/v2/", via).status, 200);
  // For plain HTTP the client opens no tunnel but sends the proxy a request with the full URL, so
  // it is recorded as forwarded and not as a connect.
  EXPECT_EQ(proxy->forwarded(), std::vector<std::string>{"http://plain.test/v2/"});
}

// Transfers run at once on one multi handle; with HTTP/2 and PIPEWAIT they
// share one connection. Gives each transfer's body size.
std::vector<size_t> FetchInParallel(const std::vector<std::string>& urls, bool http2) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Sized in full up front, because each handle keeps a pointer to its element and growing the
  // vector could move them.
  std::vector<Answer> answers(urls.size());
  std::vector<CURL*> handles;
  for (size_t i = 0; i < urls.size(); ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CAINFO, TestCA::Get().ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // Makes a transfer wait to see whether a connection being set up can be shared, instead of
    // opening its own at once. Otherwise four transfers started together could open four
    // connections even with HTTP/2.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    // Also ends the loop below if a server hangs. Result codes are not collected, so a failed
    // transfer shows up as a wrong body size.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answers[i]);
    curl_multi_add_handle(multi, h);
    handles.push_back(h);
  }
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    // Sleeps until a socket is ready, for at most a second, so the loop does not spin.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  std::vector<size_t> sizes;
  for (size_t i = 0; i < handles.size(); ++i) {
    // libcurl wants each easy handle detached before it is cleaned up, and the multi handle
    // cleaned up last.
    curl_multi_remove_handle(multi, handles[i]);
    curl_easy_cleanup(handles[i]);
    sizes.push_back(answers[i].body.size());
  }
  curl_multi_cleanup(multi);
  return sizes;
}

TEST(RegistryFixture, Http2FrontCountsClientConnections) {
  auto reg = TestRegistry::Start();
  const std::string digest = reg->PutBlob("r/x", std::string(5000, 'y'));
  auto front = Http2Front::Start(reg->port(), {"registry.front.test"});
  const std::string url = front->base_url() + "/v2/r/x/blobs/" + digest;

  Answer one = Fetch(url, {.http2 = true});
  ASSERT_EQ(one.rc, CURLE_OK) << curl_easy_strerror(one.rc);
  EXPECT_EQ(one.status, 200);
  // libcurl reports what was negotiated: 2_0 here, although the request asked for 2TLS.
  EXPECT_EQ(one.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(one.Header("Docker-Content-Digest"), digest);
  EXPECT_EQ(front->client_connections(), 1);

  const std::vector<std::string> urls(4, url);
  // The connection pool belongs to the multi handle and goes with it, so this call cannot reuse an
  // earlier connection: the count goes from 1 to 2.
  EXPECT_EQ(FetchInParallel(urls, true), std::vector<size_t>(4, 5000));
  EXPECT_EQ(front->client_connections(), 2);  // four streams on one connection
  EXPECT_EQ(FetchInParallel(urls, false), std::vector<size_t>(4, 5000));
  EXPECT_EQ(front->client_connections(), 6);  // HTTP/1.1: one connection each
  // One single fetch and two rounds of four: the registry sees every request, however few
  // connections the front took.
  EXPECT_EQ(reg->Requests().size(), 9u);

  // A client sees a loopback host as plain HTTP, so it reaches the front by
  // a registry name through the proxy.
  auto proxy = TestProxy::Start(front->port());
  Answer named = Fetch("https://registry-1.docker.io/v2/r/x/blobs/" + digest,
                       {.proxy = proxy->url(), .http2 = true});
  ASSERT_EQ(named.rc, CURLE_OK) << curl_easy_strerror(named.rc);
  EXPECT_EQ(named.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(named.body.size(), 5000u);
  // The tunnel ends at the front, so the named request adds one client connection to the six
  // before it.
  EXPECT_EQ(front->client_connections(), 7);
}

TEST(RegistryFixture, StartReportsTheServersOutputWhenItDies) {
  const TempDir tmp("fixture-test-");
  const std::string script = tmp / "dying-registry.py";
  std::ofstream(script) << "import sys\nprint('cannot bind: boom', file=sys.stderr)\nsys.exit(3)\n";
  ::setenv("CTRIMG_REGISTRY_SCRIPT", script.c_str(), 1);
  try {
    TestRegistry::Start();
    // Records the failure without leaving the test, so the variable is still unset below and does
    // not reach later tests.
    ADD_FAILURE() << "Start succeeded with a dying server";
  } catch (const std::runtime_error& e) {
    // The message must carry both the exit status and the server's own output, or a failed start
    // could not be diagnosed from the test log.
    EXPECT_THAT(e.what(), HasSubstr("exited with status 3 before it was ready"));
    EXPECT_THAT(e.what(), HasSubstr("cannot bind: boom"));
  }
  ::unsetenv("CTRIMG_REGISTRY_SCRIPT");
}

}  // namespace
}  // namespace ctrimg::testenv
