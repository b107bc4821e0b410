// The signature policy's readers of outside input: any bytes as a policy
// file, as a signature payload and as a pulled name. A policy that loads
// gives every image a scope, and accepts an unsigned image only when all it
// asks is insecureAcceptAnything; a payload that reads writes back to one
// that reads the same; a scope chosen for a name is one of its prefixes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "policy/policy.h"
#include "policy/signed_payload.h"

using namespace ctrimg::transfer::policy;

namespace {

const std::string kDigest = "sha256:" + std::string(64, '0');

void CheckPolicy(std::string_view text) {
  auto policy = ParsePolicy(text, "fuzz/policy.json");
  if (!policy.ok()) return;
  for (const std::string& ref : {std::string("docker.io/library/alpine:3.20"), "r.example:5000/ns/app@" + kDigest,
                                 std::string("a.b.example.com/x/y/z:1")}) {
    auto scoped = ForImage(*policy, ref);
    if (!scoped.ok()) __builtin_trap();
    if (!scoped->scope.empty() && !policy->docker.contains(scoped->scope)) __builtin_trap();
    auto d = Evaluate(*scoped, ref, kDigest, {});
    if (!d.ok()) __builtin_trap();
    bool only_accept = !scoped->requirements.empty();
    for (const Requirement& r : scoped->requirements) {
      only_accept = only_accept && r.type == RequirementType::kInsecureAcceptAnything;
    }
    if (d->accepted != only_accept) __builtin_trap();
    if (!d->accepted && d->reasons.empty()) __builtin_trap();
  }
}

void CheckPayload(std::string_view text) {
  auto p = ParseSignedPayload(text);
  if (!p.ok()) return;
  const nlohmann::json again = {
      {"critical",
       {{"identity", {{"docker-reference", p->docker_reference}}},
        {"image", {{"docker-manifest-digest", p->manifest_digest}}},
        {"type", kCosignSignatureType}}},
      {"optional", nullptr}};
  auto q = ParseSignedPayload(again.dump());
  if (!q.ok() || q->docker_reference != p->docker_reference || q->manifest_digest != p->manifest_digest) {
    __builtin_trap();
  }
}

void CheckScope(std::string_view text) {
  static const Policy* scopes = [] {
    auto p = ParsePolicy(R"({"transports":{"docker":{
        "r.example/ns/app:1":[{"type":"reject"}], "r.example/ns":[{"type":"reject"}],
        "r.example":[{"type":"reject"}], "*.example":[{"type":"reject"}]}}})",
                         "scopes.json");
    if (!p.ok()) __builtin_trap();
    return new Policy(std::move(*p));
  }();
  auto s = ForImage(*scopes, text);
  if (!s.ok()) return;
  if (s->scope.empty() || s->scope.starts_with("*.")) return;
  if (!text.starts_with(s->scope)) __builtin_trap();
  if (text.size() > s->scope.size() && std::string_view("/:@").find(text[s->scope.size()]) == std::string_view::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckPolicy(text);
  CheckPayload(text);
  CheckScope(text);
  return 0;
}
