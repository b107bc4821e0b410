// Where the password of `ctrimg pull --user` comes from.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/login.h"
#include "tests/support/matchers.h"

namespace ctrimg::cli {
namespace {

using ::ctrimg::testing::FailsWith;

// A stream over `text`, and what was written to another one.
struct Streams {
  // The input stream reads straight from the buffer of the input member, so that string must stay
  // unchanged and in place while the stream is open.
  explicit Streams(const std::string& text) : input(text) {
    in = fmemopen(input.data(), input.size(), "r");
    err = open_memstream(&err_buf, &err_len);
  }
  ~Streams() {
    if (in != nullptr) std::fclose(in);
    // Closing may still update err_buf, so the buffer is freed after it. The input stream may be
    // null, as fmemopen can refuse a length of zero.
    std::fclose(err);
    std::free(err_buf);
  }
  std::string Err() {
    // err_buf and err_len are valid only after a flush or close.
    std::fflush(err);
    return std::string(err_buf, err_len);
  }
  std::string input;
  std::FILE* in = nullptr;
  std::FILE* err = nullptr;
  char* err_buf = nullptr;
  size_t err_len = 0;
};

// The user splits at the first colon, so "bob:pa:ss" gives the password "pa:ss". From stdin a
// closing line break is dropped, and its absence is accepted. A warning is expected just for a
// password given on the command line.
TEST(LoginTest, PasswordSources) {
  struct Case {
    std::string user, stdin_text;
    bool password_stdin;
    std::string username, password;  // expected on success
    bool warned;
  } cases[] = {
      {"bob:pa:ss", "", false, "bob", "pa:ss", true},
      {"bob", "from-stdin\n", true, "bob", "from-stdin", false},
      {"bob", "no-line-break", true, "bob", "no-line-break", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Streams s(c.stdin_text);
    auto login = ReadLogin(c.user, c.password_stdin, s.in, s.err);
    ASSERT_TRUE(login.ok()) << login.error().text();
    EXPECT_EQ(login->username, c.username);
    // EXPECT_TRUE keeps the secret's value out of a failure message.
    EXPECT_TRUE(login->secret == c.password);
    EXPECT_EQ(s.Err().find("other local users") != std::string::npos, c.warned);
    EXPECT_EQ(s.Err().find(c.password), std::string::npos) << "the warning shows the password";
  }
}

TEST(LoginTest, Refusals) {
  // Without its line break this input is an empty password, which is refused.
  Streams empty("\n");
  EXPECT_THAT(ReadLogin("bob", true, empty.in, empty.err), FailsWith("empty password"));
  Streams both("x");
  EXPECT_THAT(ReadLogin("bob:pw", true, both.in, both.err),
              FailsWith("--password-stdin: the password is already in --user"));
  Streams none("");
  EXPECT_THAT(ReadLogin(":pw", false, none.in, none.err), FailsWith("invalid credentials: empty username"));
}

}  // namespace
}  // namespace ctrimg::cli
