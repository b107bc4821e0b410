// The verdict on an image's signatures: keys of each type, what breaks a
// signature, each identity rule, lists of requirements, and the payload's
// strict reading.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/matchers.h"
#include "tests/policy/test_keys.h"
#include "testenv/temp_dir.h"
#include "policy/policy.h"
#include "policy/signed_payload.h"

namespace ctrimg::transfer::policy {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::IsOkAndHolds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using testing::Payload;
using testing::SignedBy;
using json = nlohmann::json;

const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOtherDigest = "sha256:" + std::string(64, 'b');
const std::string kApp = "docker.io/library/app:1";

auto ReasonIs(size_t signature, const std::string& text) {
  return AllOf(Field(&Reason::signature, signature), Field(&Reason::text, text));
}

class EvaluateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    p256_ = new testing::KeyPair(testing::Generate("EC", "P-256"));
    rsa_ = new testing::KeyPair(testing::Generate("RSA", nullptr, 2048));
    ed25519_ = new testing::KeyPair(testing::Generate("ED25519"));
    stranger_ = new testing::KeyPair(testing::Generate("EC", "P-256"));
  }
  static void TearDownTestSuite() {
    for (testing::KeyPair* k : {p256_, rsa_, ed25519_, stranger_}) delete k;
  }

  void SetUp() override {
    for (auto [name, key] : {std::pair{"p256.pub", p256_}, {"rsa.pub", rsa_}, {"ed25519.pub", ed25519_}}) {
      std::ofstream(dir_ / name, std::ios::binary) << key->pem;
    }
  }

  // A sigstoreSigned requirement trusting the three keys, with `identity`
  // as its signedIdentity unless null.
  json Trusting(const json& identity = nullptr) {
    json req = {{"type", "sigstoreSigned"}, {"keyPaths", {"p256.pub", "rsa.pub", "ed25519.pub"}}};
    if (!identity.is_null()) req["signedIdentity"] = identity;
    return req;
  }

  // The requirements the policy `doc` gives `ref`.
  ScopedRequirements For(const json& doc, const std::string& ref) {
    auto p = ParsePolicy(doc.dump(), dir_ / "policy.json");
    EXPECT_THAT(p, IsOk());
    if (!p.ok()) return {};
    auto s = ForImage(*p, ref);
    EXPECT_THAT(s, IsOk());
    return s.ok() ? *s : ScopedRequirements{};
  }

  Decision Judge(const json& doc, const std::string& ref, const std::vector<Signature>& sigs) {
    auto d = Evaluate(For(doc, ref), ref, kDigest, sigs);
    EXPECT_THAT(d, IsOk());
    return d.ok() ? *d : Decision{};
  }

  testenv::TempDir dir_;
  static testing::KeyPair* p256_;
  static testing::KeyPair* rsa_;
  static testing::KeyPair* ed25519_;
  static testing::KeyPair* stranger_;
};
testing::KeyPair* EvaluateTest::p256_ = nullptr;
testing::KeyPair* EvaluateTest::rsa_ = nullptr;
testing::KeyPair* EvaluateTest::ed25519_ = nullptr;
testing::KeyPair* EvaluateTest::stranger_ = nullptr;

TEST_F(EvaluateTest, SignaturesThatHoldAndThatDoNot) {
  const std::string good = Payload(kApp, kDigest);
  Signature tampered = SignedBy(*p256_, good);
  tampered.payload.replace(tampered.payload.find("app:1"), 5, "app:2");
  Signature not_base64 = SignedBy(*p256_, good);
  not_base64.base64_signature.pop_back();
  std::string too_large = good;
  too_large.insert(too_large.size() - 1, std::string(kMaxPayloadSize, ' '));
  std::string extra = good;
  extra.replace(extra.find(R"("type")"), 0, R"("extra":1,)");

  struct Case {
    const char* name;
    std::vector<Signature> sigs;
    std::string verified_by;  // "" when refused
    std::vector<std::pair<size_t, std::string>> reasons;
  } cases[] = {
      {"p256", {SignedBy(*p256_, good)}, dir_ / "p256.pub", {}},
      {"rsa pkcs1", {SignedBy(*rsa_, good)}, dir_ / "rsa.pub", {}},
      {"rsa pss", {SignedBy(*rsa_, good, /*pss=*/true)}, dir_ / "rsa.pub", {}},
      {"ed25519", {SignedBy(*ed25519_, good)}, dir_ / "ed25519.pub", {}},
      {"the second of two holds", {SignedBy(*stranger_, good), SignedBy(*ed25519_, good)}, dir_ / "ed25519.pub", {}},
      {"unsigned", {}, "", {{0, "no signatures found"}}},
      {"a key not trusted", {SignedBy(*stranger_, good)}, "", {{1, "signature does not verify with any key"}}},
      {"tampered payload", {tampered}, "", {{1, "signature does not verify with any key"}}},
      {"not base64", {not_base64}, "", {{1, "signature is not valid base64"}}},
      {"another image's digest", {SignedBy(*p256_, Payload(kApp, kOtherDigest))}, "",
       {{1, "signed for a different digest"}}},
      {"payload over the bound", {SignedBy(*p256_, too_large)}, "", {{1, "payload larger than 64 KiB"}}},
      {"a field the payload must not have", {SignedBy(*p256_, extra)}, "",
       {{1, "invalid payload: /critical: unknown field \"extra\""}}},
      {"each signature's reason",
       {SignedBy(*stranger_, good), SignedBy(*rsa_, Payload(kApp, kOtherDigest)),
        SignedBy(*p256_, Payload("docker.io/other/app", kDigest))},
       "",
       {{1, "signature does not verify with any key"},
        {2, "signed for a different digest"},
        {3, "signed for docker.io/other/app, not docker.io/library/app:1"}}},
  };
  const json doc = {{"default", {Trusting()}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = Judge(doc, kApp, c.sigs);
    EXPECT_EQ(d.accepted, !c.verified_by.empty());
    EXPECT_EQ(d.scope, "default");
    if (c.verified_by.empty()) {
      EXPECT_TRUE(d.verified_by.empty());
    } else {
      EXPECT_THAT(d.verified_by, ElementsAre(c.verified_by));
    }
    std::vector<std::pair<size_t, std::string>> reasons;
    for (const Reason& r : d.reasons) reasons.emplace_back(r.signature, r.text);
    EXPECT_EQ(reasons, c.reasons);
  }
}

TEST_F(EvaluateTest, EachIdentityRuleAcceptsItsNamesOnly) {
  const std::string by_digest = "docker.io/library/app@" + kDigest;
  const json repository = {{"type", "matchRepository"}};
  const json exact_ref = {{"type", "exactReference"}, {"dockerReference", "docker.io/library/app:release"}};
  const json exact_repo = {{"type", "exactRepository"}, {"dockerRepository", "docker.io/library/app"}};
  const json remap_ns = {{"type", "remapIdentity"}, {"prefix", "mirror.local/hub"}, {"signedPrefix", "docker.io"}};
  const json remap_repo = {
      {"type", "remapIdentity"}, {"prefix", "mirror.local/app"}, {"signedPrefix", "docker.io/library/app"}};
  const json remap_host = {{"type", "remapIdentity"}, {"prefix", "mirror.local"}, {"signedPrefix", "docker.io"}};
  struct Case {
    json identity;  // null: the default, matchRepoDigestOrExact
    std::string pulled;
    std::string signed_for;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {nullptr, kApp, kApp, ""},
      {nullptr, kApp, "docker.io/library/app:2", "signed for docker.io/library/app:2, not " + kApp},
      {nullptr, kApp, "docker.io/library/app", "signed for docker.io/library/app, not " + kApp},
      {nullptr, kApp, "docker.io/library/app@" + kDigest, "signed for " + by_digest + ", not " + kApp},
      {nullptr, by_digest, "docker.io/library/app:2", ""},
      {nullptr, by_digest, "docker.io/library/app", ""},
      {nullptr, by_digest, "docker.io/other/app:1", "signed for docker.io/other/app:1, not " + by_digest},
      // Signed as short names, or under Docker Hub's old host name.
      {nullptr, kApp, "app:1", ""},
      {nullptr, kApp, "index.docker.io/library/app:1", ""},
      {nullptr, kApp, "docker.io/app:1", ""},
      {nullptr, "docker.io/user/app:1", "user/app:1", ""},
      {repository, kApp, "docker.io/library/app:2", ""},
      {repository, kApp, "docker.io/other/app", "signed for docker.io/other/app, not " + kApp},
      {exact_ref, "mirror.local/app:1", "docker.io/library/app:release", ""},
      {exact_ref, kApp, kApp, "signed for " + kApp + ", not docker.io/library/app:release"},
      {exact_repo, "mirror.local/app:1", "docker.io/library/app:9", ""},
      {exact_repo, kApp, "docker.io/other/app:1", "signed for docker.io/other/app:1, not docker.io/library/app"},
      {remap_ns, "mirror.local/hub/library/app:1", kApp, ""},
      {remap_ns, "mirror.local/hub/library/app@" + kDigest, "docker.io/library/app:7", ""},
      {remap_ns, "mirror.local/hub/library/app:1", "mirror.local/hub/library/app:1",
       "signed for mirror.local/hub/library/app:1, not " + kApp},
      // Not at a component boundary: the name stays as pulled.
      {remap_ns, "mirror.local/hubx/app:1", "mirror.local/hubx/app:1", ""},
      {remap_ns, "mirror.local/hubx/app:1", "docker.io/x/app:1",
       "signed for docker.io/x/app:1, not mirror.local/hubx/app:1"},
      {remap_repo, "mirror.local/app:1", kApp, ""},
      {remap_repo, "mirror.local/app-x:1", "docker.io/library/app-x:1",
       "signed for docker.io/library/app-x:1, not mirror.local/app-x:1"},
      {remap_host, "mirror.local/library/app:1", kApp, ""},
      // A port is no boundary after a host.
      {remap_host, "mirror.local:5000/library/app:1", kApp,
       "signed for " + kApp + ", not mirror.local:5000/library/app:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity.dump() + " " + c.pulled + " signed for " + c.signed_for);
    const Decision d =
        Judge({{"default", {Trusting(c.identity)}}}, c.pulled, {SignedBy(*p256_, Payload(c.signed_for, kDigest))});
    EXPECT_EQ(d.accepted, c.refusal.empty());
    if (c.refusal.empty()) {
      EXPECT_TRUE(d.reasons.empty());
    } else {
      EXPECT_THAT(d.reasons, ElementsAre(ReasonIs(1, c.refusal)));
    }
  }
}

TEST_F(EvaluateTest, EveryRequirementOfTheScopeMustHold) {
  const json accept = {{"type", "insecureAcceptAnything"}};
  const json reject = {{"type", "reject"}};
  const json only_rsa = {{"type", "sigstoreSigned"}, {"keyPath", "rsa.pub"}};
  const json only_ed = {{"type", "sigstoreSigned"}, {"keyData", Base64Encode(ed25519_->pem)}};
  const json doc = {{"default", {reject}},
                    {"transports",
                     {{"docker",
                       {{"r.example/open", {accept}},
                        {"r.example/both", {only_rsa, accept, only_ed}},
                        {"r.example/shut", {accept, reject}}}}}}};
  const std::string payload = Payload("r.example/both:1", kDigest);

  Decision d = Judge(doc, "r.example/open:1", {});
  EXPECT_TRUE(d.accepted);
  EXPECT_EQ(d.scope, "r.example/open");
  EXPECT_TRUE(d.verified_by.empty());

  d = Judge(doc, "r.example/elsewhere:1", {SignedBy(*rsa_, Payload("r.example/elsewhere:1", kDigest))});
  EXPECT_FALSE(d.accepted);
  EXPECT_EQ(d.scope, "default");
  EXPECT_THAT(d.reasons, ElementsAre(ReasonIs(0, "image rejected by policy")));

  d = Judge(doc, "r.example/shut:1", {});
  EXPECT_FALSE(d.accepted);
  EXPECT_THAT(d.reasons, ElementsAre(ReasonIs(0, "image rejected by policy")));

  d = Judge(doc, "r.example/both:1", {SignedBy(*ed25519_, payload), SignedBy(*rsa_, payload)});
  EXPECT_TRUE(d.accepted);
  EXPECT_THAT(d.verified_by, ElementsAre(dir_ / "rsa.pub", "keyData #1"));

  // The first requirement holds, the second has no signature of its key.
  d = Judge(doc, "r.example/both:1", {SignedBy(*rsa_, payload)});
  EXPECT_FALSE(d.accepted);
  EXPECT_TRUE(d.verified_by.empty());
  EXPECT_THAT(d.reasons, ElementsAre(ReasonIs(1, "signature does not verify with any key")));
  const Error refusal = RefusalError(d, "r.example/both:1");
  EXPECT_EQ(refusal.text(),
            "image r.example/both:1 refused by the signature policy (scope r.example/both): signature 1: "
            "signature does not verify with any key");
  const Decision* carried = refusal.As<Decision>();
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->scope, "r.example/both");
}

TEST_F(EvaluateTest, AtMostThirtyTwoSignaturesAreLookedAt) {
  const std::string payload = Payload(kApp, kDigest);
  std::vector<Signature> sigs(kMaxSignatures, SignedBy(*stranger_, payload));
  sigs.push_back(SignedBy(*p256_, payload));
  const Decision d = Judge({{"default", {Trusting()}}}, kApp, sigs);
  EXPECT_FALSE(d.accepted);
  EXPECT_EQ(d.reasons.size(), kMaxSignatures);
  EXPECT_EQ(d.note, "1 signatures beyond the first 32 were not looked at");
  EXPECT_THAT(RefusalError(d, kApp).text(),
              ::testing::EndsWith("signature 32: signature does not verify with any key (1 signatures "
                                  "beyond the first 32 were not looked at)"));
  sigs.erase(sigs.begin());
  EXPECT_TRUE(Judge({{"default", {Trusting()}}}, kApp, sigs).accepted);
}

TEST_F(EvaluateTest, RefusesToJudgeNamesThatAreNotWrittenInFull) {
  const ScopedRequirements s = For({{"default", {{{"type", "insecureAcceptAnything"}}}}}, kApp);
  EXPECT_THAT(Evaluate(s, "app:1", kDigest, {}),
              FailsWith("invalid image reference \"app:1\": names no repository"));
  EXPECT_THAT(Evaluate(s, kApp, "sha256:abc", {}),
              FailsWith("invalid image digest: invalid checksum digest length"));
}

TEST(SignedPayloadTest, ReadsOnlyTheExactLayout) {
  const std::string critical_tail = R"("image":{"docker-manifest-digest":")" + kDigest +
                                    R"("},"type":"cosign container image signature"})";
  const std::string identity = R"({"critical":{"identity":{"docker-reference":"r.example/app:1"},)";
  EXPECT_THAT(ParseSignedPayload(Payload("r.example/app:1", kDigest)),
              IsOkAndHolds(AllOf(Field(&SignedPayload::docker_reference, "r.example/app:1"),
                                 Field(&SignedPayload::manifest_digest, kDigest))));
  for (const std::string& ok : {identity + critical_tail + "}",
                                identity + critical_tail + R"(,"optional":{"creator":"ci","n":[1,{}]}})"}) {
    SCOPED_TRACE(ok);
    EXPECT_THAT(ParseSignedPayload(ok), IsOk());
  }
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {identity + critical_tail + R"(,"optional":"x"})", "/optional: neither null nor an object"},
      {identity + critical_tail + R"(,"extra":{}})", "/: unknown field \"extra\""},
      {R"({"optional":null})", "/: field \"critical\" missing"},
      {R"({"critical":[]})", "/critical: not an object"},
      {identity + R"("type":"cosign container image signature"}})", "/critical: field \"image\" missing"},
      {identity + critical_tail.substr(0, critical_tail.size() - 1) + R"(,"x":1}})",
       "/critical: unknown field \"x\""},
      {R"({"critical":{"identity":{"docker-reference":"r.example/app:1","tag":"1"},)" + critical_tail + "}",
       "/critical/identity: unknown field \"tag\""},
      {R"({"critical":{"identity":{"docker-reference":1},)" + critical_tail + "}",
       "/critical/identity/docker-reference: not a string"},
      {R"({"critical":{"identity":{"docker-reference":"R.example/App"},)" + critical_tail + "}",
       "/critical/identity/docker-reference: invalid repository path component"},
      {R"({"critical":{"identity":{"docker-reference":"r.example/app@sha256:00"},)" + critical_tail + "}",
       "/critical/identity/docker-reference: invalid digest"},
      {identity + R"("image":{"docker-manifest-digest":"sha256:00"},"type":"cosign container image signature"}})",
       "/critical/image/docker-manifest-digest: invalid checksum digest length"},
      {identity + R"("image":{"docker-manifest-digest":")" + kDigest + R"("},"type":"atomic container signature"}})",
       "/critical/type: not \"cosign container image signature\""},
      {identity + critical_tail + R"(,"critical":{}})", "/: member \"critical\" given twice"},
      {"{\"critical\":\n {\"identity\" 1}}", "line 2, column 14: syntax error while parsing object separator - "
                                              "unexpected number literal; expected ':'"},
      {std::string(kMaxPayloadSize + 1, ' '), "larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 200));
    EXPECT_THAT(ParseSignedPayload(c.payload), FailsWith(c.error));
  }
}

}  // namespace
}  // namespace ctrimg::transfer::policy
