/*
 * Runs the helper processes that tests talk to (a registry, a proxy, an HTTP/2 front and a
 * rate-limited link) and steers them over local HTTP. StartScript launches one mode of registry.py
 * as a Child, waits for the port file it writes, and builds the Control that carries later calls.
 * The public classes are handles: Start turns options into flags and launches, and the other
 * methods send control requests or read what the handle holds. Certificates come from a single CA
 * per process, made with openssl on first use. A child that dies early or a refused control call
 * surfaces as std::runtime_error with that child's log.
 */
#include "testenv/registry/fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "testenv/temp_dir.h"
#include "oci/digest.h"

namespace ctrimg::testenv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The "not ready after 30 s" messages below spell this value out, so change them together.
constexpr auto kReadyTimeout = 30s;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// An unset and an empty variable both fall back to the path fixed at build time.
std::string ScriptPath() {
  if (const char* p = std::getenv("CTRIMG_REGISTRY_SCRIPT"); p != nullptr && *p != '\0') {
    return p;
  }
  return CTRIMG_REGISTRY_SCRIPT_PATH;
}

// A file that cannot be opened reads as an empty string, so callers that must tell the two apart
// check for existence first, as WaitForPortFile does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process whose standard output and error go to a log file. It is
// killed when this object goes, or by the kernel when the starting thread
// ends.
class Child {
 public:
  // The child inherits nothing but /dev/null as input and the log as output and error. A failed
  // exec does not throw here: it shows up later as exit status 127.
  Child(const std::vector<std::string>& argv, const std::string& log_path)
      : name_(argv.at(0)), log_path_(log_path) {
    // The argument array is built before the fork, because allocating memory in the child is not
    // async-signal-safe. It points into argv, which outlives the exec, and ends with the null
    // pointer that execvp needs.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // O_TRUNC means a log path used again keeps just the latest run. O_CLOEXEC keeps these
    // descriptors out of other children; dup2 clears the flag on the copies at 0, 1 and 2.
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) Fail("open " + log_path + ": " + std::strerror(errno));
    // Taken before the fork, so the child can compare it with its parent after asking for the
    // death signal.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent ended before prctl took effect, no signal would ever come. The child has
      // then been given a new parent, so a differing pid tells it to leave by itself.
      if (::getppid() != parent) ::_exit(127);
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::close_range(3, ~0U, 0);
      ::execvp(args[0], args.data());
      // Descriptor 2 is already the log, so this text appears in what FailWithLog reports. The
      // length leaves out the terminating zero byte.
      const char msg[] = "exec failed\n";
      [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    // Saved at once, since the two closes may overwrite errno.
    const int fork_errno = errno;
    ::close(log_fd);
    ::close(null_fd);
    // Thrown after both descriptors are closed. The destructor does not run for a constructor that
    // throws, and there is no process to stop.
    if (pid_ < 0) Fail(std::string("fork: ") + std::strerror(fork_errno));
  }

  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the process has ended (it is reaped then).
  bool Exited() {
    // A pid of -1 means already reaped. Answering here keeps waitpid and kill away from a number
    // the system may have given to another process.
    if (pid_ <= 0) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so this never blocks. The status
    // can be collected just once, hence the copy in status_ for ExitText.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return true;
    }
    return false;
  }

  // Asks with SIGTERM first, so the child can shut down, and forces the end if it does not.
  // Calling it again is harmless, because Exited() then returns true at once.
  void Stop() {
    if (Exited()) return;
    ::kill(pid_, SIGTERM);
    // Up to 300 waits of 10 ms, so about 3 seconds of grace. Each Exited() call also reaps the
    // child as soon as it ends.
    for (int i = 0; i < 300 && !Exited(); ++i) std::this_thread::sleep_for(10ms);
    if (!Exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      // The blocking waitpid has reaped the child, so the pid must be forgotten here just as in
      // Exited().
      pid_ = -1;
    }
  }

  std::string Log() const { return ReadFile(log_path_); }

  [[noreturn]] void FailWithLog(const std::string& what) const {
    Fail(what + "\n--- " + name_ + " output ---\n" + Log());
  }

  // Meaningful only once Exited() has returned true: the initial status_ of 0 would read as
  // "exited with status 0". RunTool compares against that exact wording, so keep the two in step.
  std::string ExitText() const {
    if (WIFEXITED(status_)) return "exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "ended";
  }

 private:
  std::string name_;
  std::string log_path_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// Runs a command to its end; fails with its output when it does not succeed.
void RunTool(const std::vector<std::string>& argv, const std::string& log_path) {
  // If the failure below throws, unwinding destroys this object, which has nothing left to stop
  // because the loop ends after the child is reaped.
  Child c(argv, log_path);
  while (!c.Exited()) std::this_thread::sleep_for(2ms);
  if (c.ExitText() != "exited with status 0") {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    c.FailWithLog(cmd + c.ExitText());
  }
}

// Waits for the JSON port file a server writes when it is ready.
json WaitForPortFile(Child& child, const std::string& path, const std::string& what) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      // Parsing without exceptions turns a file that is still empty or half written into a
      // discarded value, and the loop simply tries again.
      json j = json::parse(ReadFile(path), nullptr, false);
      if (!j.is_discarded()) return j;
    }
    // Checked after the file, so a server that cannot start is reported within about 10 ms of its
    // end, with its log, instead of after the full timeout.
    if (child.Exited()) child.FailWithLog(what + " " + child.ExitText() + " before it was ready");
    std::this_thread::sleep_for(10ms);
  }
  child.FailWithLog(what + " not ready after 30 s");
}

void CurlInitOnce() {
  // curl_global_init is not thread-safe in every libcurl build, so call_once makes concurrent
  // first calls wait for a single run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl treats a return value other than the number of bytes it passed as a write error and aborts
// the transfer, so the full size * n must be reported.
size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Percent-encodes a value for use in a query, so that "library/app" becomes "library%2Fapp" and an
// "&" cannot start another parameter. The result is allocated by curl and has to go back through
// curl_free.
std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// JSON requests to a server's control listener.
class Control {
 public:
  Control(int port, std::string secret, Child* child)
      : port_(port), secret_header_("X-Control-Secret: " + std::move(secret)), child_(child) {}

  json Get(const std::string& path) const { return Call("GET", path, nullptr); }
  json Post(const std::string& path, const std::string& body) const {
    return Call("POST", path, &body);
  }
  // A json value is serialized, while a std::string goes out byte for byte through the overload
  // above. Callers with nothing to send pass std::string(), which posts a body of zero bytes.
  json Post(const std::string& path, const json& body) const { return Post(path, body.dump()); }

 private:
  // A null body means a request without one; a non-null body makes it a POST even when empty. Each
  // call uses its own curl handle, so calls share no connection or curl state.
  json Call(const char* method, const std::string& path, const std::string* body) const {
    CurlInitOnce();
    CURL* h = curl_easy_init();
    if (h == nullptr) Fail("curl_easy_init failed");
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string answer;
    // An empty "Expect:" removes the header curl may add to larger posts, which would make it wait
    // for a "100 Continue" before sending the body.
    curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
    hdrs = curl_slist_append(hdrs, "Content-Type: application/octet-stream");
    hdrs = curl_slist_append(hdrs, secret_header_.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The test may point the process at a proxy; control traffic never uses it.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    // Limits the whole transfer to 600 seconds, not just the connect, which leaves room for
    // requests that make the server do long work.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl keeps this pointer without copying, so the body must live until curl_easy_perform
      // returns. The explicit size below lets it contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    // The handle refers to this list during the transfer, so it is freed only after the handle.
    curl_slist_free_all(hdrs);
    std::string what = std::string("control ") + method + " " + path;
    if (rc != CURLE_OK) child_->FailWithLog(what + ": " + curl_easy_strerror(rc));
    json j = json::parse(answer, nullptr, false);
    // Nothing but 200 with a JSON body counts as success: a 204, or a 200 with an empty answer,
    // fails too.
    if (status != 200 || j.is_discarded()) {
      child_->FailWithLog(what + ": status " + std::to_string(status) + ": " + answer);
    }
    return j;
  }

  int port_;
  std::string secret_header_;
  // Not owned; used to quote the server's log in errors. The Child must outlive the calls made
  // through this object.
  Child* child_;
};

// One mode of registry.py, started in `dir` and ready: its listener's port
// and its control listener.
struct ScriptServer {
  // Held by pointer so that moving a ScriptServer leaves the Child at the same address, which the
  // Control's raw pointer relies on. Being declared first, it is also destroyed after the Control.
  std::unique_ptr<Child> child;
  std::unique_ptr<Control> control;
  int port = 0;
};

// Each call needs a directory of its own: a "port" file left there by an earlier server would be
// taken for this one's. If startup fails, unwinding destroys the Child and so stops the process.
ScriptServer StartScript(const std::string& mode, std::vector<std::string> flags,
                         const std::string& dir) {
  std::vector<std::string> argv = {"python3", ScriptPath(), mode, "--port-file", dir + "/port"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  ScriptServer s;
  s.child = std::make_unique<Child>(argv, dir + "/" + mode + ".log");
  json ports = WaitForPortFile(*s.child, dir + "/port", "registry.py " + mode);
  s.port = ports.at("port").get<int>();
  s.control = std::make_unique<Control>(ports.at("control_port").get<int>(),
                                       ports.at("control_secret").get<std::string>(), s.child.get());
  return s;
}

// Reads in pieces of 1 MiB, so memory use does not grow with the file.
std::string Sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  transfer::Sha256 hash;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually sets the end-of-file state and still delivers data, so the bytes are
    // counted with gcount(). A file of 1.5 MiB gives one read of 1048576 bytes and one of 524288,
    // then the loop ends.
    hash.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  return hash.Digest();
}

bool IsIpLiteral(const std::string& name) {
  return !name.empty() && (name.find(':') != std::string::npos ||
                           std::all_of(name.begin(), name.end(), [](char c) {
                             return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
                           }));
}

// Puts the defaults first and drops empty or repeated extras. The result is therefore never empty,
// and its first name, which IssueServerCert uses as the common name, is "localhost".
std::vector<std::string> WithDefaultNames(const std::vector<std::string>& extra) {
  std::vector<std::string> names = DefaultTlsNames();
  for (const auto& n : extra) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  return names;
}

// Waits until a Unix socket accepts connections, or the child dies.
void WaitForUnixSocket(Child& child, const std::string& path, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket. Connecting is the test, because the socket file can exist
    // before the server listens on it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return;
    if (child.Exited()) child.FailWithLog(what + " " + child.ExitText() + " before it was ready");
    std::this_thread::sleep_for(10ms);
  }
  child.FailWithLog(what + " not ready after 30 s");
}

// A fresh CA, kept in a directory removed when the process ends.
struct CAFiles {
  // Declared first because the paths below are built from it.
  TempDir dir{"ctrimg-test-ca-"};
  std::string key = dir.str() + "/ca.key";
  std::string cert = dir.str() + "/ca.pem";
  std::string empty = dir.str() + "/empty";
  // Guards issued and serial, and is held while openssl runs, so certificates are made one at a
  // time.
  std::mutex mu;
  // Sorted names to the paths of certificate and key, in that order.
  std::map<std::vector<std::string>, std::pair<std::string, std::string>> issued;
  int serial = 0;
};

CAFiles& CA() {
  // Built on the first call, with initialization that C++ makes thread-safe, and destroyed at
  // normal process exit.
  static CAFiles files;
  return files;
}

}  // namespace

// Compares names without regard to ASCII case, so "Content-Type" and "content-type" are equivalent
// keys. The casts matter because tolower is undefined for negative char values.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

const std::vector<std::string>& DefaultTlsNames() {
  // Two Docker Hub hosts are included, so a client that reaches a local server under one of those
  // names still finds it in the certificate.
  static const std::vector<std::string> names = {"localhost", "127.0.0.1",
                                                 "registry-1.docker.io", "auth.docker.io"};
  return names;
}

// ------------------------------------------------------------------ TestCA

const TestCA& TestCA::Get() {
  // The lambda runs once, and concurrent callers wait for it. If openssl fails, the exception
  // leaves the static uninitialized and the next call tries again.
  static const TestCA ca = [] {
    CAFiles& f = CA();
    fs::create_directories(f.empty);
    RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f.key, "-out", f.cert, "-days", "7", "-subj",
             "/CN=ctrimg test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            f.dir.str() + "/ca.log");
    TestCA out;
    out.dir = f.dir.str();
    out.ca_file = f.cert;
    out.empty_dir = f.empty;
    return out;
  }();
  return ca;
}

std::pair<std::string, std::string> TestCA::IssueServerCert(
    const std::vector<std::string>& names) const {
  if (names.empty()) Fail("a server certificate needs at least one name");
  CAFiles& f = CA();
  // The cache key is sorted so that the same names in another order reuse one certificate. The
  // certificate keeps the order of the request that first made it.
  std::vector<std::string> key_names = names;
  std::sort(key_names.begin(), key_names.end());
  std::lock_guard lock(f.mu);
  if (auto it = f.issued.find(key_names); it != f.issued.end()) return it->second;
  // Server and client certificates share this counter, so neither file names nor serial numbers
  // collide: the first issued gets 1 and serial 1001, the next 2 and 1002.
  const std::string base = dir + "/server" + std::to_string(++f.serial);
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) {
    san += (i ? "," : "") + std::string(IsIpLiteral(names[i]) ? "IP:" : "DNS:") + names[i];
  }
  {
    // The enclosing block closes the stream, so the file is fully written before openssl reads it.
    std::ofstream ext(base + ".ext");
    ext << san << "\nbasicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  }
  // Makes the key and a signing request; -nodes leaves the key unencrypted, so nothing asks for a
  // passphrase.
  RunTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + names[0]},
          base + ".log");
  // Signs the request with the CA. The extensions come from the .ext file, which is where the host
  // names enter the certificate.
  RunTool({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_file, "-CAkey", f.key,
           "-set_serial", std::to_string(1000 + f.serial), "-days", "7", "-extfile", base + ".ext",
           "-out", base + ".pem"},
          base + ".log");
  // Reached only when both openssl runs succeeded, since RunTool throws otherwise, so a failed
  // attempt is never cached.
  return f.issued[key_names] = {base + ".pem", base + ".key"};
}

// Unlike server certificates these are not cached: each call makes a new key and certificate, even
// for the same name, which goes into the subject's common name.
std::pair<std::string, std::string> TestCA::IssueClientCert(const std::string& name) const {
  CAFiles& f = CA();
  std::lock_guard lock(f.mu);
  const std::string base = dir + "/client" + std::to_string(++f.serial);
  {
    std::ofstream ext(base + ".ext");
    ext << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
  }
  RunTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name},
          base + ".log");
  RunTool({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_file, "-CAkey", f.key,
           "-set_serial", std::to_string(1000 + f.serial), "-days", "7", "-extfile", base + ".ext",
           "-out", base + ".pem"},
          base + ".log");
  return {base + ".pem", base + ".key"};
}

// OpenSSL reads these variables when it loads its default trust paths, so call this before
// creating TLS contexts. The empty directory hides the system's certificates, leaving the test CA
// as the sole default root. Children started later inherit both settings.
void TestCA::TrustInThisProcess() const {
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
}

// ------------------------------------------------------------------ TestRegistry

struct TestRegistry::Impl {
  RegistryOptions opts;
  // Declared before the server so that it is destroyed after it: the process has stopped before
  // its data and log are removed.
  TempDir dir{"ctrimg-registry-"};
  ScriptServer server;
  std::string realm;
};

TestRegistry::TestRegistry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestRegistry::~TestRegistry() = default;

std::unique_ptr<TestRegistry> TestRegistry::Start(RegistryOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  const std::string d = impl->dir.str();
  fs::create_directories(d + "/data");
  std::vector<std::string> argv = {"--listen", opts.listen, "--data-dir", d + "/data",
                                   "--token-service", opts.token_service};
  if (opts.tls) {
    auto [cert, key] = TestCA::Get().IssueServerCert(WithDefaultNames(opts.tls_names));
    argv.insert(argv.end(), {"--tls-cert", cert, "--tls-key", key});
  }
  // Client certificates are checked during the TLS handshake, so the option has no effect without
  // tls.
  if (opts.tls && opts.require_client_cert) argv.insert(argv.end(), {"--tls-client-ca", TestCA::Get().ca_file});
  if (!opts.login.empty()) argv.insert(argv.end(), {"--login", opts.login});
  if (!opts.refresh_token.empty()) argv.insert(argv.end(), {"--refresh-token", opts.refresh_token});
  if (opts.basic_auth) argv.push_back("--basic-auth");
  if (opts.token_auth) argv.push_back("--token-auth");
  if (opts.anonymous_push) argv.push_back("--anonymous-push");
  if (opts.deny_push) argv.push_back("--deny-push");
  if (opts.read_only) argv.push_back("--read-only");
  if (opts.absolute_locations) argv.push_back("--absolute-locations");
  if (!opts.token_realm.empty()) argv.insert(argv.end(), {"--token-realm", opts.token_realm});
  if (!opts.seed_dir.empty()) argv.insert(argv.end(), {"--seed-dir", opts.seed_dir});
  impl->server = StartScript("serve", argv, d);
  auto reg = std::unique_ptr<TestRegistry>(new TestRegistry(std::move(impl)));
  // Set after the start, because the default realm contains the port, which is known only once the
  // server has reported it.
  reg->impl_->realm = opts.token_realm.empty() ? reg->base_url() + "/token" : opts.token_realm;
  return reg;
}

std::string TestRegistry::host() const {
  const std::string& a = impl_->opts.listen;
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 5000
  // gives "[::1]:5000".
  return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" +
         std::to_string(impl_->server.port);
}
int TestRegistry::port() const { return impl_->server.port; }
std::string TestRegistry::base_url() const {
  return std::string(impl_->opts.tls ? "https://" : "http://") + host();
}
const RegistryOptions& TestRegistry::options() const { return impl_->opts; }

std::string TestRegistry::PutBlob(const std::string& repo, const std::string& data) {
  return impl_->server.control->Post("/blobs?repo=" + Escape(repo), data).at("digest");
}

std::string TestRegistry::PutBlobFile(const std::string& repo, const std::string& path) {
  // Made absolute so that the path does not depend on the server's working directory. The request
  // carries the path and digest, not the content, so a large file is not loaded into memory here.
  const std::string abs = fs::absolute(path).string();
  json req = {{"repo", repo}, {"path", abs}, {"digest", Sha256File(abs)}};
  return impl_->server.control->Post("/blobs/file", req).at("digest");
}

void TestRegistry::PutBlobAs(const std::string& repo, const std::string& digest,
                             const std::string& data) {
  // The caller's digest is sent as given and not compared with the data here, so a test can pass a
  // pair that does not match.
  impl_->server.control->Post("/blobs?repo=" + Escape(repo) + "&digest=" + Escape(digest), data);
}

std::string TestRegistry::PutPatternBlob(const std::string& repo, int64_t size, uint64_t seed) {
  json req = {{"repo", repo}, {"size", size}, {"seed", seed}};
  return impl_->server.control->Post("/blobs/pattern", req).at("digest");
}

std::string TestRegistry::PutManifest(const std::string& repo, const std::string& tag_or_empty,
                                      const std::string& media_type, const std::string& body) {
  // The body is posted as raw bytes and not parsed here, because reformatting the JSON would
  // change its digest. An empty tag leaves the parameter out altogether.
  std::string q = "/manifests?repo=" + Escape(repo) + "&media_type=" + Escape(media_type);
  if (!tag_or_empty.empty()) q += "&tag=" + Escape(tag_or_empty);
  return impl_->server.control->Post(q, body).at("digest");
}

void TestRegistry::Tag(const std::string& repo, const std::string& tag, const std::string& digest) {
  impl_->server.control->Post("/tags", json{{"repo", repo}, {"tag", tag}, {"digest", digest}});
}

void TestRegistry::AddFault(const Fault& f) {
  // Headers travel as an array of [name, value] pairs instead of an object, which could hold a
  // name only once.
  json headers = json::array();
  for (const auto& [k, v] : f.headers) headers.push_back({k, v});
  // The body goes as base64 because a JSON string must be valid UTF-8 and a fault's body may be
  // arbitrary bytes.
  json req = {{"method", f.method},
              {"path_regex", f.path_regex},
              {"count", f.count},
              {"status", f.status},
              {"headers", headers},
              {"drop_headers", f.drop_headers},
              {"body_b64", Base64Encode(f.body)},
              {"cut_after_bytes", f.cut_after_bytes},
              {"ignore_range", f.ignore_range},
              {"content_range", f.content_range},
              {"gzip", f.gzip},
              {"stall_seconds", f.stall_seconds},
              {"drip_bytes", f.drip_bytes},
              {"drip_seconds", f.drip_seconds}};
  impl_->server.control->Post("/faults", req);
}

void TestRegistry::ClearFaults() { impl_->server.control->Post("/faults/clear", std::string()); }

std::vector<LoggedRequest> TestRegistry::Requests() const {
  std::vector<LoggedRequest> out;
  // The loop keeps the temporary returned by Get alive. Chaining .at() onto it here would leave a
  // dangling reference before C++23, so store the answer first if the layout changes.
  for (const auto& e : impl_->server.control->Get("/requests")) {
    LoggedRequest r;
    r.method = e.at("method");
    r.path = e.at("path");
    r.query = e.at("query");
    r.status = e.at("status");
    for (const auto& h : e.at("headers")) r.headers.emplace(h.at(0), h.at(1));
    out.push_back(std::move(r));
  }
  return out;
}

void TestRegistry::ClearRequests() { impl_->server.control->Post("/requests/clear", std::string()); }

int TestRegistry::token_requests() const {
  return impl_->server.control->Get("/token/stats").at("count");
}

std::pair<int, int> TestRegistry::tls_connections() const {
  // Both counts come from one answer and so belong to the same moment; the pair is (connections,
  // resumed).
  const auto stats = impl_->server.control->Get("/tls/stats");
  return {stats.at("connections"), stats.at("resumed")};
}

std::vector<std::string> TestRegistry::token_queries() const {
  return impl_->server.control->Get("/token/stats").at("queries");
}

std::string TestRegistry::token_realm() const { return impl_->realm; }

UploadStats TestRegistry::upload_stats() const {
  const auto stats = impl_->server.control->Get("/uploads/stats");
  // Values are matched to the fields of UploadStats by position, so their order here must follow
  // its declaration.
  return {stats.at("bytes"), stats.at("mounts"), stats.at("sessions"), stats.at("open")};
}

std::string TestRegistry::IssueToken(const std::vector<std::string>& scopes) const {
  return impl_->server.control->Post("/token/issue", json{{"scopes", scopes}}).at("token");
}

void TestRegistry::Reset() { impl_->server.control->Post("/reset", std::string()); }

std::string TestRegistry::ServerLog() const { return impl_->server.child->Log(); }

SeededImage SeedImage(TestRegistry& reg, const std::string& repo, const std::string& tag,
                      const ImageRecipe& recipe) {
  // Sends just the recipe; the image is built on the server's side and described by the answer.
  json req = {{"repo", repo},
              {"tag", tag},
              {"layers", recipe.layers},
              {"files_per_layer", recipe.files_per_layer},
              {"bytes_per_file", recipe.bytes_per_file},
              {"compressible", recipe.compressible},
              {"layer_dirs", recipe.layer_dirs},
              {"platforms", recipe.platforms},
              {"docker_media_types", recipe.docker_media_types},
              {"index", recipe.index},
              {"gzip_layers", recipe.gzip_layers},
              {"gzip_level", recipe.gzip_level},
              {"seed", recipe.seed}};
  json r = reg.impl_->server.control->Post("/images", req);
  // Each field is required: at() throws when the answer lacks one, so a change to the script's
  // reply shows up here and not as an empty digest in a test.
  SeededImage out;
  out.index_digest = r.at("index_digest");
  out.amd64_manifest_digest = r.at("amd64_manifest_digest");
  out.config_digest = r.at("config_digest");
  out.layer_digests = r.at("layer_digests").get<std::vector<std::string>>();
  out.diff_ids = r.at("diff_ids").get<std::vector<std::string>>();
  out.root_digest = r.at("root_digest");
  out.root_media_type = r.at("root_media_type");
  out.root_size = r.at("root_size");
  out.layer_sizes = r.at("layer_sizes").get<std::vector<int64_t>>();
  out.manifest_by_platform = r.at("manifest_by_platform").get<std::map<std::string, std::string>>();
  return out;
}

// ------------------------------------------------------------------ TestProxy

struct TestProxy::Impl {
  TempDir dir{"ctrimg-proxy-"};
  ScriptServer server;
};

TestProxy::TestProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestProxy::~TestProxy() = default;

std::unique_ptr<TestProxy> TestProxy::Start(int default_target_port) {
  auto impl = std::make_unique<Impl>();
  const std::string d = impl->dir.str();
  impl->server = StartScript(
      "proxy", {"--default-target-port", std::to_string(default_target_port)}, d);
  return std::unique_ptr<TestProxy>(new TestProxy(std::move(impl)));
}

void TestProxy::MapHost(const std::string& host_port, int local_port) {
  impl_->server.control->Post("/map", json{{"host_port", host_port}, {"port", local_port}});
}
std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->server.port); }
int TestProxy::port() const { return impl_->server.port; }
// This and the two getters below each make their own request, so values from separate calls may
// reflect different moments.
int TestProxy::connects() const { return impl_->server.control->Get("/stats").at("connects"); }
std::vector<std::string> TestProxy::targets() const {
  return impl_->server.control->Get("/stats").at("targets");
}
std::vector<std::string> TestProxy::forwarded() const {
  return impl_->server.control->Get("/stats").at("forwarded");
}

// ------------------------------------------------------------------ Http2Front

struct Http2Front::Impl {
  TempDir dir{"ctrimg-h2front-"};
  std::unique_ptr<Child> nghttpx;
  ScriptServer relay;
  // This body runs before the members are destroyed, so the directory with the socket and logs
  // still exists while both processes stop.
  ~Impl() {
    // The relay first, so that no client connection outlives its front.
    relay.child.reset();
    nghttpx.reset();
  }
};

Http2Front::Http2Front(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http2Front::~Http2Front() = default;

std::unique_ptr<Http2Front> Http2Front::Start(int backend_port,
                                              const std::vector<std::string>& names) {
  auto impl = std::make_unique<Impl>();
  const std::string d = impl->dir.str();
  // nghttpx gets the key and certificate and so ends TLS itself. It speaks plain HTTP to the
  // backend, so backend_port must belong to a server started without TLS.
  auto [cert, key] = TestCA::Get().IssueServerCert(WithDefaultNames(names));
  const std::string sock = d + "/front.sock";
  // nghttpx listens on a Unix socket (no port to guess); the relay in front
  // of it takes a free TCP port and counts what clients open.
  impl->nghttpx = std::make_unique<Child>(
      std::vector<std::string>{"nghttpx", "--conf=/dev/null", "--single-process",
                               "--frontend=unix:" + sock,
                               "--backend=127.0.0.1," + std::to_string(backend_port),
                               "--workers=1", "--no-via", "--no-ocsp", "--log-level=WARN",
                               "--backend-read-timeout=5m", "--frontend-read-timeout=5m",
                               key, cert},
      d + "/nghttpx.log");
  // The relay starts only after nghttpx accepts connections. This probe goes straight to the
  // socket and so is not among the connections the relay counts.
  WaitForUnixSocket(*impl->nghttpx, sock, "nghttpx");
  impl->relay = StartScript("relay", {"--target-unix", sock}, d);
  return std::unique_ptr<Http2Front>(new Http2Front(std::move(impl)));
}

int Http2Front::port() const { return impl_->relay.port; }
std::string Http2Front::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->relay.port);
}
int Http2Front::client_connections() const {
  return impl_->relay.control->Get("/stats").at("connections");
}

// ------------------------------------------------------------------ TestLink

struct TestLink::Impl {
  TempDir dir{"ctrimg-link-"};
  ScriptServer relay;
};

TestLink::TestLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestLink::~TestLink() = default;

std::unique_ptr<TestLink> TestLink::Start(int target_port, double mib_per_second, double rtt_ms) {
  auto impl = std::make_unique<Impl>();
  // std::to_string writes a double with six decimals, so 12.5 is passed as "12.500000" and finer
  // fractions are rounded away.
  impl->relay = StartScript("relay",
                            {"--target-port", std::to_string(target_port), "--rate-mib",
                             std::to_string(mib_per_second), "--rtt-ms", std::to_string(rtt_ms)},
                            impl->dir.str());
  return std::unique_ptr<TestLink>(new TestLink(std::move(impl)));
}

int TestLink::port() const { return impl_->relay.port; }
// Always http, so it suits a target that speaks plain HTTP; for a TLS target, build the address
// from port().
std::string TestLink::url() const { return "http://127.0.0.1:" + std::to_string(impl_->relay.port); }
int TestLink::connections() const { return impl_->relay.control->Get("/stats").at("connections"); }

}  // namespace ctrimg::testenv
