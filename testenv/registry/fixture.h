// Test-only stand-ins for the network peers of a pull: an OCI distribution
// registry with a token server, a CONNECT proxy, and an HTTP/2 TLS front.
// The servers are python3 processes (testenv/registry/registry.py) and
// nghttpx; this library starts them as children, seeds and scripts them over
// a control listener on loopback, and reads back what they saw.
//
// Never linked into the product.
//
// Error reporting: every call that cannot do its job (a server that does not
// start or died, a control request that fails) throws std::runtime_error
// whose text carries the server's standard error. GoogleTest reports such an
// exception as a failure of the running test.
//
// Processes: each server is a child of the calling process, killed by the
// owning object's destructor, and also by the kernel when the thread that
// started it ends (PR_SET_PDEATHSIG), so nothing outlives a crashed test.
// Start servers from a thread that lives as long as the object (the test's
// own thread).
//
// The script is found at the path compiled in (the source tree); the
// environment variable CTRIMG_REGISTRY_SCRIPT overrides it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ctrimg::testenv {

// A certificate authority made once per process in a temporary directory with
// the openssl CLI, and the server certificates it issues.
struct TestCA {
  static const TestCA& Get();
  std::string dir;      // the temporary directory holding every file below
  std::string ca_file;  // PEM of the CA certificate
  std::string empty_dir;  // an empty directory, for SSL_CERT_DIR
  // A server certificate and key (paths to PEM files) valid for `names`
  // (DNS names, or IPv4/IPv6 literals which become IP entries). Cached per
  // set of names; thread-safe.
  std::pair<std::string, std::string> IssueServerCert(
      const std::vector<std::string>& names) const;
  // A client certificate and key (PEM files) with this common name.
  std::pair<std::string, std::string> IssueClientCert(const std::string& name) const;
  // Sets SSL_CERT_FILE to ca_file and SSL_CERT_DIR to an empty directory for
  // this process, so that the HTTP client trusts only the test CA. Call it
  // before the HTTP client first reads them.
  void TrustInThisProcess() const;
};

// Names every TLS server of the fixture is valid for, before the names a test
// adds: "localhost", "127.0.0.1", "registry-1.docker.io", "auth.docker.io".
const std::vector<std::string>& DefaultTlsNames();

struct RegistryOptions {
  // Listen address: "127.0.0.1", or "::1" for a registry at "[::1]:PORT".
  std::string listen = "127.0.0.1";
  bool tls = false;
  // Requests under /v2/ without a valid Bearer token get 401 and
  //   WWW-Authenticate: Bearer realm="<realm>",service="<service>",
  //                     scope="repository:<repo>:pull"
  // (no scope for /v2/ itself). A token that the server did not issue for
  // this service gets error="invalid_token"; one that does not grant pull on
  // the repository gets error="insufficient_scope". The token server at
  // /token on the same listener grants pull on every repository that holds
  // content and nothing else, like a public registry's anonymous tokens.
  bool token_auth = false;
  std::string token_service = "registry.test";
  // The realm sent in challenges; "" means base_url() + "/token". A test that
  // reaches the registry through the proxy sets, e.g.,
  // "https://auth.docker.io/token".
  std::string token_realm{};
  std::vector<std::string> tls_names{};  // extra names in the server certificate
  // "USER:PASSWORD": every repository is private; the token server grants
  // pull only to a token request with this login as Basic authorization,
  // and answers 401 to one with another login.
  std::string login{};
  // The token server also grants pull to a refresh-token POST
  // (grant_type=refresh_token) with this token; another gets 401.
  std::string refresh_token{};
  // Instead of tokens, /v2/ requires "Authorization: Basic" with `login`
  // (401 with WWW-Authenticate: Basic realm="ctrimg-test" otherwise).
  bool basic_auth = false;
  // With tls: the server requires a client certificate issued by the test CA.
  bool require_client_cert = false;
  // Pushes (with token_auth): the token server grants push (and pull) on
  // any repository to the login, and with `anonymous_push` to anonymous
  // requests when there is no login; `deny_push` grants push to nobody, as
  // a token server that lets a login read only. Requests that need push
  // and lack it get 401 with error="insufficient_scope" and the scope
  // "repository:<repo>:pull,push".
  bool anonymous_push = false;
  bool deny_push = false;
  // Uploads are refused with 405, as a pull-only mirror refuses them.
  bool read_only = false;
  // Upload answers give absolute URLs in "Location" (relative by default).
  bool absolute_locations = false;
  // Content to serve from the start: a directory written by
  // `registry.py seed` (as the offline demonstration serves its image).
  std::string seed_dir{};
};

// A scripted deviation from the normal answer. Rules are kept in the order
// added; a request uses the first rule that matches it and has uses left, so
// a sequence of answers (401, 401, then normal) is rules of count 1 added in
// that order. Requests to /token are matched as well (their path is "/token").
struct Fault {
  std::string method;      // "" = any; else exact, e.g. "HEAD"
  std::string path_regex;  // Python regex searched in the path (no query); "" = any
  int count = 1;           // the next `count` matching requests; < 0: always
  // Non-zero: answer with this status, the headers below and `body` instead
  // of the normal answer (HEAD gets the headers only). Zero: the normal
  // answer, changed by the fields below.
  int status = 0;
  // Each name given here replaces every header of that name in the answer;
  // a name given twice is sent twice (e.g. two WWW-Authenticate challenges).
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers removed from the answer, names compared without case. Without
  // "Content-Length" a GET body is sent chunked.
  std::vector<std::string> drop_headers;
  std::string body;  // body of a status answer
  // Announce the full length, send this many body bytes, then close the
  // connection. -1: send the whole body.
  int64_t cut_after_bytes = -1;
  bool ignore_range = false;   // answer 200 with the whole body to a Range request
  std::string content_range;   // sent instead of the right Content-Range (206 kept)
  // Gzip the body ("Content-Encoding: gzip", sent chunked) when the request's
  // Accept-Encoding names gzip; otherwise the answer is unchanged.
  bool gzip = false;
  // For an upload's PATCH or PUT, `cut_after_bytes` and `stall_seconds`
  // apply to the request body instead: the registry keeps that many bytes
  // in the session (after waiting `stall_seconds` there), then closes the
  // connection without an answer; a stall alone waits before reading the
  // body, then goes on normally.
  // Stall: after the headers and `cut_after_bytes` body bytes (0 bytes when
  // it is -1), send nothing for this long; then close the connection if
  // cut_after_bytes was given, else send the rest of the answer normally.
  double stall_seconds = 0;
  // Drip: send the body (after the headers) in pieces of this many bytes,
  // `drip_seconds` apart, to its end. 0: no drip.
  int64_t drip_bytes = 0;
  double drip_seconds = 0;
};

// What the registry received for pushes since its start or Reset.
struct UploadStats {
  int64_t bytes = 0;   // upload body bytes received (PATCH, PUT, POST ?digest=)
  int mounts = 0;      // blobs mounted from another repository
  int sessions = 0;    // upload sessions opened
  int open = 0;        // sessions neither finished nor cancelled
};

// Header names compared without regard to case, so that find("Range") and
// find("range") both work (HTTP/2 clients send lower-case names).
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::multimap<std::string, std::string, HeaderNameLess>;

struct LoggedRequest {
  std::string method, path, query;  // query without "?", "" if none
  HeaderMap headers;
  int status = 0;  // the status answered
};

// What SeedImage builds. Defaults: an OCI index with linux/amd64 and
// linux/arm64 manifests, two gzip layers of four generated files each.
struct ImageRecipe {
  int layers = 2;
  int files_per_layer = 4;
  int64_t bytes_per_file = 1024;
  // Generated file contents: random (incompressible) or repetitive text.
  bool compressible = false;
  // Instead of generated files, layer i is a tar of directory layer_dirs[i]
  // (entries as found, whiteout files included). Overrides `layers`.
  std::vector<std::string> layer_dirs;
  std::vector<std::string> platforms = {"linux/amd64", "linux/arm64"};
  bool docker_media_types = false;  // Docker schema 2 types instead of OCI
  bool index = true;  // false: the tag names the first platform's manifest
  bool gzip_layers = true;  // false: uncompressed tar layers
  // zlib level of gzip layers. 0 stores the data in valid gzip framing
  // uncompressed: seeding a GiB of random files then takes seconds, not minutes.
  int gzip_level = 1;
  uint64_t seed = 1;  // different seeds give different content
};

// Digests of a seeded image; every descriptor's content is in the registry.
// Layer and config fields describe the linux/amd64 manifest (the first
// platform when amd64 is not among them). Each platform has its own layers.
struct SeededImage {
  std::string index_digest;           // "" when ImageRecipe::index is false
  std::string amd64_manifest_digest;  // the manifest described below
  std::string config_digest;
  std::vector<std::string> layer_digests;
  std::vector<std::string> diff_ids;
  // Every blob and manifest of the image, for tests that look at sizes.
  std::string root_digest;      // index, or the manifest when there is none
  std::string root_media_type;
  int64_t root_size = 0;
  std::vector<int64_t> layer_sizes;
  std::map<std::string, std::string> manifest_by_platform;  // "linux/arm64" -> digest
};

// The registry answers, besides the OCI paths /v2/, /v2/<repo>/manifests/<ref>
// and /v2/<repo>/blobs/<digest> (HEAD and GET; "Range: bytes=N-" and
// "bytes=N-M" get 206 with Content-Range, an unsatisfiable range 416; missing
// content 404 with MANIFEST_UNKNOWN, BLOB_UNKNOWN or NAME_UNKNOWN documents),
// and pushes as registries take them: POST /v2/<repo>/blobs/uploads/ opens a
// session (202, "Location" with a "_state" that every answer renews: only
// the latest is taken for PATCH and PUT, 400 BLOB_UPLOAD_INVALID otherwise;
// "Range: 0-END"), with ?mount=D&from=R it mounts (201, or a session when R
// lacks D or the token does not grant pull on R), with ?digest=D it takes
// the whole blob; PATCH appends (a "Content-Range" that does not start at
// the session's size gets 416), PUT ?digest=D finishes (400 DIGEST_INVALID
// on a mismatch, the session then gone), GET gives the status (204 with
// "Range"), DELETE cancels; a session not known gets 404
// BLOB_UPLOAD_UNKNOWN. PUT /v2/<repo>/manifests/<ref> stores a manifest
// under its "Content-Type" once every blob and child manifest it names is
// in the repository (400 MANIFEST_BLOB_UNKNOWN or MANIFEST_UNKNOWN):
//   /token                      the anonymous token server (see RegistryOptions)
//   /_redirect/<n>/<path>       307 to /_redirect/<n-1>/<path>, ..., then to
//                               /<path>: n redirects in a row, query kept
//   /_storage/<digest>          any stored blob, never authorized: a storage
//                               host to redirect blob requests to (reach it as
//                               "localhost:PORT" to make it another host)
class TestRegistry {
 public:
  static std::unique_ptr<TestRegistry> Start(RegistryOptions opts = {});
  ~TestRegistry();  // stops the process
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  std::string host() const;      // "127.0.0.1:PORT" ("[::1]:PORT" on IPv6)
  int port() const;
  std::string base_url() const;  // "http(s)://" + host()
  const RegistryOptions& options() const;

  // Content is stored per repository, as a registry links blobs and
  // manifests to repositories; the same blob may be put in several.
  std::string PutBlob(const std::string& repo, const std::string& data);  // "sha256:..."
  // A blob read from the file at each request (never held in memory). The
  // digest is computed here; the file must stay until the registry stops.
  std::string PutBlobFile(const std::string& repo, const std::string& path);
  // A blob served under `digest` whatever the data is: for tests of a client
  // that must notice content that does not match its digest.
  void PutBlobAs(const std::string& repo, const std::string& digest, const std::string& data);
  // A generated blob of `size` bytes that uses neither memory nor disk: the
  // 65536-byte block whose 32-byte piece j is SHA-256("<seed>:<j>"),
  // repeated and cut to size. Hashing it takes the server about 1 s per GiB.
  std::string PutPatternBlob(const std::string& repo, int64_t size, uint64_t seed = 1);
  // Stored by digest and, if a tag is given, by tag; returns the digest.
  std::string PutManifest(const std::string& repo, const std::string& tag_or_empty,
                          const std::string& media_type, const std::string& body);
  void Tag(const std::string& repo, const std::string& tag, const std::string& digest);

  void AddFault(const Fault& f);
  void ClearFaults();

  // Every request answered so far (control requests excluded), in order.
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();

  int token_requests() const;                // requests to /token
  // TLS connections accepted so far, and how many of them resumed an
  // earlier session.
  std::pair<int, int> tls_connections() const;
  // Their raw query strings (the form body of a POST).
  std::vector<std::string> token_queries() const;
  std::string token_realm() const;           // the realm sent in challenges
  UploadStats upload_stats() const;
  // A token the registry accepts for these scopes
  // (e.g. "repository:library/alpine:pull"), as the token server would give.
  std::string IssueToken(const std::vector<std::string>& scopes) const;

  // Clears faults, the request log and the token counters; content stays.
  void Reset();

  // The server's standard error so far (it logs nothing per request).
  std::string ServerLog() const;

  struct Impl;
 private:
  friend SeededImage SeedImage(TestRegistry&, const std::string&, const std::string&,
                               const ImageRecipe&);
  explicit TestRegistry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a generated image (tar+gzip layers, an OCI or Docker config with
// rootfs.diff_ids, one manifest per platform, an index) marked in its
// annotations as a local test image, and pushes it under repo:tag.
SeededImage SeedImage(TestRegistry& reg, const std::string& repo, const std::string& tag,
                      const ImageRecipe& recipe = {});

// A CONNECT proxy on loopback. CONNECT host:port is tunnelled to
// 127.0.0.1:<mapped port>; unmapped targets go to the default port. Plain
// HTTP requests in absolute form ("GET http://host:port/...") are forwarded
// the same way, one request per connection.
class TestProxy {
 public:
  static std::unique_ptr<TestProxy> Start(int default_target_port);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  void MapHost(const std::string& host_port, int local_port);  // "auth.docker.io:443"
  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const;
  int connects() const;                   // CONNECT requests received
  std::vector<std::string> targets() const;  // their "host:port", in order
  std::vector<std::string> forwarded() const;  // absolute URLs of plain requests

  struct Impl;
 private:
  explicit TestProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Debian's nghttpx terminating TLS (ALPN h2 and http/1.1) in front of a
// plain-HTTP backend on loopback, behind a counting TCP relay so that the
// connections clients open can be counted exactly.
class Http2Front {
 public:
  // `names`: the certificate's names ("" entries ignored); DefaultTlsNames()
  // are always included.
  static std::unique_ptr<Http2Front> Start(int backend_port,
                                           const std::vector<std::string>& names = {});
  ~Http2Front();
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  int port() const;
  std::string base_url() const;     // "https://127.0.0.1:PORT"
  int client_connections() const;   // TCP connections accepted from clients

  struct Impl;
 private:
  explicit Http2Front(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A slow link on loopback: every TCP connection accepted is relayed to
// 127.0.0.1:<target_port>, each direction carrying at most `mib_per_second`
// (0: unlimited), and every round trip taking `rtt_ms` longer, as a proxy, a
// long link or a CDN's per-connection limit makes it. Put it in front of the
// CONNECT proxy (HTTPS_PROXY = its url()) to slow every tunnel.
class TestLink {
 public:
  static std::unique_ptr<TestLink> Start(int target_port, double mib_per_second, double rtt_ms);
  ~TestLink();
  TestLink(const TestLink&) = delete;
  TestLink& operator=(const TestLink&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  int connections() const;  // accepted so far

  struct Impl;
 private:
  explicit TestLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ctrimg::testenv
