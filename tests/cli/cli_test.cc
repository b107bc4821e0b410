// The command line end to end, against the stand-in daemon on a socket in a
// temporary directory and the local registry on loopback: in this process
// through RunCli, and as the built program where the process itself counts
// (a terminal, signals, its environment, its version).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "cli/format.h"
#include "cli/run_cli.h"
#include "leases.grpc.pb.h"
#include "tests/cli/captured.h"
#include "tests/support/child_process.h"
#include "tests/support/fifo.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/wait.h"

namespace ctrimg {
namespace {

using ::testing::HasSubstr;
using testsupport::ChildProcess;
using testsupport::RunResult;

using testing::kNs;

// Splits the text at newlines and parses each piece without exceptions. A line that is not JSON
// fails the test but is left out of the result, so the caller goes on with the rest. Empty output
// gives an empty vector, which is why callers check the size before they use front() or back().
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The last argument turns exceptions off: a bad line comes back as a discarded value, which
    // the next two lines test, instead of ending the test with a throw.
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
    if (!j.is_discarded()) v.push_back(std::move(j));
  }
  return v;
}

// The stand-ins as the pull tests start them; the command line is the
// client.
class CliTest : public testing::PullTest {
 protected:
  // Points DOCKER_CONFIG into the test's own directory for the runs in this process. The earlier
  // value is copied into a std::string first, since the pointer from getenv may not outlast the
  // setenv call.
  void SetUp() override {
    PullTest::SetUp();
    // As for the program, which runs without HOME: no credentials file of
    // the user running the tests.
    if (const char* v = std::getenv("DOCKER_CONFIG")) saved_docker_config_ = v;
    ::setenv("DOCKER_CONFIG", (dir_ + "/docker").c_str(), 1);
  }
  void TearDown() override {
    // An unset variable and one set to an empty string are different states. The optional keeps
    // them apart, so the environment after the test is as it was before it.
    if (saved_docker_config_) {
      ::setenv("DOCKER_CONFIG", saved_docker_config_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_CONFIG");
    }
    PullTest::TearDown();
  }

  // Puts the socket and the namespace before the command's own words. With {"images"} the result
  // is -a SOCKET -n NAMESPACE images. A test that needs these options elsewhere, or absent, calls
  // RunWords or Spawn with its own list instead.
  std::vector<std::string> WithDaemon(std::vector<std::string> args) const {
    std::vector<std::string> all = {"-a", daemon_->socket_path(), "-n", kNs};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // In this process, `input` on standard input (unless `io` names another),
  // `io` for the rest.
  RunResult RunWords(const std::vector<std::string>& words, const std::string& input = "",
                     cli::CliIo io = {}) {
    // The streams live until this call returns and are then closed and their buffers freed. The
    // result therefore takes copies of the text through Text(), which flushes first, as buffer and
    // length are valid only after a flush.
    cli::Captured out, err;
    cli::Input in(input);
    // A stream that the caller put in `io` is kept, as PruneAsksOnATerminal needs for its
    // terminal. Output and error are replaced whatever the caller set, because the result is read
    // from them.
    if (io.in == stdin) io.in = in.f();
    io.out = out.f;
    io.err = err.f;
    // The counter moves only through this default factory. A test that supplies its own `connect`
    // leaves connects_ alone, and UsageErrorsExitTwoWithAHint relies on a count of zero to show
    // that its commands never tried to connect.
    if (!io.connect) {
      io.connect = [this](std::string_view socket, std::string_view ns) {
        ++connects_;
        return NewImageManager(socket, ns);
      };
    }
    RunResult r;
    r.status = cli::RunCli(words, io);
    r.out = out.Text();
    r.err = err.Text();
    return r;
  }
  // The usual way to run a command: in this process, with the daemon's options in front. It is
  // quicker to follow in a debugger than Spawn, but shares the process's environment and log level
  // with the test.
  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    return RunWords(WithDaemon(std::move(args)), input);
  }
  // The built program.
  ChildProcess::Options Opts(std::vector<std::string> args) const {
    // The environment handed over holds PATH alone, so neither DOCKER_CONFIG nor the CONTAINERD_
    // variables of whoever runs the tests are part of it. A test of those variables builds its own
    // options.
    return {.args = WithDaemon(std::move(args)), .env = {"PATH=/usr/bin:/bin"}};
  }
  RunResult Spawn(ChildProcess::Options opts) {
    RunResult r = testsupport::RunProgram(CTRIMG_CLI_PATH, std::move(opts));
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and so cannot
    // be used in a function that returns a result. The same holds in RunWithLogin and Pulled.
    EXPECT_FALSE(r.killed) << r.err;
    return r;
  }
  // This overload hides the two-argument one of the base, hence the qualified call. The tag is
  // fixed at 1, the tag under which the tests here seed their images.
  std::string Ref(const std::string& repo) const { return PullTest::Ref(repo, "1"); }
  bool HasBlob(const std::string& digest) const { return daemon_->Blob(kNs, digest).has_value(); }

  // An image record whose content the store lacks.
  void PutRecord(const std::string& ns, const std::string& name) {
    containerd::services::images::v1::Image img;
    img.set_name(name);
    img.mutable_target()->set_media_type("application/vnd.oci.image.index.v1+json");
    // A well-formed digest, 64 hex digits, for which no blob is stored here. A listing can show
    // the record but has no content to work from.
    img.mutable_target()->set_digest("sha256:" + std::string(64, '1'));
    img.mutable_target()->set_size(1);
    daemon_->PutImage(ns, img);
  }

  // One way of giving a command its login.
  struct LoginCase {
    // The case's label in failure messages, through SCOPED_TRACE.
    std::string name;
    // Placed after the command and before the operands, so a case can hold options that take a
    // value, such as --authfile and its path.
    std::vector<std::string> flags;
    int status;
    std::string err;      // a part of standard error
    std::string in = "";  // standard input, given in this process
  };
  // `command` with the case's flags, then `operands`: the status and the
  // error are the case's, and the password shows nowhere. The program's
  // standard error holds the log lines too, which must not show it either.
  RunResult RunWithLogin(const LoginCase& c, const std::string& command, const std::vector<std::string>& operands,
                         const std::string& password) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {command, "--progress", "none"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), operands.begin(), operands.end());
    // A case without input runs as the built program, and one with input runs in this process,
    // where RunWords can supply the stream. In the login tables below, only the password on
    // standard input takes the second way.
    RunResult r = c.in.empty() ? Spawn(Opts(args)) : Run(args, c.in);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // Both streams are joined and searched at once. The password looked for is the one the
    // registry accepts, and the operands and the expected texts do not contain it, so a hit means
    // that the command printed it.
    EXPECT_EQ((r.out + r.err).find(password), std::string::npos) << "the password is in the output";
    return r;
  }

  int connects_ = 0;  // by RunWords' factory
  // Holds no value when DOCKER_CONFIG was not set before the test; TearDown then removes the
  // variable.
  std::optional<std::string> saved_docker_config_;
};

// Follows one image from the pull to the three forms of the listing. A second record without
// content stands beside it, so that the known and the unknown size, the pinned and the unpinned
// state, and labels and no labels are all seen in one run.
TEST_F(CliTest, PullThenImagesInTableJsonAndNames) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  RunResult pulled = Run({"pull", "--progress", "none", ref});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, ref + " " + seeded.index_digest + "\n");
  EXPECT_EQ(pulled.err, "");
  // The pull holds a lease while it works. None may remain afterwards, or it would keep the
  // content from being collected.
  EXPECT_TRUE(daemon_->Leases(kNs).empty());

  // A record whose content the store lacks has no size to show.
  containerd::services::images::v1::Image other;
  other.set_name("example.test/zeta:1");
  other.mutable_target()->set_media_type("application/vnd.oci.image.index.v1+json");
  other.mutable_target()->set_digest("sha256:" + std::string(64, '0'));
  // This is the size of the index itself as the record tells it. The listing must not pass it off
  // as the image's size: the table shows a dash and the JSON null.
  other.mutable_target()->set_size(1);
  (*other.mutable_labels())["team"] = "blue";
  daemon_->PutImage(kNs, other);
  ASSERT_EQ(Run({"pin", ref}).status, 0);

  // The listed size is that of the config and the layers, without the index and the manifest. The
  // df command counts those two as well, so the totals of the two commands differ for the same
  // image.
  int64_t size = daemon_->Blob(kNs, seeded.config_digest)->size;
  for (int64_t n : seeded.layer_sizes) size += n;
  RunResult table = Run({"images"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Skips the seven characters of "sha256:" and takes the next twelve, the short form of a digest
  // in the table.
  const std::string digest12 = seeded.index_digest.substr(7, 12);
  const std::regex row(ref + R"( +)" + digest12 + R"( +[0-9.]+ KiB +true\n)");
  std::istringstream lines(table.out);
  std::string header, first, second;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(std::regex_match(header, std::regex("NAME +DIGEST +SIZE +PINNED"))) << header;
  // getline drops the newline that the pattern ends with, so it is put back before the match.
  // regex_match needs the whole line to fit, which rules out extra columns.
  EXPECT_TRUE(std::regex_match(first + "\n", row)) << table.out;
  EXPECT_TRUE(std::regex_match(second, std::regex("example.test/zeta:1 +000000000000 +- +false")))
      << table.out;
  // Columns line up: DIGEST starts at the same place in every line.
  EXPECT_EQ(header.find("DIGEST"), first.find(digest12));
  // The alias must give the same bytes as the full command, pinned state and column widths
  // included.
  EXPECT_EQ(Run({"ls"}).out, table.out);

  RunResult json = Run({"images", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto arr = nlohmann::json::parse(json.out);
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["name"], ref);
  EXPECT_EQ(arr[0]["digest"], seeded.index_digest);
  EXPECT_EQ(arr[0]["mediaType"], "application/vnd.oci.image.index.v1+json");
  EXPECT_EQ(arr[0]["size"], size);
  EXPECT_EQ(arr[0]["pinned"], true);
  // An image without labels has an empty object here, not null, so a reader of the JSON can look
  // up a label without a check.
  EXPECT_EQ(arr[0]["labels"], nlohmann::json::object());
  EXPECT_TRUE(arr[1]["size"].is_null());
  EXPECT_EQ(arr[1]["pinned"], false);
  EXPECT_EQ(arr[1]["labels"]["team"], "blue");

  EXPECT_EQ(Run({"images", "-q"}).out, ref + "\nexample.test/zeta:1\n");
}

// Goes through the ways to give a login against a registry that hands out tokens. The two failures
// come first, and their messages differ: no login at all is told as access denied, a wrong one as
// failed authentication.
TEST_F(CliTest, PullLogsInFromTheArgumentsOrTheCredentialsFile) {
  const std::string password = "cli-Pa55-word";
  testenv::RegistryOptions private_repos;
  private_repos.token_auth = true;
  private_repos.login = "alice:" + password;
  // The fixture's registry is replaced before anything is seeded or named. Ref and host() read
  // registry_, so a reference built earlier would still carry the address of the first registry.
  registry_ = testenv::TestRegistry::Start(private_repos);
  testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  const std::string authfile = dir_ + "/config.json";
  // The stream is a temporary: it is closed, and the file written out, at the end of this
  // statement. That matters because the next runs read the file. The "auth" value is the Base64
  // form of user:password.
  std::ofstream(authfile) << R"({"auths": {")" + registry_->host() + R"(": {"auth": ")" +
                                 Base64Encode("alice:" + password) + R"("}}})";
  // The password in the arguments works but brings a warning that mentions other local users. The
  // one on standard input ends with a newline that is not part of the password, so the command has
  // to drop it for the login to succeed.
  const LoginCase cases[] = {
      {"anonymous", {}, 1, "pull access denied, repository does not exist or may require authorization"},
      {"wrong password", {"--user", "alice:nope"}, 1, "authentication failed for " + registry_->host()},
      {"password in the arguments", {"--user", "alice:" + password}, 0, "other local users"},
      {"password on standard input", {"--user", "alice", "--password-stdin"}, 0, "", password + "\n"},
      {"credentials file", {"--authfile", authfile}, 0, ""},
  };
  for (const auto& c : cases) RunWithLogin(c, "pull", {ref}, password);
}

// A push opens with its blob HEADs in parallel: each is challenged before
// any of them has learned that the registry wants the password.
TEST_F(CliTest, PushToABasicRegistryWithTheLoginOfEverySource) {
  const std::string password = "basic-Pa55-word";
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  // The source comes from the fixture's registry, which asks for no login here. The failures below
  // can therefore only concern the destination.
  ASSERT_EQ(Run({"pull", "-q", ref}).status, 0);
  // A second registry, so that source and destination have different hosts and the login is looked
  // up for the destination's. Designated initializers leave the other options at their defaults.
  auto dest_reg = testenv::TestRegistry::Start({.login = "alice:" + password, .basic_auth = true});
  const std::string dest = dest_reg->host() + "/team/app:1";
  const std::string authfile = dir_ + "/config.json";
  std::ofstream(authfile) << R"({"auths": {")" + dest_reg->host() + R"(": {"auth": ")" +
                                 Base64Encode("alice:" + password) + R"("}}})";
  const LoginCase cases[] = {
      {"anonymous", {}, 1, "push access denied to " + dest_reg->host() + "/team/app"},
      {"wrong password", {"--user", "alice:nope"}, 1, "authentication failed for " + dest_reg->host()},
      {"password on standard input", {"--user", "alice", "--password-stdin"}, 0, "", password + "\n"},
      {"credentials file", {"--authfile", authfile}, 0, ""},
  };
  for (const auto& c : cases) {
    const RunResult r = RunWithLogin(c, "push", {ref, dest}, password);
    if (c.status == 0) {
      // The pull took one platform, so what is pushed and reported is that platform's manifest and
      // not the index that the reference named at the source.
      EXPECT_EQ(r.out, dest + " " + seeded.amd64_manifest_digest + "\n") << c.name;
    }
  }
  // Checked once after all cases and not for each, as a later successful push may find the blobs
  // already there and upload nothing.
  EXPECT_GT(dest_reg->upload_stats().bytes, 0);
}

// Checks the exact texts of the record commands: pin and unpin are silent when they succeed, and
// rm prints the name of what it removed.
TEST_F(CliTest, PinUnpinAndRemoveReportEachFailure) {
  testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  ASSERT_EQ(Run({"pull", "-q", ref}).status, 0);

  RunResult r = Run({"pin", ref});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  r = Run({"unpin", ref});
  EXPECT_EQ(r.status, 0) << r.err;
  // A pin is kept as a lease, which the first unpin deleted. Repeating it is an error and not a
  // silent success.
  r = Run({"unpin", ref});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ctrimg: no lease found for image " + ref + "\n");
  r = Run({"pin", "missing.example/x:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("ctrimg: failed to get image missing.example/x:1: "));

  // rm goes on after a failure, and fails at the end.
  r = Run({"rm", "missing.example/x:1", ref, "other.example/y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, ref + "\n");
  EXPECT_EQ(r.err,
            "ctrimg: image missing.example/x:1 not found\n"
            "ctrimg: image other.example/y:latest not found\n");
  EXPECT_TRUE(daemon_->Images(kNs).empty());
  r = Run({"images"});
  // An empty listing still prints its header, with the columns as wide as their titles and three
  // spaces between them.
  EXPECT_EQ(r.out, "NAME   DIGEST   SIZE   PINNED\n");
}

// Every row must end with status 2, nothing on standard output and two lines on standard error:
// the error and the hint. The hint names the command by its main name, so "ls extra" points to
// images. References are told in their expanded form, as with UPPER/case, which becomes
// docker.io/UPPER/case:latest.
TEST_F(CliTest, UsageErrorsExitTwoWithAHint) {
  const struct {
    std::vector<std::string> args;
    std::string says;
    const char* hint;
  } cases[] = {
      {{}, "A subcommand is required", "Run 'ctrimg --help'"},
      {{"pull"}, "REF is required", "Run 'ctrimg pull --help'"},
      {{"pull", "--progress", "fancy", "x"}, "fancy not in", "Run 'ctrimg pull --help'"},
      {{"pull", "--platform", "linux", "x"}, "\"linux\" is not OS/ARCH[/VARIANT]",
       "Run 'ctrimg pull --help'"},
      {{"images", "--format", "xml"}, "xml not in", "Run 'ctrimg images --help'"},
      {{"pin", "a", "b"}, "", "Run 'ctrimg pin --help'"},
      {{"rm"}, "REF is required", "Run 'ctrimg rm --help'"},
      {{"frobnicate"}, "unknown command \"frobnicate\"", "Run 'ctrimg --help'"},
      {{"pull", "--password-stdin", "x"}, "--password-stdin needs --user", "Run 'ctrimg pull --help'"},
      {{"pull", "--hosts-dir", dir_ + "/none", "x"}, "is not a directory", "Run 'ctrimg pull --help'"},
      {{"pull", "--max-connections", "0", "x"}, "--max-connections", "Run 'ctrimg pull --help'"},
      {{"pull", "--max-connections", "17", "x"}, "--max-connections", "Run 'ctrimg pull --help'"},
      {{"ls", "extra"}, "extra", "Run 'ctrimg images --help'"},
      // A malformed name is told before the program connects.
      {{"pull", "UPPER/case"},
       "invalid image reference \"docker.io/UPPER/case:latest\": invalid repository path component",
       "Run 'ctrimg pull --help'"},
      {{"pin", "app:-x"}, "\"docker.io/library/app:-x\": invalid tag", "Run 'ctrimg pin --help'"},
      {{"unpin", "app@sha256:abc"}, "invalid digest", "Run 'ctrimg unpin --help'"},
      {{"rm", "app", "a//b"}, "\"docker.io/a//b:latest\": not written in canonical form", "Run 'ctrimg rm --help'"},
      {{"tag", "app", "Other"}, "\"docker.io/library/Other:latest\"", "Run 'ctrimg tag --help'"},
      {{"inspect", "reg.example:x/app:1"}, "\"reg.example:x/app:1\"", "Run 'ctrimg inspect --help'"},
      {{"export", "-o", dir_ + "/out.tar", "app", "UPPER"}, "\"docker.io/library/UPPER:latest\"",
       "Run 'ctrimg export --help'"},
      {{"export", "-o", dir_, "app"}, "-o: \"" + dir_ + "\" is a directory", "Run 'ctrimg export --help'"},
      // Hostile names are told quoted, and before anything is read or sent.
      {{"push", "app", "example.test/app:1\x1b[2J"}, "\"example.test/app:1\\x1b[2J\": not a valid reference",
       "Run 'ctrimg push --help'"},
      {{"push", "app", "example.test/app:1\nctrimg: forged"}, "\"example.test/app:1\\nctrimg: forged\"",
       "Run 'ctrimg push --help'"},
      {{"push", "app", "example.test/\xff\xfe:1"}, "\"example.test/\\xff\\xfe:1\"", "Run 'ctrimg push --help'"},
      {{"push", "app", "example.test/" + std::string(300, 'a') + ":1"}, "repository name longer than 255 characters",
       "Run 'ctrimg push --help'"},
      {{"push", "App"}, "\"docker.io/library/App:latest\"", "Run 'ctrimg push --help'"},
      {{"import", "--name", std::string(10000, 'a'), "x.tar"}, "--name: invalid image reference",
       "Run 'ctrimg import --help'"},
      {{"import", "--name", "example.test/\xff" "app", "x.tar"},
       "--name: invalid image reference \"example.test/\\xffapp:latest\"", "Run 'ctrimg import --help'"},
      {{"import", "--name", "example.test/app:1\x1b[2J", "x.tar"},
       "\"example.test/app:1\\x1b[2J\": not a valid reference", "Run 'ctrimg import --help'"},
      {{"import", "--name", "example.test/app\n:1", "x.tar"}, "\"example.test/app\\n:1\"", "Run 'ctrimg import --help'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("ctrimg: "));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.err, HasSubstr(c.hint));
    EXPECT_THAT(r.err, ::testing::EndsWith(" --help' for usage.\n"));
    // No name reaches the terminal raw: two lines, no other control.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
    // Counts control characters other than newline, DEL, and the byte 0xff that two of the rows
    // put in a name. The parameter is unsigned so that other bytes above 0x7f are not taken for
    // negative values below 0x20.
    EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(),
                            [](unsigned char ch) { return (ch < 0x20 && ch != '\n') || ch == 0x7f || ch == 0xff; }),
              0);
  }
  // None of them got as far as the daemon.
  EXPECT_EQ(connects_, 0);
  // Help that was asked for is a success and goes to standard output, unlike the hint of a usage
  // error.
  RunResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("pull"));
  EXPECT_EQ(help.err, "");
}

TEST_F(CliTest, GlobalOptionsMayFollowTheCommand) {
  // The record is put in another namespace than the fixture's. It can be listed only if the -n
  // after the command takes effect.
  PutRecord("build", "example.test/app:1");
  // RunWords is called directly, because Run would put -a and -n before the command and the test
  // would not show that they work after it.
  RunResult r = RunWords({"images", "-q", "-a", daemon_->socket_path(), "-n", "build"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "example.test/app:1\n");
  // The namespace of the run, not that of another.
  EXPECT_EQ(Run({"images", "-q"}).out, "");

  // --debug lasts as long as its run.
  const spdlog::level::level_enum before = Log().level();
  // If the level were debug already, the comparison after the run would hold whether or not the
  // command restored it.
  ASSERT_NE(before, spdlog::level::debug);
  r = RunWords({"--debug", "images", "-a", daemon_->socket_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Log().level(), before);
}

// An interruption that comes as soon as the command has connected.
class InterruptAtConnect : public cli::InterruptHooks {
 public:
  // Calls the given function at once, in the middle of the command's setup. An empty function is
  // ignored, and so is any call after the first. The flag is set before stop() runs, so code
  // reached through stop() already sees interrupted() as true.
  void OnStop(std::function<void()> stop) override {
    if (!stop || interrupted_) return;
    interrupted_ = true;
    stop();
  }
  bool interrupted() const override { return interrupted_; }
  // Counts the calls, so that a test can require exactly one way out, and returns the status that
  // the command has to pass on.
  int Leave() override {
    ++left_;
    return cli::kInterruptedStatus;
  }
  // Set once and never cleared. An object serves one run, which is why the tests make a new one
  // for each command.
  bool interrupted_ = false;
  int left_ = 0;
};

TEST_F(CliTest, InterruptionStopsTheImageManagerAndLeavesWith130) {
  testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  ASSERT_EQ(Run({"pull", "-q", ref}).status, 0);
  // Forgets the calls of the pull above. Whatever is recorded from here on was sent by one of the
  // interrupted commands, and the check after the loop wants none.
  daemon_->ClearCalls();
  // A command that only reads, one that removes and one that transfers. The removal names an image
  // that exists, so the count at the end would drop if the command went on after the stop.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"images"},
                                              {"rm", ref, "other.example/y"},
                                              {"pull", "--progress", "plain", ref}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    InterruptAtConnect interrupts;
    cli::CliIo io;
    io.interrupts = &interrupts;
    RunResult r = RunWords(WithDaemon(args), "", io);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(interrupts.left_, 1);
    // What the stopped command would report is the stop's doing.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("ctrimg: ")));
  }
  // The streamed part is evaluated only when the check fails. front() is therefore not called on
  // an empty list.
  EXPECT_TRUE(daemon_->Calls().empty()) << daemon_->Calls().front().method;
  // The image of the first pull is still there: the interrupted rm did not reach it.
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
}

TEST_F(CliTest, AFailureToConnectExitsOne) {
  cli::CliIo io;
  // The return type is spelled out so that the error from Errorf becomes the Result that
  // CliIo::connect returns; left to itself, the lambda would return the type of Errorf.
  io.connect = [](std::string_view socket, std::string_view) -> Result<std::unique_ptr<Containerd>> {
    return Errorf("failed to connect to containerd at {}: no daemon", socket);
  };
  RunResult r = RunWords(WithDaemon({"pin", "alpine"}), "", io);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The daemon's socket does exist, so there is no hint here. The same factory is used with a
  // missing path below, which leaves the path as the sole reason for the hint.
  EXPECT_EQ(r.err, "ctrimg: failed to connect to containerd at " + daemon_->socket_path() + ": no daemon\n");

  // No socket there at all: a hint names the path and how to name another.
  const std::string nowhere = dir_ + "/nowhere.sock";
  r = RunWords({"-a", nowhere, "images"}, "", io);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ctrimg: failed to connect to containerd at " + nowhere + ": no daemon\n"
                   "ctrimg: hint: there is no socket at " + nowhere +
                       "; -a SOCKET or CONTAINERD_ADDRESS names another\n");
}

TEST_F(CliTest, TheProgramReadsItsEnvironmentAndTellsItsVersion) {
  PutRecord("build", "example.test/app:1");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "CONTAINERD_ADDRESS=" + daemon_->socket_path(),
                                        "CONTAINERD_NAMESPACE=build"};
  // No -a or -n is given. Both the socket and the namespace must come from the environment for the
  // record in "build" to be found.
  RunResult r = Spawn({.args = {"images", "-q"}, .env = env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "example.test/app:1\n");
  // The options win over the environment.
  r = Spawn({.args = {"images", "-q", "-n", kNs}, .env = env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // A usage error of the built program, with its whole text compared. Here no -a or -n stands
  // before the command, so the environment alone must not get in the way of the check.
  r = Spawn({.args = {"pin", "a", "b"}, .env = env});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ctrimg: REF: At Most 1 required but received 2\nRun 'ctrimg pin --help' for usage.\n");

  RunResult version = Spawn(Opts({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("ctrimg "));
}

TEST_F(CliTest, PlatformFlagPullsTheOtherManifestWithJsonEvents) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  RunResult r = Run({"pull", "--platform", "linux/arm64", "--progress", "json", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The pull names the tag, whose index lists several platforms. Only the arm64 manifest may be
  // followed; the amd64 one must appear neither in the store nor in the events.
  const std::string arm = seeded.manifest_by_platform.at("linux/arm64");
  EXPECT_TRUE(HasBlob(arm));
  EXPECT_FALSE(HasBlob(seeded.amd64_manifest_digest));
  EXPECT_FALSE(daemon_->Snapshots(kNs, "overlayfs").empty());

  // Only JSON lines: resolved first, done last, blob states in between.
  auto events = JsonLines(r.out);
  // The first event, at least one blob and the last. This must hold before front(), back() and the
  // loop are used.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "resolved");
  EXPECT_EQ(events.front()["digest"], seeded.index_digest);
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_EQ(events.back()["name"], ref);
  EXPECT_EQ(events.back()["digest"], seeded.index_digest);
  EXPECT_TRUE(events.back()["seconds"].is_number());
  // A set for each digest: a state that is reported many times, as during a download, counts once.
  // The order of the states is not checked here.
  std::map<std::string, std::set<std::string>> states;
  int64_t fetched = 0;
  // Leaves out the first and the last event, which were checked above. Writing i + 1 < size()
  // avoids a subtraction on an unsigned size, which would wrap for an empty list.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    const auto& e = events[i];
    ASSERT_EQ(e["event"], "blob") << e.dump();
    for (const char* key : {"digest", "mediaType", "state", "offset", "total"}) {
      EXPECT_TRUE(e.contains(key)) << key << " in " << e.dump();
    }
    states[e["digest"]].insert(e["state"]);
    // The offset of a "downloaded" event is what that blob contributed. The sum must agree with
    // the total in the "done" event, so the two ways of counting cannot drift apart.
    if (e["state"] == "downloaded") fetched += e["offset"].get<int64_t>();
  }
  EXPECT_EQ(events.back()["fetched"], fetched);
  EXPECT_TRUE(states[arm].contains("downloaded"));
  EXPECT_FALSE(states.contains(seeded.amd64_manifest_digest));
  const auto& arm_layers = daemon_->Snapshots(kNs, "overlayfs");
  EXPECT_EQ(arm_layers.size(), 2u);
  size_t applied = 0;
  // Adds one for each digest that reached "applied". The recipe's two layers give two, the same as
  // the number of snapshots above; the manifest and the config are never applied.
  for (const auto& [d, s] : states) applied += s.contains("applied") ? 1 : 0;
  EXPECT_EQ(applied, 2u);

  // Pulled again, everything is present and nothing is fetched.
  r = Run({"pull", "--platform", "linux/arm64", "--progress", "json", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  events = JsonLines(r.out);
  // The resolution is done again, but with every blob in the store the total is zero and not the
  // size of the image.
  EXPECT_EQ(events.back()["fetched"], 0);
}

TEST_F(CliTest, TerminalDrawingRedrawsInPlaceAndEndsWithTheSummary) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  // The options are built by a lambda that is called on the spot, so that one field can be changed
  // after Opts has filled in the rest. Only standard error is put on the pseudo-terminal; standard
  // output stays apart and holds just the result line.
  ChildProcess p(CTRIMG_CLI_PATH, [&] {
    auto o = Opts({"pull", ref});  // auto: a terminal gets the tty drawing
    o.err_on_pty = true;
    return o;
  }());
  RunResult r = p.Wait(std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ref + " " + seeded.index_digest + "\n");
  // Each frame after the first moves back up over the one before.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\x1b\\[[0-9]+A"))) << r.err;
  // The escape sequence erases the whole line. Without it, a shorter text would leave the end of
  // the longer one it replaces on the screen.
  EXPECT_THAT(r.err, HasSubstr("\x1b[2K"));
  EXPECT_THAT(r.err, HasSubstr(seeded.layer_digests[0].substr(7, 12) + "  applied"));
  // The summary must be the very last text. A terminal turns a newline into carriage return and
  // newline, hence the optional \r before the end.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("pulled " + ref + " " + seeded.index_digest +
                        R"( in [0-9]+\.[0-9] s \([0-9.]+ KiB fetched, 2 layers\)\r?\n$)")))
      << r.err;
}

TEST_F(CliTest, PlainDrawingOffATerminalHasNoControlCharacters) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  RunResult r = Run({"pull", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ref + " " + seeded.index_digest + "\n");
  // Allows newline and the range from space to tilde. That excludes escape sequences and carriage
  // returns, and bytes above 0x7e too, whether char is signed or not.
  for (char c : r.err) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "control character " << int(c);
  }
  EXPECT_THAT(r.err, HasSubstr("resolved " + ref + " to " + seeded.index_digest + "\n"));
  const std::string layer = seeded.layer_digests[1].substr(7, 12);
  // The pattern ties each state to the start of a line, with two spaces after the short digest.
  // The states are looked for one by one, so their order in the output is not tested.
  for (const char* state : {"downloading", "downloaded", "applying", "applied"}) {
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)" + layer + "  " + state)))
        << state << " in\n" << r.err;
  }
  EXPECT_THAT(r.err, HasSubstr("pulled " + ref + " " + seeded.index_digest + " in "));
}

TEST_F(CliTest, PullWaitsForARegistryThatAsksAndShowsTheWait) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  testenv::Fault busy;
  busy.method = "GET";
  // The fault meets the first layer's blob alone. The manifests and the other blobs are served as
  // usual, and the pull has to finish after one wait.
  busy.path_regex = "/blobs/" + seeded.layer_digests[0];
  busy.status = 429;
  busy.headers = {{"Retry-After", "1"}};
  registry_->AddFault(busy);
  RunResult r = Run({"pull", "--progress", "plain", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ref + " " + seeded.index_digest + "\n");
  // Retry-After: 1 is shown as "1.0 s". The host and the status are in the line too, so a user can
  // tell who asked for the wait.
  EXPECT_THAT(r.err, HasSubstr("waiting 1.0 s: registry " + registry_->host() + " answered 429 Too Many Requests\n"));
  EXPECT_TRUE(HasBlob(seeded.layer_digests[0]));

  // A 503 as well, and in the JSON lines an object of its own.
  testenv::Fault down;
  // The content is in the store by now, so the fault is set on the HEAD that resolves the tag. The
  // wait thus comes before "resolved" and is the first JSON line.
  down.method = "HEAD";
  down.path_regex = "/manifests/";
  down.status = 503;
  down.headers = {{"Retry-After", "1"}};
  registry_->AddFault(down);
  r = Run({"pull", "--progress", "json", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = JsonLines(r.out);
  ASSERT_FALSE(lines.empty());
  // Compares the whole object, so an additional key would fail as well as a missing one.
  EXPECT_EQ(lines[0], nlohmann::json({{"event", "wait"}, {"host", registry_->host()}, {"status", 503},
                                      {"seconds", 1.0}}));
  EXPECT_EQ(lines.back()["event"], "done");
}

TEST_F(CliTest, InterruptedPullExits130AndTheNextPullResumes) {
  // Two files of 8 MiB make a layer of about 16 MiB, and gzip level 0 keeps it from shrinking. The
  // cut at 6 MiB therefore falls well inside the layer. With compressible content and a higher
  // level the whole layer might fit before the cut.
  testenv::ImageRecipe big;
  big.layers = 2;
  big.files_per_layer = 2;
  big.bytes_per_file = 8 << 20;
  big.gzip_level = 0;
  big.platforms = {"linux/amd64"};
  const auto seeded = testenv::SeedImage(*registry_, "team/big", "1", big);
  const std::string ref = Ref("team/big");
  // The first layer stalls after 6 MiB.
  testenv::Fault stall;
  stall.method = "GET";
  stall.path_regex = "/blobs/" + seeded.layer_digests[0] + "$";
  stall.cut_after_bytes = 6 << 20;
  // Far longer than the 10 seconds the program is given to leave, so a program that waited for the
  // registry would fail the time check.
  stall.stall_seconds = 60;
  registry_->AddFault(stall);

  ChildProcess p(CTRIMG_CLI_PATH, Opts({"pull", "--progress", "plain", ref}));
  // Wait until the daemon holds a good part of the layer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = false;
  // Polls the daemon, with a pause of up to 50 ms in ReadUntil, until 4 MiB of the layer are held.
  // That is below the 6 MiB the registry sends, so the condition can be met while the transfer
  // stalls. After 60 seconds the loop gives up and the ASSERT below tells why.
  while (!held && std::chrono::steady_clock::now() < until) {
    for (const auto& i : daemon_->Ingests(kNs)) {
      held = held || (i.expected == seeded.layer_digests[0] && i.offset >= (4 << 20));
    }
    p.ReadUntil({}, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held) << "the pull never got into the layer";
  // Taken just before the signal, so that the time measured is that of leaving and not of the
  // download.
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  RunResult r = p.Wait(std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("interrupted\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("ctrimg: ")));
  EXPECT_EQ(r.out, "");
  // Far below the stall: the program did not wait for the registry.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The lease goes, but what was downloaded is kept as an ingest. The second pull builds on it.
  EXPECT_TRUE(daemon_->Leases(kNs).empty()) << "the pull lease was left behind";
  EXPECT_TRUE(daemon_->Images(kNs).empty());

  int64_t image_bytes = 0;
  for (int64_t n : seeded.layer_sizes) image_bytes += n;
  // Drops the requests of the interrupted pull, so that the search for a Range header below sees
  // those of the second pull only.
  registry_->ClearRequests();
  RunResult again = Run({"pull", "--progress", "json", ref});
  ASSERT_EQ(again.status, 0) << again.err;
  auto events = JsonLines(again.out);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"], "done");
  // A pull from the start would fetch at least all the layer bytes. Having resumed with 4 MiB or
  // more in hand, it must stay below that sum.
  EXPECT_LT(events.back()["fetched"].get<int64_t>(), image_bytes);
  bool resumed = false;
  for (const auto& q : registry_->Requests()) {
    auto range = q.headers.find("Range");
    // The header may be absent, so the iterator is compared with end() before it is read.
    // "bytes=0-" asks for the whole blob and does not count as resuming; a range that starts
    // further on does.
    resumed = resumed || (q.path.ends_with(seeded.layer_digests[0]) && range != q.headers.end() &&
                          range->second != "bytes=0-");
  }
  EXPECT_TRUE(resumed) << "the layer was fetched from its start again";
  EXPECT_TRUE(daemon_->Leases(kNs).empty());
}

// An import interrupted inside a layer deletes its lease and aborts its
// ingests, as an archive gives no offset that a later import could resume
// from. The archive comes through a FIFO that the test stops feeding.
TEST_F(CliTest, InterruptedImportExits130AndLeavesNothing) {
  testenv::SeedImage(*registry_, "team/big", "1", testing::BigImage(1, 16 << 20));
  const std::string ref = Ref("team/big");
  const std::string archive = dir_ + "/big.tar", fifo = dir_ + "/big.fifo";
  ASSERT_EQ(Run({"pull", "-q", ref}).status, 0);
  ASSERT_EQ(Run({"export", "-o", archive, ref}).status, 0);
  // Removed and collected: the import has every byte to write.
  ASSERT_EQ(Run({"rm", ref}).status, 0);
  ASSERT_TRUE(daemon_->Blobs(kNs).empty());
  const std::string whole = testing::ReadFile(archive);
  ASSERT_TRUE(testing::MakeFifo(fifo));

  ChildProcess p(CTRIMG_CLI_PATH, Opts({"import", "--progress", "none", fifo}));
  const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  int w = -1;
  while (w < 0 && std::chrono::steady_clock::now() < until) {
    // The non-blocking flag keeps the test from hanging should the import end without opening the
    // FIFO: open then fails at once and the loop runs to its time limit.
    w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until the import opens it
    if (w < 0) p.ReadUntil({}, std::chrono::milliseconds(10));
  }
  ASSERT_GE(w, 0) << "the import never opened its archive";
  // Half of the archive, which ends inside the layer; then nothing more.
  size_t sent = 0;
  // A FIFO takes only as much as its buffer has room for, so the half is written in pieces. EAGAIN
  // means full and leads to a short pause; another error leaves the loop, and the comparison of
  // `sent` below then fails.
  while (sent < whole.size() / 2 && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::write(w, whole.data() + sent, whole.size() / 2 - sent);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN) break;
    if (n < 0) p.ReadUntil({}, std::chrono::milliseconds(5));
  }
  ASSERT_EQ(sent, whole.size() / 2);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < until) {
    for (const auto& i : daemon_->Ingests(kNs)) held = held || i.offset >= (4 << 20);
    p.ReadUntil({}, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(held) << "the import never got into the layer";
  // The write end is still open here and is closed only after the program has left. Closed
  // earlier, it would give the import an end of file, and the import would fail on a cut archive
  // instead of being interrupted.
  p.Signal(SIGINT);
  RunResult r = p.Wait(std::chrono::seconds(30));
  ::close(w);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("interrupted\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(daemon_->Leases(kNs).empty()) << "the import's lease was left behind";
  // This is where import differs from pull, which keeps its ingest for the next attempt.
  EXPECT_TRUE(daemon_->Ingests(kNs).empty()) << "the import's ingest was left behind";
  EXPECT_TRUE(daemon_->Images(kNs).empty());
}

TEST_F(CliTest, TagInspectExportAndImportFromTheCommandLine) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  // Inspect asks for arm64 and export for all platforms further down. Without this flag the store
  // would hold the content of one platform only.
  ASSERT_EQ(Run({"pull", "-q", "--all-platforms", ref}).status, 0);

  RunResult r = Run({"tag", ref, "example.test/a:1", "example.test/b:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "example.test/a:1\nexample.test/b:1\n");
  // The same name is tagged again. The result line on standard output is unchanged, and the notice
  // of the replacement goes to standard error, where it does not disturb a script that reads the
  // names.
  r = Run({"tag", ref, "example.test/a:1"});
  EXPECT_EQ(r.out, "example.test/a:1\n");
  EXPECT_EQ(r.err, "replaced the earlier record of example.test/a:1\n");
  r = Run({"tag", "example.test/none:1", "example.test/c:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ctrimg: image example.test/none:1 not found\n");

  r = Run({"inspect", "--platform", "linux/arm64", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["name"], ref);
  EXPECT_EQ(j["target"]["digest"], seeded.index_digest);
  EXPECT_EQ(j["platforms"].size(), 2u);
  EXPECT_EQ(j["manifest"]["digest"], seeded.manifest_by_platform.at("linux/arm64"));
  EXPECT_EQ(j["config"]["architecture"], "arm64");
  // The content of arm64 is in the store, yet its layers have no snapshot. Present content and
  // unpacked layers are told separately.
  for (const auto& l : j["layers"]) EXPECT_EQ(l["snapshot"], false);

  const std::string file = dir_ + "/app.tar";
  r = Run({"export", "-o", file, "--all-platforms", ref, "example.test/a:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The two options exclude each other, which is a usage error with status 2. The archive written
  // by the export above must survive it, as the import below reads the same file.
  r = Run({"export", "--all-platforms", "--format", "docker", "-o", file, ref});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("--all-platforms needs --format oci"));

  // All three records go, so what the listing of the import names has come from the archive.
  ASSERT_EQ(Run({"rm", ref, "example.test/a:1", "example.test/b:1"}).status, 0);
  r = Run({"import", "--progress", "none", file});
  ASSERT_EQ(r.status, 0) << r.err;
  // The archive was made from two names, and both come back with the digest of the index. The
  // third, example.test/b:1, was not exported and is not in the output.
  EXPECT_EQ(r.out, ref + " " + seeded.index_digest + "\nexample.test/a:1 " + seeded.index_digest + "\n");
  EXPECT_TRUE(daemon_->Leases(kNs).empty());
}

// Export tells its progress as the other transfers do; an archive on
// standard output keeps that stream to itself, its progress going to
// standard error.
TEST_F(CliTest, ExportProgressEndsAsTheOtherTransfersDo) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  ASSERT_EQ(Run({"pull", "-q", ref}).status, 0);
  const std::string file = dir_ + "/app.tar";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool json_on_err;  // else on standard output
  };
  for (const Case& c : std::vector<Case>{
           {"file", {"export", "--progress", "json", "-o", file, ref}, false},
           {"standard output", {"export", "--progress", "json", "-o", "-", ref}, true},
           {"standard output by default", {"export", "--progress", "json", ref}, true},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, so the import at the end of the round cannot read an
    // archive left by the round before.
    std::filesystem::remove(file);
    RunResult r = Spawn(Opts(c.args));  // a process's standard output has a descriptor to write to
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& json = c.json_on_err ? r.err : r.out;
    const std::string& other = c.json_on_err ? r.out : r.err;
    // The stream that does not carry the progress may hold the archive. It must not contain a
    // single event, or the archive would be damaged.
    EXPECT_THAT(other, ::testing::Not(HasSubstr("{\"event\"")));
    auto events = JsonLines(json);
    ASSERT_GE(events.size(), 3u) << json;
    EXPECT_EQ(events.front()["event"], "resolved");
    EXPECT_EQ(events.front()["digest"], seeded.amd64_manifest_digest);
    ASSERT_EQ(events.back()["event"], "done");
    EXPECT_EQ(events.back()["digest"], seeded.amd64_manifest_digest);
    int64_t written = 0;
    // A vector, not a set as in the pull test: the order counts, and a state that is repeated or
    // comes late fails the comparison with {"exporting", "exported"}.
    std::map<std::string, std::vector<std::string>> states;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "blob") << events[i].dump();
      states[events[i]["digest"]].push_back(events[i]["state"]);
      if (events[i]["state"] == "exported") written += events[i]["total"].get<int64_t>();
    }
    // The sum of the "total" of each exported blob. The archive's own headers and padding are not
    // part of it.
    EXPECT_EQ(events.back()["written"], written);
    for (const auto& l : seeded.layer_digests) {
      EXPECT_EQ(states[l], (std::vector<std::string>{"exporting", "exported"})) << l;
    }
    // The archive is whole wherever it went.
    if (c.json_on_err) std::ofstream(file, std::ios::binary) << r.out;
    // The import shows that the archive can be read, for the file and for the bytes taken from
    // standard output alike. It uses a new name and skips unpacking, since only the reading
    // matters here.
    ASSERT_EQ(Run({"import", "-q", "--no-unpack", "--name", "example.test/back:1", file}).status, 0);
  }

  // The other modes: the summary on standard error, or nothing with -q.
  RunResult r = Run({"export", "--progress", "plain", "-o", file, ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::ContainsRegex("\nexported " + file + " " + seeded.amd64_manifest_digest +
                                              " in [0-9.]+ s \\([0-9.]+ [KMG]?i?B written, 2 layers\\)\n$"));
  r = Run({"export", "-q", "-o", file, ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  // A failure ends without "done", as a failed pull's does.
  r = Run({"export", "--progress", "json", "-o", file, ref, "example.test/none:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("example.test/none:1"));
  for (const auto& e : JsonLines(r.out)) EXPECT_NE(e["event"], "done") << e.dump();
}

// Whatever moved the image, a failure ends the JSON lines with one error
// object that carries the very text the command prints as its error, and
// with no "done" before it.
TEST_F(CliTest, JsonProgressOfEveryFailedTransferEndsWithTheError) {
  testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  ASSERT_EQ(Run({"pull", "-q", ref}).status, 0);
  const std::string file = dir_ + "/app.tar", cut = dir_ + "/cut.tar";
  ASSERT_EQ(Run({"export", "-q", "-o", file, ref}).status, 0);
  // Cut inside its blobs: the import reports some before it fails.
  const std::string whole = testing::ReadFile(file);
  // Half of the archive keeps its first blobs whole. The import can report those before it meets
  // the end, which its row in the table requires with `moved`.
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const std::string dest = registry_->host() + "/team/copy:1";
  testenv::Fault refused;
  // Refusing the PUT of the manifest lets the blobs go through first, so the push reports blob
  // lines and then fails.
  refused.method = "PUT";
  refused.path_regex = "/manifests/";
  refused.status = 400;
  refused.count = -1;
  refused.body = R"({"errors":[{"code":"MANIFEST_INVALID","message":"manifest invalid"}]})";
  registry_->AddFault(refused);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string events_name;  // the "name" of the JSON lines
    bool json_on_err = false;  // else on standard output
    bool moved = true;         // blob lines come before the end
  };
  for (const Case& c : std::vector<Case>{
           {"pull of a missing image", {"pull", "--progress", "json", Ref("team/none")}, Ref("team/none"),
            false, false},
           {"import of a cut archive", {"import", "--progress", "json", cut}, cut},
           {"export of a missing image", {"export", "--progress", "json", "-o", file, ref, "example.test/none:1"},
            file, false, false},
           {"export to standard output", {"export", "--progress", "json", "-o", "-", ref, "example.test/none:1"},
            "standard output", true, false},
           {"push that the registry refuses", {"push", "--progress", "json", ref, dest}, dest},
       }) {
    SCOPED_TRACE(c.name);
    RunResult r = Spawn(Opts(c.args));
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string prefix = "ctrimg: ";
    // Finds the newline before the last line by starting the search one character ahead of the
    // final one. For "a\nctrimg: x\n", 12 characters long, the search starts at 10 and finds 1,
    // and the last line starts at 2. With a single line nothing is found and the line starts at 0.
    const size_t at = r.err.rfind('\n', r.err.size() - 2);
    const std::string last_err = r.err.substr(at == std::string::npos ? 0 : at + 1);
    ASSERT_THAT(last_err, ::testing::StartsWith(prefix));
    ASSERT_THAT(last_err, ::testing::EndsWith("\n"));
    // Takes off the prefix and the final newline. "ctrimg: x\n" has 10 characters and the prefix
    // 8, so 10 - 8 - 1 leaves one, "x". This is the text that the error event must repeat exactly.
    const std::string error = last_err.substr(prefix.size(), last_err.size() - prefix.size() - 1);
    // Standard error holds the JSON lines too when the archive has standard
    // output: they are all of it but the error's own line.
    const std::string json = c.json_on_err ? r.err.substr(0, r.err.size() - last_err.size()) : r.out;
    EXPECT_THAT(c.json_on_err ? r.out : r.err, ::testing::Not(HasSubstr("{\"event\"")));
    const auto events = JsonLines(json);
    // Fails this case but goes on with the next ones, where an ASSERT would end the whole test.
    // Going on within the case is not possible, as back() needs an element.
    if (events.empty()) {
      ADD_FAILURE() << "no JSON lines";
      continue;
    }
    EXPECT_EQ(events.back(), nlohmann::json({{"event", "error"}, {"name", c.events_name}, {"error", error}}));
    // "done" and "error" both count as an end. Exactly one is allowed, and it is the last line, as
    // checked above.
    size_t ends = 0, blobs = 0;
    for (const auto& e : events) {
      ends += e["event"] == "done" || e["event"] == "error" ? 1 : 0;
      blobs += e["event"] == "blob" ? 1 : 0;
    }
    EXPECT_EQ(ends, 1u) << json;
    // Only the rows with `moved` demand blob lines. For the others the number is left open, as a
    // failure before the first blob may or may not have reported any.
    if (c.moved) {
      EXPECT_GT(blobs, 0u) << json;
    }
  }

  // Stopped, the command says "interrupted" and nothing else, and so does
  // its last JSON line.
  InterruptAtConnect interrupts;
  cli::CliIo io;
  io.interrupts = &interrupts;
  // The text pull of InterruptionStopsTheImageManagerAndLeavesWith130 prints nothing on standard
  // output when stopped. With JSON a closing line is still due, so that a reader knows that the
  // transfer is over.
  RunResult r = RunWords(WithDaemon({"pull", "--progress", "json", ref}), "", io);
  EXPECT_EQ(r.status, 130);
  const auto events = JsonLines(r.out);
  ASSERT_FALSE(events.empty()) << r.out;
  EXPECT_EQ(events.back(), nlohmann::json({{"event", "error"}, {"name", ref}, {"error", "interrupted"}}));
}

TEST_F(CliTest, ExportToAPipeAndImportFromOne) {
  const auto seeded = testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  ASSERT_EQ(Run({"pull", "-q", ref}).status, 0);
  const std::string global = "-a " + daemon_->socket_path() + " -n " + kNs;
  // Standard output that is a pipe takes the archive without -o, and when
  // named; the other end reads it from standard input, renamed. The names
  // of standard output are those of a /dev of the run's own, so that no
  // fault replaces the machine's.
  const std::string own_dev =
      "mount -t tmpfs tmpfs /dev && for n in null:3 zero:5 random:8 urandom:9; do "
      "mknod -m 666 /dev/${n%:*} c 1 ${n#*:} || exit 1; done && ln -s /proc/self/fd /dev/fd && "
      "ln -s /proc/self/fd/0 /dev/stdin && ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr";
  // The four ways to reach standard output: no -o, a dash, and two paths under /dev. Each string
  // ends with a space because it is placed directly before the reference.
  for (const std::string output : {"", "-o - ", "-o /dev/stdout ", "-o /dev/fd/1 "}) {
    SCOPED_TRACE(output);
    // In the shell a pipe binds tighter than &&, and a pipeline has the status of its last
    // command. The status thus speaks for the import, while the "done" event checked below speaks
    // for the export. The last test finds out whether /dev/stdout is still a link and was not
    // replaced by a file.
    const std::string line = own_dev + " && " + CTRIMG_CLI_PATH + " " + global + " export --progress json " +
                             output + ref + " | " +
                             CTRIMG_CLI_PATH + " " + global + " import -q --name example.test/piped:2 - && " +
                             "test -L /dev/stdout";
    // The shell runs in a mount namespace of its own with private propagation, so the tmpfs that
    // it puts over /dev is not seen outside and goes away with it.
    RunResult piped = testsupport::RunProgram(
        "/usr/bin/unshare", {.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", line},
                             .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "example.test/piped:2 " + seeded.amd64_manifest_digest + "\n");
    // Its progress went to standard error, beside the archive.
    const auto events = JsonLines(piped.err);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "done");
  }
  // Standard output on a file that the shell appends to: the archive goes
  // after what the file held, through the descriptor, and no file of the
  // export's own takes the file's place.
  const std::string out = dir_ + "/appended.tar";
  // The file first gets the byte "x", and the export appends to it. If the export had put a new
  // file in its place, the first byte would no longer be "x". tail -c +2 then passes on everything
  // from the second byte, which is the archive alone.
  const std::string line = own_dev + " && printf x > " + out + " && " + CTRIMG_CLI_PATH + " " + global +
                           " export -o /dev/stdout " + ref + " >> " + out + " && test -L /dev/stdout && " +
                           "test \"$(head -c 1 " + out + ")\" = x && tail -c +2 " + out + " | " + CTRIMG_CLI_PATH +
                           " " + global + " import -q --name example.test/appended:2 -";
  RunResult appended = testsupport::RunProgram(
      "/usr/bin/unshare",
      {.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", line}, .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(appended.out, "example.test/appended:2 " + seeded.amd64_manifest_digest + "\n");
}

TEST_F(CliTest, ARelativeSocketPathIsTheWorkingDirectorys) {
  PutRecord(kNs, "example.test/app:1");
  // Leaves the directory and comes back by its name: for a directory /tmp/abc this is
  // ../abc/containerd.sock. It names the same socket when the shell has changed to that directory.
  const std::string up = "../" + std::filesystem::path(dir_).filename().string() + "/containerd.sock";
  for (const std::string& address : std::vector<std::string>{"containerd.sock", "./containerd.sock", up}) {
    SCOPED_TRACE(address);
    // The path has to be resolved against the directory of the running program, so a shell changes
    // to it first. Changing the directory of the test process would affect the other tests.
    const std::string line =
        "cd " + dir_ + " && " + CTRIMG_CLI_PATH + " -n " + kNs + " -a " + address + " images -q";
    RunResult r = testsupport::RunProgram("/bin/sh", {.args = {"-c", line}, .env = {"PATH=/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "example.test/app:1\n");
  }
  // The library is given the whole path; an absolute one, or none, as it is.
  const std::string cwd = std::filesystem::current_path().string();
  for (const auto& [given, passed] : std::vector<std::pair<std::string, std::string>>{
           {"n.sock", cwd + "/n.sock"}, {"run/n.sock", cwd + "/run/n.sock"}, {"/x/n.sock", "/x/n.sock"}, {"", ""}}) {
    SCOPED_TRACE(given);
    // A value that no row expects. If the factory were not called, the comparison would fail even
    // for the row that expects an empty path.
    std::string seen = "not connected";
    cli::CliIo io;
    // Notes the path and refuses, so the run ends at the connection and needs no daemon at the
    // given addresses.
    io.connect = [&seen](std::string_view socket, std::string_view) -> Result<std::unique_ptr<Containerd>> {
      seen = socket;
      return Errorf("no daemon");
    };
    RunWords({"-a", given, "images"}, "", io);
    EXPECT_EQ(seen, passed);
  }
}

TEST_F(CliTest, PullUnderASignaturePolicy) {
  testenv::SeedImage(*registry_, "team/app", "1");
  const std::string ref = Ref("team/app");
  const std::string reject = dir_ + "/reject.json", broken = dir_ + "/broken.json";
  std::ofstream(reject) << R"({"default":[{"type":"reject"}]})";
  // The object opened in the third line is not closed. The parser notices at the bracket in the
  // fourth line, which is the line the error has to name.
  std::ofstream(broken) << "{\n  \"default\": [\n    {\"type\": \"reject\"\n  ]\n}\n";

  RunResult r = Run({"pull", "--progress", "none", "--policy", reject, ref});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("image rejected by policy"));
  // A rejected image leaves no record behind. The later pulls in this test therefore start without
  // one.
  EXPECT_TRUE(daemon_->Images(kNs).empty());

  r = Run({"pull", "--progress", "none", "--policy", broken, ref});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(broken + ": line 4"));

  // A policy and the switch that turns policies off contradict each other. This is told as a usage
  // error, with status 2 instead of the 1 of a rejected image.
  r = Run({"pull", "--progress", "none", "--policy", reject, "--insecure-policy", ref});
  EXPECT_EQ(r.status, 2);

  r = Run({"pull", "--progress", "plain", "--insecure-policy", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: --insecure-policy"));

  const std::string accept = dir_ + "/accept.json";
  std::ofstream(accept) << R"({"default":[{"type":"insecureAcceptAnything"}]})";
  r = Run({"pull", "--progress", "plain", "--policy", accept, ref});
  ASSERT_EQ(r.status, 0) << r.err;
  // Let in unsigned: nothing was verified, and the output is a plain pull's.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("verified")));
}

}  // namespace
}  // namespace ctrimg

namespace ctrimg {
namespace {

namespace fs = std::filesystem;

// The bytes of the regular files under `dir`.
int64_t FilesUnder(const std::string& dir) {
  int64_t n = 0;
  // By default the iterator does not descend into directories that are reached through symbolic
  // links, so nothing outside `dir` is counted.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows a link to its target. Without the second condition, a link to a file
    // would be counted with the size of the file it points to.
    if (e.is_regular_file() && !e.is_symlink()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

class HousekeepingTest : public CliTest {
 protected:
  // Pulls `repo`:1, content of its own, and gives its seeded image.
  testenv::SeededImage Pulled(const std::string& repo, uint64_t seed) {
    // Different seeds give different content, so two pulled images share no blobs. The sizes in
    // the tests depend on that; the same seed twice would make nothing unique.
    testenv::ImageRecipe recipe;
    recipe.seed = seed;
    auto seeded = testenv::SeedImage(*registry_, repo, "1", recipe);
    RunResult r = Run({"pull", "--progress", "none", Ref(repo)});
    EXPECT_EQ(r.status, 0) << r.err;
    return seeded;
  }
  // A record `name` with `target`'s target, as a pull by digest leaves one.
  void Alias(const std::string& name, const std::string& target) {
    // Copies the whole record and changes only the name, so both names keep the same content
    // alive. If no record is called `target`, nothing is added, and the counts in the tests show
    // it.
    for (const auto& img : daemon_->Images(kNs)) {
      if (img.name() != target) continue;
      auto copy = img;
      copy.set_name(name);
      daemon_->PutImage(kNs, copy);
    }
  }
  int64_t BlobFile(const std::string& digest) const {
    // Asks the file system and not the daemon's record, so that the sizes from df are compared
    // with a source of their own.
    return static_cast<int64_t>(fs::file_size(daemon_->BlobPath(digest)));
  }
  // The files of every committed snapshot, as the state holds them.
  int64_t SnapshotFiles() const {
    int64_t n = 0;
    for (const auto& s : daemon_->Snapshots(kNs, "overlayfs")) n += FilesUnder(s.dir);
    return n;
  }
  int64_t ContentFiles() const {
    // Adds up the blobs, each once however many images use it. This is the figure for the disk,
    // not the sum over the images.
    int64_t n = 0;
    for (const auto& b : daemon_->Blobs(kNs)) n += BlobFile(b.digest);
    return n;
  }
};

TEST_F(HousekeepingTest, DfAgreesWithTheStatesFiles) {
  const auto a = Pulled("team/a", 1);
  const auto b = Pulled("team/b", 2);
  // A second name for b's content: none of b's blobs is unique any more.
  Alias(Ref("team/b") + "-again", Ref("team/b"));
  ASSERT_EQ(Run({"pin", Ref("team/a")}).status, 0);

  RunResult r = Run({"df", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["images"].size(), 3u);
  // Unlike the size in the images listing, this one covers the index and the manifest besides the
  // config and the layers.
  int64_t a_size = BlobFile(a.index_digest) + BlobFile(a.amd64_manifest_digest) +
                   BlobFile(a.config_digest);
  for (const auto& l : a.layer_digests) a_size += BlobFile(l);
  const auto& ja = j["images"][0];
  EXPECT_EQ(ja["name"], Ref("team/a"));
  EXPECT_EQ(ja["size"], a_size);
  // Nothing else refers to the blobs of team/a, so removing it would free its full size.
  EXPECT_EQ(ja["unique"], a_size);
  EXPECT_EQ(ja["pinned"], true);
  EXPECT_GT(ja["snapshots"].get<int64_t>(), 0);
  // team/b shares all its content with its second name, so removing just one of the two would free
  // nothing. Both still show the full size.
  EXPECT_EQ(j["images"][1]["unique"], 0);
  EXPECT_EQ(j["images"][1]["size"], j["images"][2]["size"]);
  // The snapshots of team/a and of one of the two names for team/b make up the whole. Adding the
  // third image as well would count the same files twice.
  EXPECT_EQ(ja["snapshots"].get<int64_t>() + j["images"][1]["snapshots"].get<int64_t>(),
            SnapshotFiles());
  EXPECT_EQ(j["totals"]["content"]["bytes"], ContentFiles());
  EXPECT_EQ(j["totals"]["content"]["count"], daemon_->Blobs(kNs).size());
  EXPECT_EQ(j["totals"]["snapshots"]["bytes"], SnapshotFiles());
  EXPECT_EQ(j["totals"]["ingests"]["count"], 0);

  RunResult table = Run({"df"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, ::testing::StartsWith("NAME "));
  EXPECT_THAT(table.out, HasSubstr("\nTOTAL       COUNT   SIZE\ncontent     " +
                                   std::to_string(daemon_->Blobs(kNs).size()) + " "));
  EXPECT_THAT(table.out, HasSubstr(" " + cli::HumanBytes(a_size) + " "));
}

TEST_F(HousekeepingTest, PruneRemovesOnlyWhatNothingNeeds) {
  const auto a = Pulled("team/a", 1);
  const auto b = Pulled("team/b", 2);
  // Cuts the two characters ":1" off the reference and adds the digest: host/team/a:1 becomes
  // host/team/a@sha256:..., the name a pull by digest would record.
  const std::string a_digest = Ref("team/a").substr(0, Ref("team/a").size() - 2) + "@" +
                               a.index_digest;
  const std::string b_pinned = "example.test/pinned@" + b.index_digest;
  const std::string b_used = "example.test/used@" + b.index_digest;
  Alias(a_digest, Ref("team/a"));
  Alias(b_pinned, Ref("team/b"));
  Alias(b_used, Ref("team/b"));
  ASSERT_EQ(Run({"pin", b_pinned}).status, 0);
  // A container that refers to an image by name protects that record. There is no lease for it, so
  // the reason in the debug output differs from that of the pinned one.
  containerd::services::containers::v1::Container c;
  c.set_id("web");
  c.set_image(b_used);
  daemon_->PutContainer(kNs, c);

  // Standard input is no terminal here: removing needs -f.
  RunResult asked = Run({"prune"});
  EXPECT_EQ(asked.status, 2);
  EXPECT_THAT(asked.err, HasSubstr("use -f"));
  RunResult bad = Run({"prune", "--until", "3 days", "--dry-run"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--until: \"3 days\" is not a duration"));

  RunResult dry = Run({"prune", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, a_digest + "\n");
  // Five records: two from the pulls and three aliases. The dry run has named one for removal and
  // must leave them all.
  EXPECT_EQ(daemon_->Images(kNs).size(), 5u);
  RunResult dry_all = Run({"prune", "--all", "--dry-run"});
  // With --all the two tagged images join the bare digest. The pinned and the used record stay out
  // of the list here as well.
  EXPECT_EQ(dry_all.out, Ref("team/a") + "\n" + Ref("team/b") + "\n" + a_digest + "\n");
  // Just updated: older than a day is nothing.
  EXPECT_EQ(Run({"prune", "--all", "--until", "24h", "--dry-run"}).out, "");

  // The bare digest goes; its content stays, named by team/a:1.
  RunResult one = Run({"--debug", "prune", "-f"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, a_digest + "\nfreed 0 B\n");
  EXPECT_THAT(one.err, HasSubstr("debug: kept " + b_pinned + ": pinned\n"));
  EXPECT_THAT(one.err, HasSubstr("debug: kept " + b_used + ": used by container web\n"));

  // With --all, team/a:1 and team/b:1 go; b's content stays for the pinned
  // and the used record, a's leaves the disk.
  const int64_t content_before = ContentFiles(), snapshots_before = SnapshotFiles();
  RunResult all = Run({"prune", "--all", "-f"});
  ASSERT_EQ(all.status, 0) << all.err;
  const int64_t freed =
      content_before + snapshots_before - ContentFiles() - SnapshotFiles();
  EXPECT_GT(freed, 0);
  EXPECT_EQ(all.out, Ref("team/a") + "\n" + Ref("team/b") + "\nfreed " + cli::HumanBytes(freed) +
                         "\n");
  EXPECT_FALSE(HasBlob(a.config_digest));
  EXPECT_FALSE(fs::exists(daemon_->BlobPath(a.config_digest)));
  // The tag team/b:1 is gone, but the pinned and the used record name the same index, so its
  // content has to stay.
  EXPECT_TRUE(HasBlob(b.config_digest));
  std::vector<std::string> left;
  for (const auto& img : daemon_->Images(kNs)) left.push_back(img.name());
  EXPECT_THAT(left, ::testing::ElementsAre(b_pinned, b_used));
}

// The ingests that no live lease holds (an interrupted pull's, an import
// killed midway) are of no one's use: prune aborts them and counts their
// bytes as freed. A live lease's ingest is a transfer's in progress.
TEST_F(HousekeepingTest, PruneAbortsTheIngestsNoLiveLeaseHolds) {
  testenv::ImageRecipe recipe = testing::BigImage(1, 128 << 10);
  // A quarter of the 128 KiB given to the recipe, so the stream breaks inside the layer and leaves
  // an ingest of this size.
  const int64_t cut = 32 << 10;
  std::vector<std::string> refs;  // unleased, held by a live lease, by an expired one
  // Each seed makes a different layer and with it a different ingest. With equal content the three
  // refs would be the same and could not be leased separately.
  for (uint64_t seed : {1, 2, 3}) {
    recipe.seed = seed;
    const std::string repo = "team/cut" + std::to_string(seed);
    const auto seeded = testenv::SeedImage(*registry_, repo, "1", recipe);
    // Only the layer's stream carries that much.
    daemon_->CutWriteStreams(cut, -1);
    ASSERT_EQ(Run({"pull", "--progress", "none", Ref(repo)}).status, 1);
    // Lifts the limit before the next round, which sets it anew once its image is seeded.
    daemon_->ClearFaults();
    refs.push_back("layer-" + seeded.layer_digests[0]);
  }
  ASSERT_EQ(daemon_->Ingests(kNs).size(), 3u);
  containerd::services::leases::v1::Lease live, old;
  // This lease has no expiry label and counts as live. The other one gets a time that has long
  // passed and must not protect its ingest, even though it still exists.
  live.set_id("transfer");
  old.set_id("old");
  (*old.mutable_labels())["containerd.io/gc.expire"] = "2001-01-01T00:00:00Z";
  daemon_->PutLease(kNs, live);
  daemon_->PutLease(kNs, old);
  auto leases = containerd::services::leases::v1::Leases::NewStub(daemon_->InProcessChannel());
  for (const auto& [lease, ref] : {std::pair{"transfer", refs[1]}, std::pair{"old", refs[2]}}) {
    // gRPC allows a client context for one call only, so each round makes its own. The metadata
    // tells the daemon the namespace, which is not a field of the request.
    grpc::ClientContext ctx;
    ctx.AddMetadata("containerd-namespace", kNs);
    containerd::services::leases::v1::AddResourceRequest req;
    req.set_id(lease);
    req.mutable_resource()->set_type("ingests");
    req.mutable_resource()->set_id(ref);
    google::protobuf::Empty e;
    ASSERT_TRUE(leases->AddResource(&ctx, req, &e).ok());
  }

  ASSERT_EQ(Run({"prune", "--dry-run"}).status, 0);
  EXPECT_EQ(daemon_->Ingests(kNs).size(), 3u);
  RunResult r = Run({"--debug", "prune", "-f"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two of the three ingests are aborted, the unleased one and the one of the expired lease: 2 x
  // 32 KiB, or 64 KiB. No image is removed, so the line with the freed amount is the whole output.
  EXPECT_EQ(r.out, "freed " + cli::HumanBytes(2 * cut) + "\n");
  EXPECT_THAT(r.err, HasSubstr("debug: aborted ingest \"" + refs[0] + "\"\n"));
  EXPECT_THAT(r.err, HasSubstr("debug: aborted ingest \"" + refs[2] + "\"\n"));
  const auto left = daemon_->Ingests(kNs);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ref, refs[1]);
}

// On a terminal, prune asks once; only "y" or "yes" goes ahead.
TEST_F(HousekeepingTest, PruneAsksOnATerminal) {
  const auto a = Pulled("team/a", 1);
  const std::string bare = "example.test/a@" + a.index_digest;
  Alias(bare, Ref("team/a"));
  // The refusal comes first: it leaves the record in place for the second round to remove. In the
  // other order there would be nothing left to ask about.
  for (const std::string answer : {"n\n", "yes\n"}) {
    SCOPED_TRACE(answer);
    // Opens the controlling side of a new pseudo-terminal. O_NOCTTY keeps it from becoming the
    // controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::FILE* tty = std::fopen(::ptsname(master), "r");
    ASSERT_NE(tty, nullptr);
    // The answer is written before the command runs and waits in the terminal's input. No second
    // thread is needed to reply to the question.
    ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    cli::CliIo io;
    // Since this is not stdin, RunWords leaves it in place, and the command reads from a real
    // terminal device. The test opened the stream and so closes it itself after the run.
    io.in = tty;
    RunResult r = RunWords(WithDaemon({"prune"}), "", io);
    std::fclose(tty);
    ::close(master);
    ASSERT_EQ(r.status, 0) << r.err;
    // The question ends without a newline, so the reply to "n" follows it directly. The answer
    // does not show up here, because the terminal echoes to its other side and not to the
    // command's standard error.
    EXPECT_EQ(r.err, "This removes 1 image:\n  " + bare + "\nContinue? [y/N] " +
                         (answer == "n\n" ? "nothing removed\n" : ""));
    // The bare name shares its content with team/a:1, which stays. The record is removed but no
    // bytes are freed.
    EXPECT_EQ(r.out, answer == "n\n" ? "" : bare + "\nfreed 0 B\n");
  }
  EXPECT_EQ(daemon_->Images(kNs).size(), 1u);
}

}  // namespace
}  // namespace ctrimg
