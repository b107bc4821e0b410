/*
 * Gets the password for a registry login from one of three places: the user argument itself, the
 * whole of an input stream, or the terminal. ReadLogin picks the source and refuses an empty user
 * name or password; the two readers only collect text and drop its line break.
 */
#include "cli/login.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ctrimg::cli {
namespace {

// Drops one break at most: "pw\r\n" becomes "pw", but "pw\n\n" keeps its first "\n".
void DropLineBreak(std::string& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

Result<std::string> ReadAll(std::FILE* in) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) out.append(buf, n);
  // fread gives 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(in)) return Error::New("failed to read the password from standard input");
  DropLineBreak(out);
  return out;
}

// One line from the terminal with echo off; echo is restored on every way out.
Result<std::string> ReadFromTerminal(const std::string& user) {
  // Opened by name, so the prompt works even when standard input or output is redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::New("no terminal to read the password from: use --password-stdin");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  termios old {};
  if (::tcgetattr(fd, &old) != 0) return Error::New("no terminal to read the password from: use --password-stdin");
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Still echoes the Enter key's line break, so later output starts on a new line.
  quiet.c_lflag |= ECHONL;
  const std::string prompt = "Password for " + user + ": ";
  (void)!::write(fd, prompt.data(), prompt.size());
  // TCSAFLUSH also discards what was typed before echo went off.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Error::New(std::string("terminal: ") + std::strerror(errno));
  std::string line;
  char c;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line.push_back(c);
  // Saved because restoring the terminal may overwrite errno.
  const int read_errno = errno;
  ::tcsetattr(fd, TCSAFLUSH, &old);
  if (n < 0) return Error::New(std::string("failed to read the password: ") + std::strerror(read_errno));
  DropLineBreak(line);
  return line;
}

}  // namespace

Result<transfer::Credential> ReadLogin(const std::string& user, bool password_stdin, std::FILE* in,
                                       std::FILE* err) {
  if (user.find(':') != std::string::npos) {
    // A malformed argument returns its own error here, before the clash with --password-stdin is
    // looked at.
    ASSIGN_OR_RETURN(transfer::Credential c, transfer::ParseUserPassword(user));
    if (password_stdin) return Error::New("--password-stdin: the password is already in --user");
    std::fputs("ctrimg: warning: a password on the command line can be seen by other local users; "
               "leave it out to be asked for it, or use --password-stdin\n",
               err);
    return c;
  }
  if (user.empty()) return Error::New("invalid credentials: empty username");
  Result<std::string> password = password_stdin ? ReadAll(in) : ReadFromTerminal(user);
  if (!password.ok()) return password.error();
  if (password->empty()) return Error::New("empty password");
  return transfer::Credential{user, std::move(*password), false};
}

}  // namespace ctrimg::cli
