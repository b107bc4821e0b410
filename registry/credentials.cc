#include "registry/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "registry/options.h"

extern char** environ;

namespace ctrimg::transfer {
namespace {

constexpr std::string_view kDockerHubServer = "https://index.docker.io/v1/";
// Most bytes read of a helper's answer and of its standard error.
constexpr size_t kHelperOutputLimit = 1 << 20;

// The reason of a JSON parse failure without the parser's own text, which
// quotes the bytes it last read (they may be part of a secret).
std::string JsonFailure(const std::exception& e) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return "not valid JSON (at byte " + std::to_string(pe->byte) + ")";
  }
  return "not valid JSON";
}

std::string FirstLine(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r' || s.front() == ' ')) s.remove_prefix(1);
  const size_t nl = s.find_first_of("\r\n");
  std::string line(s.substr(0, nl));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::string DefaultAuthFile() {
  if (const char* d = std::getenv("DOCKER_CONFIG"); d != nullptr && *d != '\0') {
    return std::string(d) + "/config.json";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h) + "/.docker/config.json";
  return "";
}

std::string DefaultHostsDir() {
  static constexpr char kDir[] = "/etc/containerd/certs.d";
  struct stat st {};
  return ::stat(kDir, &st) == 0 && S_ISDIR(st.st_mode) ? kDir : "";
}

Result<Credential> ParseUserPassword(std::string_view up) {
  const size_t colon = up.find(':');
  if (colon == std::string_view::npos) return Error::New("invalid credentials: missing password");
  if (colon == 0) return Error::New("invalid credentials: empty username");
  return Credential{std::string(up.substr(0, colon)), std::string(up.substr(colon + 1)), false};
}

bool IsDockerHub(std::string_view host) {
  return host == "docker.io" || host == "index.docker.io" || host == "registry-1.docker.io";
}

std::vector<std::string> CredentialKeys(std::string_view host) {
  if (IsDockerHub(host)) {
    return {std::string(kDockerHubServer), "index.docker.io", "docker.io", "registry-1.docker.io"};
  }
  const std::string h(host);
  return {h, "https://" + h, "http://" + h};
}

std::string HelperServerName(std::string_view host) {
  return IsDockerHub(host) ? std::string(kDockerHubServer) : std::string(host);
}

Result<AuthFile> AuthFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) {
      AuthFile empty;
      empty.name_ = path;
      return empty;
    }
    return Wrapf(Error::New(std::strerror(err)), "failed to read credentials file {}", path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Wrapf(Error::New("read error"), "failed to read credentials file {}", path);
  return Parse(text.str(), path);
}

Result<AuthFile> AuthFile::Parse(std::string_view json, const std::string& name) {
  auto invalid = [&](const std::string& why) { return Errorf("invalid credentials file {}: {}", name, why); };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return invalid(JsonFailure(e));
  }
  if (!doc.is_object()) return invalid("not a JSON object");
  AuthFile f;
  f.name_ = name;
  if (auto it = doc.find("auths"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return invalid("\"auths\" is not an object");
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object()) return invalid("auths of " + key + " is not an object");
      Entry e;
      for (auto [member, out] : {std::pair{"auth", &e.auth}, std::pair{"identitytoken", &e.identity_token}}) {
        auto m = entry.find(member);
        if (m == entry.end() || m->is_null()) continue;
        if (!m->is_string()) return invalid(std::string(member) + " of " + key + " is not a string");
        *out = m->get<std::string>();
      }
      f.auths_.emplace_back(key, std::move(e));
    }
  }
  if (auto it = doc.find("credHelpers"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return invalid("\"credHelpers\" is not an object");
    for (const auto& [key, helper] : it->items()) {
      if (!helper.is_string()) return invalid("credHelpers of " + key + " is not a string");
      f.helpers_.emplace_back(key, helper.get<std::string>());
    }
  }
  if (auto it = doc.find("credsStore"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return invalid("\"credsStore\" is not a string");
    f.store_ = it->get<std::string>();
  }
  return f;
}

Result<std::optional<Credential>> AuthFile::Lookup(std::string_view host) const {
  const std::vector<std::string> keys = CredentialKeys(host);
  auto helper_for = [&]() -> std::string {
    for (const std::string& k : keys) {
      for (const auto& [key, helper] : helpers_) {
        if (key == k && !helper.empty()) return helper;
      }
    }
    return store_;
  };
  if (const std::string helper = helper_for(); !helper.empty()) {
    ASSIGN_OR_RETURN(auto cred, RunCredentialHelper(helper, HelperServerName(host)));
    if (cred) return cred;
  }
  for (const std::string& k : keys) {
    for (const auto& [key, entry] : auths_) {
      if (key != k || (entry.auth.empty() && entry.identity_token.empty())) continue;
      Credential c;
      if (!entry.auth.empty()) {
        auto decoded = Base64Decode(entry.auth);
        if (!decoded.ok()) return Errorf("invalid credentials file {}: auth of {}: not base64", name_, key);
        auto up = ParseUserPassword(*decoded);
        if (!up.ok()) {
          return Errorf("invalid credentials file {}: auth of {}: not base64 of USER:PASSWORD", name_, key);
        }
        c = std::move(*up);
      }
      if (!entry.identity_token.empty()) {
        c.secret = entry.identity_token;
        c.identity_token = true;
      }
      return std::optional<Credential>(std::move(c));
    }
  }
  return std::optional<Credential>();
}

Result<std::optional<Credential>> RunCredentialHelper(std::string_view name, std::string_view server) {
  const std::string program = "docker-credential-" + std::string(name);
  auto fail = [&](const std::string& why) { return Errorf("credential helper {}: {}", program, why); };
  if (name.empty() || name.find('/') != std::string_view::npos) return fail("invalid helper name");

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  std::string arg0 = program, arg1 = "get";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return fail("not found on PATH");
  if (rc != 0) return fail(std::strerror(rc));
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  // The server name is a few bytes: it fits the pipe, so writing it before
  // reading cannot block on a helper that writes first.
  const std::string input = std::string(server) + "\n";
  {
    // A helper that exits without reading raises SIGPIPE in this thread:
    // it is blocked here and a pending one taken back, so that neither the
    // process's disposition nor other threads are touched.
    sigset_t pipe_set, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    if (::write(in_w.fd, input.data(), input.size()) < 0 && errno == EPIPE) {
      const timespec none{};
      (void)sigtimedwait(&pipe_set, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  in_w.Reset();

  std::string out, err;
  bool out_open = true, err_open = true;
  char buf[8192];
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_r.fd : -1, POLLIN, 0}, {err_open ? err_r.fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      std::string& dst = i == 0 ? out : err;
      bool& open = i == 0 ? out_open : err_open;
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        open = false;
      } else if (dst.size() < kHelperOutputLimit) {
        dst.append(buf, static_cast<size_t>(std::min<size_t>(static_cast<size_t>(n), kHelperOutputLimit - dst.size())));
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Helpers answer an unknown server with this text on standard output.
    if (out.find("credentials not found") != std::string::npos) return std::optional<Credential>();
    const std::string why = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                              : "ended by signal " + std::to_string(WTERMSIG(status));
    const std::string line = FirstLine(err);
    return fail(line.empty() ? why : why + ": " + line);
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out);
  } catch (const std::exception&) {
    return fail("answered malformed JSON");
  }
  auto user = doc.is_object() ? doc.find("Username") : doc.end();
  auto secret = doc.is_object() ? doc.find("Secret") : doc.end();
  if (!doc.is_object() || user == doc.end() || secret == doc.end() || !user->is_string() || !secret->is_string()) {
    return fail("answered malformed JSON");
  }
  Credential c{user->get<std::string>(), secret->get<std::string>(), false};
  if (c.username == "<token>") {
    c.username.clear();
    c.identity_token = true;
  }
  if (c.secret.empty()) return std::optional<Credential>();
  return std::optional<Credential>(std::move(c));
}

}  // namespace ctrimg::transfer
