// Registry credentials as users already keep them: the docker config.json
// form (auths, credHelpers, credsStore) and credential helpers
// (docker-credential-NAME get).
//
// Secrets never reach an error text or a log line: errors name the file,
// the host or the helper, never what they hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace ctrimg::transfer {

struct Credential {
  std::string username;
  // The password, or with `identity_token` an OAuth2 refresh token.
  std::string secret;
  bool identity_token = false;
};

// Reads "USER:PASSWORD" (the password may hold colons). Fails with
// "invalid credentials: missing password" when there is no ":" and with
// "invalid credentials: empty username" for ":PASSWORD".
Result<Credential> ParseUserPassword(std::string_view user_password);

// Whether a registry host (as written in references) is Docker Hub:
// "docker.io", "index.docker.io" or "registry-1.docker.io".
bool IsDockerHub(std::string_view host);

// The keys under which the credentials file files `host`, in the order they
// are looked up: for Docker Hub "https://index.docker.io/v1/",
// "index.docker.io", "docker.io", "registry-1.docker.io"; otherwise the host
// with its port, then "https://HOST" and "http://HOST".
std::vector<std::string> CredentialKeys(std::string_view host);

// The server name written to a credential helper for `host`:
// "https://index.docker.io/v1/" for Docker Hub, else the host with its port.
std::string HelperServerName(std::string_view host);

// A parsed credentials file.
class AuthFile {
 public:
  // Reads `path`; a file that does not exist holds nothing. Fails with
  // "failed to read credentials file PATH: %w" or "invalid credentials file
  // PATH: REASON" (the reason names a position or a member, never a value).
  static Result<AuthFile> Load(const std::string& path);
  // From JSON text; `name` stands for the file in errors.
  static Result<AuthFile> Parse(std::string_view json, const std::string& name);

  // The credentials for `host`: credHelpers (under any key of
  // CredentialKeys), then credsStore, then auths. A helper that has nothing
  // for the host ("credentials not found") lets auths answer. nullopt: none.
  // Errors: those of RunCredentialHelper, and "invalid credentials file
  // PATH: auth of KEY: REASON" for an auth that is not base64 of USER:PASSWORD.
  Result<std::optional<Credential>> Lookup(std::string_view host) const;

 private:
  struct Entry {
    std::string auth;           // base64 of USER:PASSWORD, as filed
    std::string identity_token;
  };
  std::string name_;
  std::vector<std::pair<std::string, Entry>> auths_;
  std::vector<std::pair<std::string, std::string>> helpers_;  // key -> helper name
  std::string store_;
};

// Runs `docker-credential-NAME get` found on PATH with `server` on its
// standard input and reads {"Username", "Secret"} from its standard output;
// a username of "<token>" makes the secret an identity token. nullopt when
// the helper says it has no credentials for the server. Errors name the
// helper: "credential helper docker-credential-NAME: not found on PATH",
// "...: exited with status N: <first line of its standard error>",
// "...: answered malformed JSON", "...: invalid helper name" (a name with
// "/"), never what it wrote to standard output.
Result<std::optional<Credential>> RunCredentialHelper(std::string_view name, std::string_view server);

}  // namespace ctrimg::transfer
