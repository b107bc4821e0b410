#include "registry/resolver.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/quote.h"
#include "oci/json_depth.h"
#include "registry/endpoint.h"
#include "registry/errors.h"

namespace ctrimg::transfer {
namespace {

// Unpadded base64url, as JSON web signatures write it.
Result<std::string> Base64UrlDecode(std::string_view s) {
  std::string in(s);
  switch (in.size() % 4) {
    case 0: break;
    case 2: in += "=="; break;
    case 3: in += "="; break;
    default: return Error::New("illegal base64url string");
  }
  return Base64Decode(in, kBase64URL);
}

void LogTryingNextHost(const Error& err, std::string_view host) {
  Log().info("trying next host error={} host={}", LogValue(err.text()), LogValue(host));
}

// The paths a reference may be found under, in the order tried: a digest
// as a manifest, then as a blob; a tag as a manifest.
std::vector<std::string> CandidatePaths(const Reference& parsed) {
  const std::string digest = parsed.Digest();
  if (digest.empty()) return {ManifestPath(parsed.repository, parsed.object)};
  return {ManifestPath(parsed.repository, digest), BlobPath(parsed.repository, digest)};
}

// What one path gave at its HEAD: the manifest as far as the headers tell it
// (the digest may be empty and the size -1, for the GET to fill in), or the
// reason to try the next path (none for a plain 404).
struct PathAnswer {
  std::optional<Descriptor> manifest;
  std::optional<Error> next;
};

// The HEAD probe of one path. `digest` is the reference's own, if any.
// Fails only where no other path may be tried: a redirect left unfollowed,
// or a digest header that is not a digest.
Result<PathAnswer> HeadManifest(RegistryClient& client, const std::string& path,
                                const std::string& digest, std::stop_token stop) {
  const std::string& host = client.endpoint().host;
  RegistryRequest req;
  req.method = "HEAD";
  req.target = path;
  req.headers.Set("Accept", std::string(kResolveAccept));
  auto sent = client.Send(req, stop);
  if (!sent.ok()) {
    Error err = sent.error();
    if (is(err, ErrAuthorizationFailed())) {
      err = Wrapf(err, "pull access denied, repository does not exist or may require authorization");
    }
    LogTryingNextHost(err, host);
    return PathAnswer{std::nullopt, std::move(err)};
  }
  std::unique_ptr<HttpResponse> resp = std::move(*sent);
  const int code = resp->status_code();
  if (code == 404) {
    Log().info("trying next host - response was http.StatusNotFound host={}", LogValue(host));
    (void)resp->Close();
    return PathAnswer{};
  }
  if (code > 399) return PathAnswer{std::nullopt, UnexpectedResponseError(*resp)};
  if (code > 299) return UnexpectedResponseError(*resp);

  Descriptor d;
  d.size = resp->content_length();
  d.media_type = ManifestMediaType(resp->headers());
  d.digest = digest;
  if (d.digest.empty()) {
    if (auto header = resp->headers().Get("Docker-Content-Digest"); header && !header->empty() && d.size != -1) {
      if (auto valid = ValidateDigest(*header); !valid.ok()) {
        (void)resp->Close();
        return Wrapf(valid.error(), "{} in header not a valid digest", Quote(*header));
      }
      d.digest = *header;
    }
  }
  // A HEAD turned into GET by a 405 has a body that is not read here.
  (void)resp->Close();
  return PathAnswer{std::move(d), std::nullopt};
}

// Reads a manifest body no further than decides the answer and gives the
// bytes counted: a body announced past the limit is not read at all; else
// at most `limit` bytes, hashed into `hash` when given, kept in `whole`
// when given.
Result<int64_t> ReadManifestBody(HttpResponse& body, int64_t limit, Sha256* hash, std::string* whole) {
  int64_t count = 0;
  std::vector<char> buf(64 * 1024);
  while (count < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - count));
    ASSIGN_OR_RETURN(size_t n, body.Read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    count += static_cast<int64_t>(n);
    if (whole != nullptr) {
      whole->append(buf.data(), n);
    } else if (hash != nullptr) {
      hash->Update(std::string_view(buf.data(), n));
    }
  }
  return count;
}

// The GET fallback when the HEAD left the digest or the size open: the
// media type from the body's answer, the size as counted, and a missing
// digest from the body (of a schema 1 manifest, from its signed payload).
Result<void> GetManifest(RegistryClient& client, const std::string& path, std::stop_token stop,
                         Descriptor& d) {
  RegistryRequest get;
  get.method = "GET";
  get.target = path;
  get.headers.Set("Accept", std::string(kResolveAccept));
  ASSIGN_OR_RETURN(auto body_resp, client.Send(get, stop));
  // The body stands for the manifest only when the registry said so.
  if (body_resp->status_code() < 200 || body_resp->status_code() > 299) return UnexpectedResponseError(*body_resp);
  d.media_type = ManifestMediaType(body_resp->headers());
  const bool need_digest = d.digest.empty();
  const bool schema1 = need_digest && d.media_type == kMediaTypeDockerSchema1;
  // A manifest past the limit is refused whatever follows.
  const int64_t announced = body_resp->content_length();
  int64_t count = announced;
  if (announced <= kMaxManifestSize || schema1) {
    Sha256 hash;
    std::string whole;
    ASSIGN_OR_RETURN(count, ReadManifestBody(*body_resp, schema1 ? kMaxSchema1Size : kMaxManifestSize + 1,
                                             need_digest ? &hash : nullptr, schema1 ? &whole : nullptr));
    if (schema1) {
      ASSIGN_OR_RETURN(std::string payload, Schema1Payload(whole));
      d.digest = Sha256Digest(payload);
    } else if (need_digest) {
      d.digest = hash.Digest();
    }
  }
  (void)body_resp->Close();
  d.size = count;
  return Ok();
}

}  // namespace

std::string ManifestMediaType(const Headers& headers) {
  std::string ct = headers.Get("Content-Type").value_or("");
  if (const size_t semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
  if (ct == "text/plain") return std::string(kMediaTypeDockerSchema1);
  return ct;
}

Result<std::string> Schema1Payload(std::string_view body) {
  // Members are optional (null counts as absent), but one of the wrong type
  // makes the document invalid: reading it as empty would digest a payload
  // that was never signed.
  auto member = [](const nlohmann::json& obj, const char* name, nlohmann::json::value_t type,
                   const char* what) -> Result<const nlohmann::json*> {
    if (!obj.is_object()) {
      return Error::New(std::string(what) + " is a JSON " + obj.type_name() + ", not an object");
    }
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    const bool fits = type == nlohmann::json::value_t::number_integer ? it->is_number_integer() : it->type() == type;
    if (!fits) return Error::New(std::string(what) + " field \"" + name + "\" is a JSON " + it->type_name());
    return &*it;
  };
  if (auto depth = CheckJsonDepth(body); !depth.ok()) return Wrapf(depth.error(), "invalid schema 1 manifest");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid schema 1 manifest: ") + e.what());
  }
  if (doc.is_null()) return Error::New("no signatures");
  auto sigs = member(doc, "signatures", nlohmann::json::value_t::array, "schema 1 manifest");
  if (!sigs.ok()) return sigs.error();
  if (*sigs == nullptr || (*sigs)->empty()) return Error::New("no signatures");
  std::string protected_b64;
  const auto& first = (**sigs)[0];
  if (!first.is_null()) {
    ASSIGN_OR_RETURN(const nlohmann::json* p, member(first, "protected", nlohmann::json::value_t::string, "signature"));
    if (p != nullptr) protected_b64 = p->get<std::string>();
  }
  auto pb = Base64UrlDecode(protected_b64);
  if (!pb.ok()) return Wrapf(pb.error(), "could not decode {}", protected_b64);
  int64_t length = 0;
  std::string tail_b64;
  if (auto depth = CheckJsonDepth(*pb); !depth.ok()) return Wrapf(depth.error(), "invalid protected header");
  nlohmann::json prot;
  try {
    prot = nlohmann::json::parse(*pb);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid protected header: ") + e.what());
  }
  if (!prot.is_null()) {
    ASSIGN_OR_RETURN(const nlohmann::json* l,
                     member(prot, "formatLength", nlohmann::json::value_t::number_integer, "protected header"));
    ASSIGN_OR_RETURN(const nlohmann::json* t,
                     member(prot, "formatTail", nlohmann::json::value_t::string, "protected header"));
    if (l != nullptr) {
      // Past the range of int64 is past the end of any body.
      length = l->is_number_unsigned() && l->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : l->get<int64_t>();
    }
    if (t != nullptr) tail_b64 = t->get<std::string>();
  }
  // A negative length is as invalid as one past the end.
  if (length < 0 || length > static_cast<int64_t>(body.size())) return Error::New("invalid protected length block");
  auto tail = Base64UrlDecode(tail_b64);
  if (!tail.ok()) return Wrapf(tail.error(), "invalid tail base 64 value");
  std::string payload(body.substr(0, static_cast<size_t>(length)));
  payload += *tail;
  return payload;
}

Result<Resolved> ResolveReference(RegistryClient& client, const Reference& parsed, std::string_view ref,
                                  std::stop_token stop) {
  const std::string digest = parsed.Digest();
  std::optional<Error> first_error;
  for (const std::string& path : CandidatePaths(parsed)) {
    ASSIGN_OR_RETURN(PathAnswer head, HeadManifest(client, path, digest, stop));
    if (!head.manifest) {
      if (head.next && !first_error) first_error = std::move(head.next);
      continue;
    }
    Descriptor d = std::move(*head.manifest);
    if (d.digest.empty() || d.size == -1) RETURN_IF_ERROR(GetManifest(client, path, stop, d));
    if (d.size > kMaxManifestSize) {
      if (!first_error) {
        first_error = Wrapf(Error::OfClass(ErrorClass::kNotFound), "rejecting {} byte manifest for {}",
                            d.size, ref);
      }
      continue;
    }
    Resolved r;
    r.name = std::string(ref);
    r.descriptor = std::move(d);
    return r;
  }
  if (first_error) return *first_error;
  return Wrapf(Error::OfClass(ErrorClass::kNotFound), "{}", ref);
}

}  // namespace ctrimg::transfer
