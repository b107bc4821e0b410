/*
 * Turns a reference into the media type, digest and size of its root document by asking one
 * registry. A HEAD is tried on each candidate path, and a GET follows only when the headers leave
 * the digest or the size open. The body is then counted and, if no digest is known, hashed as it
 * streams; a schema 1 manifest is buffered instead, because its digest covers the signed payload
 * and not the body. Failures on one path are mostly held back while the next path is tried, and
 * the first one held is the final error.
 */
#include "transfer/registry/resolver.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/quote.h"
#include "transfer/oci/json_depth.h"
#include "transfer/registry/endpoint.h"
#include "transfer/registry/registry_errors.h"

namespace ctrimg::transfer {
namespace {


// Unpadded base64url, as JSON web signatures write it.
Result<std::string> Base64UrlDecode(std::string_view s) {
  std::string in(s);
  // The missing padding follows from the length: "YWI" (3 characters) becomes "YWI=" and gives
  // "ab", "YQ" becomes "YQ==" and gives "a". A remainder of 1 cannot occur in base64, since one
  // character carries only 6 bits.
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

}  // namespace

std::string ManifestMediaType(const Headers& headers) {
  std::string ct = headers.Get("Content-Type").value_or("");
  // Parameters are dropped before the comparison below, so "text/plain; charset=utf-8" also counts
  // as schema 1. Without the header the result is an empty string.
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
    // The parser stores a non-negative integer as number_unsigned, so comparing types directly
    // would refuse a formatLength of 980; is_number_integer accepts both signed and unsigned.
    const bool fits = type == nlohmann::json::value_t::number_integer ? it->is_number_integer() : it->type() == type;
    if (!fits) return Error::New(std::string(what) + " field \"" + name + "\" is a JSON " + it->type_name());
    // The pointer refers into the parsed document, which has to outlive every use of it.
    return &*it;
  };
  if (auto depth = CheckJsonDepth(body); !depth.ok()) return Wrapf(depth.error(), "invalid schema 1 manifest");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid schema 1 manifest: ") + e.what());
  }
  // A bare null document is answered here, since the lookup below would report it as not being an
  // object.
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
  // The signatures were inserted into the signed text just before its end, so the payload is the
  // part before them plus the original ending. With formatLength 980 and formatTail "Cn0", it is
  // the first 980 bytes followed by a newline and "}", 982 bytes in all.
  std::string payload(body.substr(0, static_cast<size_t>(length)));
  payload += *tail;
  return payload;
}

Result<Resolved> ResolveReference(RegistryClient& client, const Reference& parsed, std::string_view ref,
                                  std::stop_token stop) {
  const std::string digest = parsed.Digest();
  std::vector<std::string> paths;
  // A digest may name a manifest or a plain blob, so both paths are tried, manifest first. A tag
  // can only be looked up as a manifest.
  if (!digest.empty()) {
    paths.push_back(ManifestPath(parsed.repository, digest));
    paths.push_back(BlobPath(parsed.repository, digest));
  } else {
    paths.push_back(ManifestPath(parsed.repository, parsed.object));
  }
  const std::string& host = client.endpoint().host;
  std::optional<Error> first_error;
  // Later errors are dropped, so a failure on the manifest path is reported in preference to one
  // on the blob path.
  auto keep = [&](Error e) {
    if (!first_error) first_error = std::move(e);
  };

  for (const std::string& path : paths) {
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
      keep(err);
      continue;
    }
    std::unique_ptr<HttpResponse> resp = std::move(*sent);
    const int code = resp->status_code();
    // A 404 is not kept as an error: if every path answers so, the plain not-found error at the
    // end applies, while a real failure on another path still takes precedence over it.
    if (code == 404) {
      Log().info("trying next host - response was http.StatusNotFound host={}", LogValue(host));
      (void)resp->Close();
      continue;
    }
    if (code > 399) {
      keep(UnexpectedResponseError(*resp));
      continue;
    }
    // A 3xx that reaches this point ends the resolution at once, without trying the remaining
    // path.
    if (code > 299) return UnexpectedResponseError(*resp);

    int64_t size = resp->content_length();
    std::string media_type = ManifestMediaType(resp->headers());
    std::string dgst = digest;
    if (dgst.empty()) {
      // The header counts only when the reference has no digest and the length is known. With an
      // unknown length (-1) the GET below is needed anyway and computes the digest itself.
      if (auto header = resp->headers().Get("Docker-Content-Digest"); header && !header->empty() && size != -1) {
        if (auto valid = ValidateDigest(*header); !valid.ok()) {
          (void)resp->Close();
          return Wrapf(valid.error(), "{} in header not a valid digest", Quote(*header));
        }
        dgst = *header;
      }
    }
    // A HEAD turned into GET by a 405 has a body that is not read here.
    (void)resp->Close();

    if (dgst.empty() || size == -1) {
      RegistryRequest get;
      get.method = "GET";
      get.target = path;
      get.headers.Set("Accept", std::string(kResolveAccept));
      ASSIGN_OR_RETURN(auto body_resp, client.Send(get, stop));
      // The body stands for the manifest only when the registry said so.
      if (body_resp->status_code() < 200 || body_resp->status_code() > 299) return UnexpectedResponseError(*body_resp);
      media_type = ManifestMediaType(body_resp->headers());
      // The payload matters only while the digest is still to be computed. With a digest in the
      // reference, a schema 1 body is merely counted, under the ordinary limit.
      const bool schema1 = dgst.empty() && media_type == kMediaTypeDockerSchema1;
      // Read no more than decides the answer: a manifest past the limit is
      // refused whatever follows.
      const int64_t announced = body_resp->content_length();
      int64_t count = 0;
      // The digest may still be empty after this shortcut, but it never reaches the result: a
      // count above the limit is refused by the size check after the loop.
      if (announced > kMaxManifestSize && !schema1) {
        count = announced;
      } else {
        // The extra byte tells a manifest of exactly 4393216 bytes, which is accepted, from a
        // longer one, whose count stops at 4393217 and fails the size check.
        const int64_t limit = schema1 ? kMaxSchema1Size : kMaxManifestSize + 1;
        Sha256 hash;
        std::string whole;
        std::vector<char> buf(64 * 1024);
        while (count < limit) {
          // The last read is narrowed to what is left, so the count never passes the limit.
          const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - count));
          ASSIGN_OR_RETURN(size_t n, body_resp->Read(std::span<char>(buf.data(), want)));
          if (n == 0) break;
          count += static_cast<int64_t>(n);
          if (schema1) {
            whole.append(buf.data(), n);
          } else if (dgst.empty()) {
            hash.Update(std::string_view(buf.data(), n));
          }
        }
        if (dgst.empty()) {
          if (schema1) {
            ASSIGN_OR_RETURN(std::string payload, Schema1Payload(whole));
            dgst = Sha256Digest(payload);
          } else {
            dgst = hash.Digest();
          }
        }
      }
      (void)body_resp->Close();
      size = count;
    }

    // This covers sizes taken from the HEAD as well as counted ones. The refusal is kept like
    // other failures, so a digest reference still goes on to its blob path.
    if (size > kMaxManifestSize) {
      keep(Wrapf(Error::OfClass(ErrorClass::kNotFound), "rejecting {} byte manifest for {}", size, ref));
      continue;
    }
    Resolved r;
    r.name = std::string(ref);
    r.descriptor.media_type = std::move(media_type);
    r.descriptor.digest = std::move(dgst);
    r.descriptor.size = size;
    return r;
  }
  if (first_error) return *first_error;
  return Wrapf(Error::OfClass(ErrorClass::kNotFound), "{}", ref);
}

}  // namespace ctrimg::transfer
