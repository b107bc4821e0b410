// Reading the policy file: every value checked where it stands, so that an
// error can say where, and nothing the format allows but we do not enforce
// passes as if it held.
#include <filesystem>

#include "base/base64.h"
#include "policy/internal/bounded_file.h"
#include "oci/image_name.h"
#include "policy/internal/json_input.h"
#include "policy/policy.h"

namespace ctrimg::transfer::policy {
namespace {

using json = nlohmann::json;
using internal::CheckMembers;
using internal::JsonFault;
using internal::JsonLocation;
using internal::ShownName;
using internal::StringMember;

// The file's own nesting is four levels; a signedIdentity adds one.
constexpr int kMaxPolicyDepth = 16;

// Fields of sigstoreSigned that the format has and we do not enforce
// (certificates, transparency logs): refused by name, never skipped.
constexpr std::string_view kUnsupportedSigstoreFields[] = {
    "fulcio", "rekorPublicKeyPath", "rekorPublicKeyPaths", "rekorPublicKeyData", "rekorPublicKeyDatas", "pki",
};
// Keys reads meaning from these spellings: a final s marks the list form and the prefix keyPath
// marks files, so keyDatas is a list of inline keys. A name added here has to fit both patterns.
constexpr std::string_view kKeyFields[] = {"keyPath", "keyPaths", "keyData", "keyDatas"};

// Walks the decoded JSON from Read through Requirements and OneRequirement down to Keys and
// Identity. A JsonLocation travels with the value at each level, so a fault deep in the tree can
// name its full place. The first fault ends the whole read, and no partly filled Policy comes out.
// The one piece of state is the folder that relative key paths start from.
class PolicyReader {
 public:
  // For /etc/p/policy.json the folder is /etc/p. For a bare policy.json it is empty, and
  // KeyFromFile then leaves a relative key path as written, to be resolved against the working
  // directory.
  explicit PolicyReader(std::string_view path)
      : folder_(std::filesystem::path(std::string(path)).parent_path().string()) {}

  Result<Policy> Read(const json& doc) {
    const JsonLocation top;
    // The first list names required members and the second optional ones, so either member may be
    // absent. Without "default", default_requirements stays unset, which ForImage tests before
    // using it.
    RETURN_IF_ERROR(CheckMembers(doc, top, {}, {"default", "transports"}));
    Policy p;
    if (auto d = doc.find("default"); d != doc.end()) {
      ASSIGN_OR_RETURN(p.default_requirements, Requirements(*d, top.Member("default")));
    }
    if (auto t = doc.find("transports"); t != doc.end()) {
      const JsonLocation transports = top.Member("transports");
      if (!t->is_object()) return JsonFault(transports, "not an object");
      // Other transports (containers-storage, docker-daemon, ...) name no
      // image a pull reads; their content is not ours to judge.
      for (const auto& [name, scopes] : t->items()) {
        // This covers docker as well, which is why the code below can walk docker's items without
        // testing the type again.
        if (!scopes.is_object()) return JsonFault(transports.Member(name), "not an object");
      }
      if (auto docker = t->find("docker"); docker != t->end()) {
        const JsonLocation where = transports.Member("docker");
        for (const auto& [scope, reqs] : docker->items()) {
          // The scope is checked before its list, so a bad scope is reported as such even when its
          // requirements are faulty too.
          if (auto ok = CheckScope(scope); !ok.ok()) {
            return Error::Wrap(where.Member(scope).Text() + ": invalid scope", ok.error());
          }
          ASSIGN_OR_RETURN(auto list, Requirements(reqs, where.Member(scope)));
          // The keys of a parsed JSON object are unique, so emplace meets no earlier entry that
          // would make it drop this list.
          p.docker.emplace(scope, std::move(list));
        }
      }
    }
    return p;
  }

 private:
  // A scope that can never match would leave its images to a weaker list
  // without a word; such a scope is an error.
  static Result<void> CheckScope(std::string_view scope) {
    // The empty scope is the default for docker images; ForImage looks it up after all named
    // candidates have failed.
    if (scope.empty()) return Ok();
    if (scope.starts_with("*.")) {
      // For "*.example.com" the part tested is "example.com". ForImage builds its wildcards from
      // the host without the port, so a wildcard with a port could not match.
      if (!IsDnsName(scope.substr(2))) return Error::New("a wildcard must be \"*.\" and a domain");
      return Ok();
    }
    ASSIGN_OR_RETURN(ImageName n, ParseImageName(scope));
    // ForImage makes one candidate from the digest and another from the tag, but none with both,
    // so a scope like this would match nothing.
    if (!n.tag.empty() && !n.digest.empty()) return Error::New("names both a tag and a digest");
    return Ok();
  }

  Result<std::vector<Requirement>> Requirements(const json& v, const JsonLocation& where) {
    if (!v.is_array()) return JsonFault(where, "not a list");
    // All of an empty list holds for any image.
    if (v.empty()) return JsonFault(where, "an empty list");
    std::vector<Requirement> out;
    for (size_t i = 0; i < v.size(); ++i) {
      // The index becomes part of the location, so an error points at the one bad entry of the
      // list.
      ASSIGN_OR_RETURN(Requirement r, OneRequirement(v[i], where.Index(i)));
      out.push_back(std::move(r));
    }
    return out;
  }

  // The type is read before the other members are checked, because it decides which of them are
  // allowed. That is also why its presence is tested by hand here and not left to CheckMembers.
  Result<Requirement> OneRequirement(const json& v, const JsonLocation& where) {
    if (!v.is_object()) return JsonFault(where, "not an object");
    if (!v.contains("type")) return JsonFault(where, "field \"type\" missing");
    ASSIGN_OR_RETURN(std::string type, StringMember(v, where, "type"));
    Requirement r;
    if (type == "insecureAcceptAnything" || type == "reject") {
      // A further member is an error: a keyPath beside "reject" fails the policy instead of being
      // ignored.
      RETURN_IF_ERROR(CheckMembers(v, where, {"type"}));
      r.type = type == "reject" ? RequirementType::kReject : RequirementType::kInsecureAcceptAnything;
      return r;
    }
    // These names get a message of their own, so that a type the format knows is not reported as a
    // spelling mistake.
    if (type == "signedBy" || type == "signedBaseLayer") {
      return JsonFault(where.Member("type"), "requirement type " + ShownName(type) + " is not supported");
    }
    if (type != "sigstoreSigned") {
      return JsonFault(where.Member("type"), "unknown requirement type " + ShownName(type));
    }
    r.type = RequirementType::kSigstoreSigned;
    // This has to run before CheckMembers, which would also refuse these names but could not say
    // that the format has them and they are merely unsupported.
    for (std::string_view f : kUnsupportedSigstoreFields) {
      if (v.contains(f)) return JsonFault(where, "field " + ShownName(f) + " is not supported");
    }
    RETURN_IF_ERROR(CheckMembers(v, where, {"type"}, {"keyPath", "keyPaths", "keyData", "keyDatas", "signedIdentity"}));
    ASSIGN_OR_RETURN(r.keys, Keys(v, where));
    // Without signedIdentity the requirement keeps the identity that a new Requirement starts
    // with.
    if (auto id = v.find("signedIdentity"); id != v.end()) {
      ASSIGN_OR_RETURN(r.identity, Identity(*id, where.Member("signedIdentity")));
    }
    return r;
  }

  // Finds the one key field in use, brings its value into a list of texts with their locations,
  // and turns each text into a key. With keyPaths holding a.pem and b.pem, is_list and from_files
  // are both true and two keys come back in that order.
  Result<std::vector<PublicKey>> Keys(const json& req, const JsonLocation& where) {
    std::string_view field;
    for (std::string_view f : kKeyFields) {
      if (!req.contains(f)) continue;
      // field is empty until the first match, so reaching this point means a second key field is
      // present. It fails even if both would give the same key.
      if (!field.empty()) return JsonFault(where, "sigstoreSigned takes only one of keyPath, keyPaths, keyData and keyDatas");
      field = f;
    }
    if (field.empty()) return JsonFault(where, "sigstoreSigned needs one of keyPath, keyPaths, keyData or keyDatas");
    const JsonLocation at = where.Member(field);
    const json& value = req.at(field);
    const bool is_list = field.ends_with('s');
    // One shape for the single and the list form: a list of one.
    std::vector<std::pair<std::string, JsonLocation>> texts;
    if (!is_list) {
      ASSIGN_OR_RETURN(std::string t, StringMember(req, where, field));
      texts.emplace_back(std::move(t), at);
    } else {
      if (!value.is_array()) return JsonFault(at, "not a list");
      // An empty list would leave the requirement without a key to verify with, so it fails here,
      // where the location is known.
      if (value.empty()) return JsonFault(at, "an empty list");
      for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) return JsonFault(at.Index(i), "not a string");
        texts.emplace_back(value[i].get<std::string>(), at.Index(i));
      }
    }
    const bool from_files = field.starts_with("keyPath");
    std::vector<PublicKey> keys;
    for (size_t i = 0; i < texts.size(); ++i) {
      const auto& [text, loc] = texts[i];
      // One unusable key fails the whole requirement instead of being left out. The i + 1 makes
      // the numbers in the names of inline keys start at 1.
      ASSIGN_OR_RETURN(PublicKey k, from_files ? KeyFromFile(text, loc) : KeyFromData(text, i + 1, loc));
      keys.push_back(std::move(k));
    }
    return keys;
  }

  Result<PublicKey> KeyFromFile(const std::string& written, const JsonLocation& where) {
    if (written.empty()) return JsonFault(where, "an empty path");
    PublicKey k;
    // Relative paths follow the policy file: with folder_ /etc/p, keys/a.pem becomes
    // /etc/p/keys/a.pem, while /k/a.pem stays as it is. The result serves both as the path to open
    // and as the key's name.
    k.name = written.front() == '/' || folder_.empty() ? written : folder_ + "/" + written;
    auto pem = internal::ReadBoundedFile(k.name, kMaxKeyFileSize);
    if (!pem.ok()) return Error::Wrap(where.Text() + ": key file " + k.name, pem.error());
    auto parsed = ParsePublicKeyPem(*pem);
    if (!parsed.ok()) return Error::Wrap(where.Text() + ": key file " + k.name, parsed.error());
    k.key = std::move(*parsed);
    return k;
  }

  // The base64 holds a whole PEM text, not bare key bytes, so inline keys pass the same parser and
  // the same type checks as keys from files.
  static Result<PublicKey> KeyFromData(const std::string& base64, size_t n, const JsonLocation& where) {
    auto pem = Base64Decode(base64);
    if (!pem.ok()) return Error::Wrap(where.Text() + ": not valid base64", pem.error());
    auto parsed = ParsePublicKeyPem(*pem);
    if (!parsed.ok()) return Error::Wrap(where.Text(), parsed.error());
    return PublicKey{fmt::format("keyData #{}", n), std::move(*parsed)};
  }

  // The type selects the matching rule and with it the exact set of members: exactReference needs
  // dockerReference and refuses dockerRepository.
  static Result<SignedIdentity> Identity(const json& v, const JsonLocation& where) {
    if (!v.is_object()) return JsonFault(where, "not an object");
    if (!v.contains("type")) return JsonFault(where, "field \"type\" missing");
    ASSIGN_OR_RETURN(std::string type, StringMember(v, where, "type"));
    SignedIdentity id;
    // A name of the policy must be as full as the ones it is compared with.
    auto name = [&](std::string_view field, bool repository, bool object) -> Result<std::string> {
      ASSIGN_OR_RETURN(std::string text, StringMember(v, where, field));
      auto n = ParseImageName(text);
      // Each test runs only while n still holds a name, so the first fault is the one reported.
      // With repository true and object false, example.com/team/app passes and
      // example.com/team/app:1 fails for its tag.
      if (n.ok() && repository && n->repository.empty()) n = Error::New("names no repository");
      if (n.ok() && object && n->tag.empty() && n->digest.empty()) n = Error::New("names no tag or digest");
      if (n.ok() && !object && (!n->tag.empty() || !n->digest.empty())) n = Error::New("names a tag or digest");
      if (!n.ok()) return Error::Wrap(where.Member(field).Text(), n.error());
      // The parsed name served as a check; what the policy keeps is the text as written.
      return text;
    };
    if (type == "matchRepoDigestOrExact" || type == "matchRepository") {
      RETURN_IF_ERROR(CheckMembers(v, where, {"type"}));
      id.rule = type == "matchRepository" ? IdentityRule::kMatchRepository : IdentityRule::kMatchRepoDigestOrExact;
    } else if (type == "exactReference") {
      RETURN_IF_ERROR(CheckMembers(v, where, {"type", "dockerReference"}));
      id.rule = IdentityRule::kExactReference;
      ASSIGN_OR_RETURN(id.docker_reference, name("dockerReference", true, true));
    } else if (type == "exactRepository") {
      RETURN_IF_ERROR(CheckMembers(v, where, {"type", "dockerRepository"}));
      id.rule = IdentityRule::kExactRepository;
      ASSIGN_OR_RETURN(id.docker_repository, name("dockerRepository", true, false));
    } else if (type == "remapIdentity") {
      RETURN_IF_ERROR(CheckMembers(v, where, {"type", "prefix", "signedPrefix"}));
      id.rule = IdentityRule::kRemapIdentity;
      // With repository false, a prefix that has no repository part is accepted, but one with a
      // tag or digest is still refused.
      ASSIGN_OR_RETURN(id.prefix, name("prefix", false, false));
      ASSIGN_OR_RETURN(id.signed_prefix, name("signedPrefix", false, false));
    } else {
      return JsonFault(where.Member("type"), "unknown signedIdentity type " + ShownName(type));
    }
    return id;
  }

  std::string folder_;
};

}  // namespace

// The path goes into errors and gives the folder for relative key files; the policy's own text is
// not read from it. Running all steps inside one lambda lets a single place put the path in front
// of any failure.
Result<Policy> ParsePolicy(std::string_view text, std::string_view path) {
  auto read = [&]() -> Result<Policy> {
    // LoadPolicy already limits what it reads, but a caller may also pass text directly, so the
    // limit is tested here again.
    if (text.size() > kMaxPolicyFileSize) return Error::New("larger than " + internal::SizeText(kMaxPolicyFileSize));
    ASSIGN_OR_RETURN(json doc, internal::DecodeStrictJson(text, kMaxPolicyDepth));
    return PolicyReader(path).Read(doc);
  };
  auto p = read();
  if (!p.ok()) return Error::Wrap(path, p.error());
  return p;
}

Result<Policy> LoadPolicy(const std::string& path) {
  auto text = internal::ReadBoundedFile(path, kMaxPolicyFileSize);
  // ParsePolicy puts the path on its own errors, so just the read failure is wrapped here;
  // wrapping both would name the path twice.
  if (!text.ok()) return Error::Wrap(path, text.error());
  return ParsePolicy(*text, path);
}

}  // namespace ctrimg::transfer::policy
