// The login of `ctrimg pull --user`: where the password comes from.
#pragma once

#include <cstdio>
#include <string>

#include "base/errors.h"
#include "registry/credentials.h"

namespace ctrimg::cli {

// The credential for "USER[:PASSWORD]". Without a password it is read
// from `in` (--password-stdin: the whole input, one trailing line break
// dropped), else from the terminal (/dev/tty) without echo after a prompt.
// A password given in the argument draws a warning on `err` that other
// local users can see it. Errors: those of ParseUserPassword, "no
// terminal to read the password from: use --password-stdin", "empty
// password".
Result<transfer::Credential> ReadLogin(const std::string& user, bool password_stdin, std::FILE* in,
                                       std::FILE* err);

}  // namespace ctrimg::cli
