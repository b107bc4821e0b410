// The policy file: what it refuses and how it names the fault, the keys it
// loads, and which scope an image falls in.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/matchers.h"
#include "tests/policy/test_keys.h"
#include "testenv/temp_dir.h"
#include "policy/policy.h"

namespace ctrimg::transfer::policy {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kDigest = "sha256:" + std::string(64, 'a');

void Write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class PolicyFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    p256_ = new testing::KeyPair(testing::Generate("EC", "P-256"));
  }
  static void TearDownTestSuite() { delete p256_; }

  static std::string P256Data() { return Base64Encode(p256_->pem); }

  testenv::TempDir dir_;
  static testing::KeyPair* p256_;
};
testing::KeyPair* PolicyFileTest::p256_ = nullptr;

TEST_F(PolicyFileTest, RefusesWhatItCannotEnforceAndSaysWhere) {
  const std::string signed_by = R"({"type":"sigstoreSigned","keyData":")" + P256Data() + R"(")";
  struct Case {
    std::string text;
    std::string error;  // after "P: "
  } cases[] = {
      // Not JSON: the position of the fault, without the bytes around it.
      {"{\n  \"default\": [\n    {\"type\": }\n",
       "line 3, column 14: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {R"({"default": [{"type": "reject"}], "x": tru})",
       "line 1, column 43: syntax error while parsing value - invalid literal"},
      {"", "line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {std::string(40, '[') + std::string(40, ']'), "json: document nested deeper than 16 levels"},
      // A member named twice would leave the first unread.
      {R"({"default":[{"type":"insecureAcceptAnything"}],"default":[{"type":"reject"}]})",
       "/: member \"default\" given twice"},
      {R"({"default":[{"type":"reject","type":"insecureAcceptAnything"}]})", "/default/0: member \"type\" given twice"},
      // Shapes.
      {"[]", "/: not an object"},
      {R"({"default":{"type":"reject"}})", "/default: not a list"},
      {R"({"default":[]})", "/default: an empty list"},
      {R"({"default":["reject"]})", "/default/0: not an object"},
      {R"({"default":[{}]})", "/default/0: field \"type\" missing"},
      {R"({"default":[{"type":7}]})", "/default/0/type: not a string"},
      {R"({"transports":[]})", "/transports: not an object"},
      {R"({"transports":{"atomic":[]}})", "/transports/atomic: not an object"},
      {R"({"transports":{"docker":{"docker.io/library/alpine":{"type":"reject"}}}})",
       "/transports/docker/\"docker.io/library/alpine\": not a list"},
      // Unknown or unimplemented: named, never skipped.
      {R"({"default":[{"type":"reject"}],"defualt":[]})", "/: unknown field \"defualt\""},
      {R"({"default":[{"type":"reject","keyPath":"k"}]})", "/default/0: unknown field \"keyPath\""},
      {R"({"default":[{"type":"signedByAny"}]})", "/default/0/type: unknown requirement type \"signedByAny\""},
      {R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyPath":"k.gpg"}]})",
       "/default/0/type: requirement type \"signedBy\" is not supported"},
      {R"({"default":[)" + signed_by + R"(,"fulcio":{}}]})", "/default/0: field \"fulcio\" is not supported"},
      {R"({"default":[)" + signed_by + R"(,"rekorPublicKeyPath":"r.pub"}]})",
       "/default/0: field \"rekorPublicKeyPath\" is not supported"},
      {R"({"default":[)" + signed_by + R"(,"keyPathz":"k"}]})", "/default/0: unknown field \"keyPathz\""},
      // Keys: exactly one of the four fields.
      {R"({"default":[{"type":"sigstoreSigned"}]})",
       "/default/0: sigstoreSigned needs one of keyPath, keyPaths, keyData or keyDatas"},
      {R"({"default":[)" + signed_by + R"(,"keyPath":"k"}]})",
       "/default/0: sigstoreSigned takes only one of keyPath, keyPaths, keyData and keyDatas"},
      {R"({"default":[{"type":"sigstoreSigned","keyPaths":"k"}]})", "/default/0/keyPaths: not a list"},
      {R"({"default":[{"type":"sigstoreSigned","keyDatas":[]}]})", "/default/0/keyDatas: an empty list"},
      {R"({"default":[{"type":"sigstoreSigned","keyDatas":[")" + P256Data() + R"(",3]}]})",
       "/default/0/keyDatas/1: not a string"},
      {R"({"default":[{"type":"sigstoreSigned","keyData":"*"}]})",
       "/default/0/keyData: not valid base64: illegal base64 data at input byte 1"},
      {R"({"default":[{"type":"sigstoreSigned","keyData":")" + Base64Encode("no key here") + R"("}]})",
       "/default/0/keyData: holds no public key"},
      {R"({"default":[{"type":"sigstoreSigned","keyData":")" + Base64Encode(p256_->pem + p256_->pem) + R"("}]})",
       "/default/0/keyData: holds more than one public key"},
      // signedIdentity.
      {R"({"default":[)" + signed_by + R"(,"signedIdentity":{"type":"matchExact"}}]})",
       "/default/0/signedIdentity/type: unknown signedIdentity type \"matchExact\""},
      {R"({"default":[)" + signed_by + R"(,"signedIdentity":{"type":"matchRepository","x":1}}]})",
       "/default/0/signedIdentity: unknown field \"x\""},
      {R"({"default":[)" + signed_by + R"(,"signedIdentity":{"type":"exactReference"}}]})",
       "/default/0/signedIdentity: field \"dockerReference\" missing"},
      {R"({"default":[)" + signed_by +
           R"(,"signedIdentity":{"type":"exactReference","dockerReference":"docker.io/library/app"}}]})",
       "/default/0/signedIdentity/dockerReference: names no tag or digest"},
      {R"({"default":[)" + signed_by +
           R"(,"signedIdentity":{"type":"exactRepository","dockerRepository":"app"}}]})",
       "/default/0/signedIdentity/dockerRepository: the first component is not a registry host"},
      {R"({"default":[)" + signed_by +
           R"(,"signedIdentity":{"type":"remapIdentity","prefix":"m.local/hub:1","signedPrefix":"docker.io"}}]})",
       "/default/0/signedIdentity/prefix: names a tag or digest"},
      // Scopes that could never match an image.
      {R"({"transports":{"docker":{"alpine":[{"type":"reject"}]}}})",
       "/transports/docker/alpine: invalid scope: the first component is not a registry host"},
      {R"({"transports":{"docker":{"docker.io/Library/alpine":[{"type":"reject"}]}}})",
       "/transports/docker/\"docker.io/Library/alpine\": invalid scope: invalid repository path component"},
      {R"({"transports":{"docker":{"docker.io//alpine":[{"type":"reject"}]}}})",
       "/transports/docker/\"docker.io//alpine\": invalid scope: not written in canonical form"},
      {R"({"transports":{"docker":{"r.example/app:1@)" + kDigest + R"(":[{"type":"reject"}]}}})",
       "/transports/docker/\"r.example/app:1@" + kDigest + "\": invalid scope: names both a tag and a digest"},
      {R"({"transports":{"docker":{"*.":[{"type":"reject"}]}}})",
       "/transports/docker/*.: invalid scope: a wildcard must be \"*.\" and a domain"},
      {R"({"transports":{"docker":{"a.*.example.com":[{"type":"reject"}]}}})",
       "/transports/docker/a.*.example.com: invalid scope: invalid registry host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ParsePolicy(c.text, "P"), FailsWith("P: " + c.error));
  }
}

TEST_F(PolicyFileTest, ReadsEveryFormItKnows) {
  Write(dir_ / "k.pub", p256_->pem);
  const std::string text = R"({
    "default": [{"type": "reject"}],
    "transports": {
      "docker": {
        "": [{"type": "insecureAcceptAnything"}],
        "r.example/app": [
          {"type": "sigstoreSigned", "keyPath": "k.pub"},
          {"type": "sigstoreSigned", "keyDatas": [")" + P256Data() + R"(", ")" + P256Data() + R"("],
           "signedIdentity": {"type": "remapIdentity", "prefix": "m.local/hub", "signedPrefix": "docker.io"}}
        ]
      },
      "docker-daemon": {"": [{"type": "anything at all"}]}
    }
  })";
  auto p = ParsePolicy(text, dir_ / "policy.json");
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE(p->default_requirements.has_value());
  EXPECT_EQ(p->default_requirements->at(0).type, RequirementType::kReject);
  ASSERT_EQ(p->docker.size(), 2u);
  const std::vector<Requirement>& app = p->docker.at("r.example/app");
  ASSERT_EQ(app.size(), 2u);
  // A relative keyPath is found beside the policy, and named as read.
  ASSERT_EQ(app[0].keys.size(), 1u);
  EXPECT_EQ(app[0].keys[0].name, dir_ / "k.pub");
  EXPECT_EQ(app[0].identity.rule, IdentityRule::kMatchRepoDigestOrExact);
  ASSERT_EQ(app[1].keys.size(), 2u);
  EXPECT_EQ(app[1].keys[1].name, "keyData #2");
  EXPECT_EQ(app[1].identity.rule, IdentityRule::kRemapIdentity);
  EXPECT_EQ(app[1].identity.signed_prefix, "docker.io");
}

TEST_F(PolicyFileTest, KeyFilesThatAreMissingOrHoldNoUsableKeyAreNamed) {
  Write(dir_ / "text.pub", "not a key\n");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  Write(dir_ / "p384.pub", testing::Generate("EC", "P-384").pem);
  Write(dir_ / "rsa1024.pub", testing::Generate("RSA", nullptr, 1024).pem);
  // The private half alone: a key file must hold the public one.
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), p256_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    Write(dir_ / "private.pem", std::string_view(data, static_cast<size_t>(n)));
  }
  struct Case {
    std::string key_path;
    std::string error;  // after "POLICY: /default/0/keyPath: key file "
  } cases[] = {
      {"missing.pub", dir_ / "missing.pub" + ": No such file or directory"},
      {dir_ / "missing.pub", dir_ / "missing.pub" + ": No such file or directory"},
      {".", dir_ / "." + ": not a regular file"},
      {"fifo", dir_ / "fifo" + ": not a regular file"},
      {"text.pub", dir_ / "text.pub" + ": holds no public key"},
      {"private.pem", dir_ / "private.pem" + ": holds no public key"},
      {"p384.pub", dir_ / "p384.pub" + ": unsupported key type: ECDSA on a curve other than P-256"},
      {"rsa1024.pub", dir_ / "rsa1024.pub" + ": unsupported key type: RSA of 1024 bits (at least 2048 needed)"},
  };
  const std::string policy = dir_ / "policy.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_path);
    Write(policy, R"({"default":[{"type":"sigstoreSigned","keyPath":")" + c.key_path + R"("}]})");
    EXPECT_THAT(LoadPolicy(policy), FailsWith(policy + ": /default/0/keyPath: key file " + c.error));
  }
  // In a list, the one at fault is named.
  Write(dir_ / "k.pub", p256_->pem);
  Write(policy, R"({"default":[{"type":"sigstoreSigned","keyPaths":["k.pub","text.pub"]}]})");
  EXPECT_THAT(LoadPolicy(policy),
              FailsWith(policy + ": /default/0/keyPaths/1: key file " + dir_ / "text.pub" + ": holds no public key"));
}

TEST_F(PolicyFileTest, LoadIsBounded) {
  const std::string policy = dir_ / "policy.json";
  EXPECT_THAT(LoadPolicy(policy), FailsWith(policy + ": No such file or directory"));
  const std::string small = R"({"default":[{"type":"reject"}]})";
  Write(policy, small + std::string(kMaxPolicyFileSize - small.size(), ' '));
  EXPECT_THAT(LoadPolicy(policy), IsOk());
  Write(policy, small + std::string(kMaxPolicyFileSize - small.size() + 1, ' '));
  EXPECT_THAT(LoadPolicy(policy), FailsWith(policy + ": larger than 1 MiB"));
}

TEST_F(PolicyFileTest, TheNarrowestScopeWins) {
  const std::vector<std::string> scopes = {
      "reg.example.com/ns/sub/app:1",
      "reg.example.com/ns/sub/app@" + kDigest,
      "reg.example.com/ns/sub/app",
      "reg.example.com/ns/sub",
      "reg.example.com/ns",
      "reg.example.com",
      "reg.example.com:5000",
      "*.example.com",
      "*.a.example.com",
  };
  nlohmann::json doc = {{"default", {{{"type", "reject"}}}}};
  for (const std::string& s : scopes) doc["transports"]["docker"][s] = {{{"type", "insecureAcceptAnything"}}};
  auto p = ParsePolicy(doc.dump(), "P");
  ASSERT_THAT(p, IsOk());
  struct Case {
    std::string ref;
    std::string scope;
  } cases[] = {
      {"reg.example.com/ns/sub/app:1", "reg.example.com/ns/sub/app:1"},
      {"reg.example.com/ns/sub/app:2", "reg.example.com/ns/sub/app"},
      {"reg.example.com/ns/sub/app@" + kDigest, "reg.example.com/ns/sub/app@" + kDigest},
      // By tag and digest: the digest names the content.
      {"reg.example.com/ns/sub/app:1@" + kDigest, "reg.example.com/ns/sub/app@" + kDigest},
      {"reg.example.com/ns/sub/app-x:1", "reg.example.com/ns/sub"},
      {"reg.example.com/ns/sub/deeper/app:1", "reg.example.com/ns/sub"},
      {"reg.example.com/ns/other:1", "reg.example.com/ns"},
      {"reg.example.com/nsx/app:1", "reg.example.com"},
      {"reg.example.com/app:1", "reg.example.com"},
      {"reg.example.com:5000/app:1", "reg.example.com:5000"},
      {"reg.example.com:6000/app:1", "*.example.com"},
      {"b.a.example.com/app:1", "*.a.example.com"},
      {"x.b.a.example.com/app:1", "*.a.example.com"},
      {"a.example.com/app:1", "*.example.com"},
      {"example.com/app:1", "default"},
      {"docker.io/library/alpine:3.20", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto s = ForImage(*p, c.ref);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->ScopeName(), c.scope);
    ASSERT_EQ(s->requirements.size(), 1u);
    EXPECT_EQ(s->requirements[0].type, c.scope == "default" ? RequirementType::kReject
                                                            : RequirementType::kInsecureAcceptAnything);
  }
}

TEST_F(PolicyFileTest, TheTransportsOwnDefaultComesBeforeTheDefaultAndNoneRejects) {
  auto with_docker_default = ParsePolicy(
      R"({"default":[{"type":"reject"}],"transports":{"docker":{"":[{"type":"insecureAcceptAnything"}]}}})", "P");
  ASSERT_THAT(with_docker_default, IsOk());
  auto s = ForImage(*with_docker_default, "docker.io/library/alpine:3.20");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->ScopeName(), "transports.docker \"\"");
  ASSERT_EQ(s->requirements.size(), 1u);
  EXPECT_EQ(s->requirements[0].type, RequirementType::kInsecureAcceptAnything);

  auto without_default =
      ParsePolicy(R"({"transports":{"docker":{"r.example/app":[{"type":"insecureAcceptAnything"}]}}})", "P");
  ASSERT_THAT(without_default, IsOk());
  s = ForImage(*without_default, "r.example/other:1");
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE(s->requirements.empty());
  auto d = Evaluate(*s, "r.example/other:1", kDigest, {});
  ASSERT_THAT(d, IsOk());
  EXPECT_FALSE(d->accepted);
  EXPECT_THAT(d->reasons, ElementsAre(::testing::Field(&Reason::text,
                                                       "no scope of the policy applies and it has no default")));
}

TEST_F(PolicyFileTest, OnlyFullReferencesChooseAScope) {
  auto p = ParsePolicy(R"({"default":[{"type":"insecureAcceptAnything"}]})", "P");
  ASSERT_THAT(p, IsOk());
  for (const char* ref : {"alpine:3.20", "library/alpine:3.20", "docker.io/library/alpine",
                          "docker.io/library/alpine:", "docker.io/library/../alpine:1", "docker.io:3.20"}) {
    SCOPED_TRACE(ref);
    EXPECT_THAT(ForImage(*p, ref), FailsWith(HasSubstr("invalid image reference \"" + std::string(ref) + "\": ")));
  }
}

}  // namespace
}  // namespace ctrimg::transfer::policy
