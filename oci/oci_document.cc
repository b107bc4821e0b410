/*
 * Turns image documents into structs and writes manifests and indexes back as JSON. Decoding
 * starts in Parse, which bounds the nesting before it builds the tree; the Get helpers then fill
 * one member at a time and return the first error with the path of the member. DecodeChildren also
 * compares the document's kind with its descriptor, which DecodeManifest and DecodeIndex do not.
 * Encoding runs the other way, through ordered JSON objects, and ends in EscapeLikeGo. The
 * functions keep no state between calls.
 */
#include "oci/oci_document.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/quote.h"
#include "oci/media_types.h"
#include "oci/digest.h"
#include "oci/json_depth.h"

namespace ctrimg::transfer {
namespace {

using json = nlohmann::json;

std::string_view Kind(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

// `field` is the dotted path from the document's root. A number as the config's digest gives
// "json: cannot unmarshal number into field Manifest.config.digest of type string".
Error TypeError(const json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", Kind(v), field, type);
}

Result<json> Parse(std::string_view doc) {
  // This must come before the parse, which builds the whole tree. The check covers just the first
  // value, which is enough because json::parse fails on anything but blanks after it.
  RETURN_IF_ERROR(CheckJsonDepth(doc));
  // With exceptions off, a syntax error comes back as a discarded value, so the test below has to
  // come before any use of `v`.
  json v = json::parse(doc.begin(), doc.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Errorf("invalid character in JSON document");
  return v;
}

// Reading members in the lenient way of the documents' authors: a missing or
// null member keeps its zero value, unknown members are ignored, a member of
// the wrong JSON type is an error naming it.
Result<void> GetString(const json& obj, const char* name, std::string_view path,
                       std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return TypeError(*it, fmt::format("{}.{}", path, name), "string");
  out = it->get<std::string>();
  return Ok();
}

// JSON numbers with a fraction or an exponent are parsed as floats and refused, even when their
// value is whole: 7.0 fails where 7 is read.
Result<void> GetInt(const json& obj, const char* name, std::string_view path, int64_t& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Ok();
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t{INT64_MAX}) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return Ok();
  }
  return TypeError(*it, fmt::format("{}.{}", path, name), "int64");
}

Result<void> GetStringMap(const json& obj, const char* name, std::string_view path,
                          std::map<std::string, std::string>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return Ok();
  std::string field = fmt::format("{}.{}", path, name);
  if (!it->is_object()) return TypeError(*it, field, "map[string]string");
  for (auto& [k, v] : it->items()) {
    // Null is lenient for the map as a whole, not for its values: {"a": null} fails. Entries read
    // before the bad one stay in `out`, so a caller must drop it on error.
    if (!v.is_string()) return TypeError(v, field, "string");
    out[k] = v.get<std::string>();
  }
  return Ok();
}

Result<void> GetStrings(const json& obj, const char* name, std::string_view path,
                        std::vector<std::string>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return Ok();
  std::string field = fmt::format("{}.{}", path, name);
  if (!it->is_array()) return TypeError(*it, field, "[]string");
  for (const json& v : *it) {
    // As in GetStringMap, a null element is an error. Elements are appended, so `out` has to be
    // empty at the call to hold this member alone.
    if (!v.is_string()) return TypeError(v, field, "string");
    out.push_back(v.get<std::string>());
  }
  return Ok();
}

Result<Platform> DecodePlatform(const json& v, std::string_view path) {
  if (!v.is_object()) return TypeError(v, path, "Platform");
  Platform p;
  RETURN_IF_ERROR(GetString(v, "architecture", path, p.architecture));
  RETURN_IF_ERROR(GetString(v, "os", path, p.os));
  RETURN_IF_ERROR(GetString(v, "os.version", path, p.os_version));
  RETURN_IF_ERROR(GetStrings(v, "os.features", path, p.os_features));
  RETURN_IF_ERROR(GetString(v, "variant", path, p.variant));
  return p;
}

Result<Descriptor> DecodeDescriptor(const json& v, std::string_view path) {
  if (!v.is_object()) return TypeError(v, path, "Descriptor");
  Descriptor d;
  RETURN_IF_ERROR(GetString(v, "mediaType", path, d.media_type));
  RETURN_IF_ERROR(GetString(v, "digest", path, d.digest));
  RETURN_IF_ERROR(GetInt(v, "size", path, d.size));
  RETURN_IF_ERROR(GetStrings(v, "urls", path, d.urls));
  RETURN_IF_ERROR(GetStringMap(v, "annotations", path, d.annotations));
  std::string data;
  RETURN_IF_ERROR(GetString(v, "data", path, data));
  // GetString leaves `data` empty both for a missing member and for "". This second look tells
  // them apart: "" sets d.data to empty bytes, a missing or null member leaves it unset.
  if (auto it = v.find("data"); it != v.end() && it->is_string()) {
    auto raw = Base64Decode(data);
    if (!raw.ok()) return raw.error();
    d.data = std::move(*raw);
  }
  if (auto it = v.find("platform"); it != v.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(d.platform, DecodePlatform(*it, fmt::format("{}.platform", path)));
  }
  RETURN_IF_ERROR(GetString(v, "artifactType", path, d.artifact_type));
  return d;
}

Result<std::vector<Descriptor>> DecodeDescriptors(const json& obj, const char* name,
                                                  std::string_view path) {
  std::vector<Descriptor> out;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return out;
  // Elements share the path of their array, without an index: a bad digest in the third layer is
  // reported as Manifest.layers.digest.
  std::string field = fmt::format("{}.{}", path, name);
  if (!it->is_array()) return TypeError(*it, field, "[]Descriptor");
  out.reserve(it->size());
  for (const json& e : *it) {
    ASSIGN_OR_RETURN(Descriptor d, DecodeDescriptor(e, field));
    out.push_back(std::move(d));
  }
  return out;
}

Result<Manifest> DecodeManifestValue(const json& v) {
  if (!v.is_object()) return TypeError(v, "Manifest", "Manifest");
  Manifest m;
  RETURN_IF_ERROR(GetInt(v, "schemaVersion", "Manifest", m.schema_version));
  RETURN_IF_ERROR(GetString(v, "mediaType", "Manifest", m.media_type));
  RETURN_IF_ERROR(GetString(v, "artifactType", "Manifest", m.artifact_type));
  if (auto it = v.find("config"); it != v.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(m.config, DecodeDescriptor(*it, "Manifest.config"));
  }
  // DecodeDescriptors gives an empty list for a missing member too, so the test is made here:
  // missing or null keeps nullopt, [] becomes an empty list. EncodeManifest writes the two
  // differently.
  if (auto it = v.find("layers"); it != v.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(m.layers, DecodeDescriptors(v, "layers", "Manifest"));
  }
  if (auto it = v.find("subject"); it != v.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(m.subject, DecodeDescriptor(*it, "Manifest.subject"));
  }
  RETURN_IF_ERROR(GetStringMap(v, "annotations", "Manifest", m.annotations));
  return m;
}

Result<std::vector<Descriptor>> DecodeIndexValue(const json& v) {
  if (!v.is_object()) return TypeError(v, "Index", "Index");
  // These members are read just for their type errors and then dropped, so `s` can serve twice.
  // The result holds the manifests alone.
  int64_t version = 0;
  std::string s;
  std::map<std::string, std::string> ann;
  RETURN_IF_ERROR(GetInt(v, "schemaVersion", "Index", version));
  RETURN_IF_ERROR(GetString(v, "mediaType", "Index", s));
  RETURN_IF_ERROR(GetString(v, "artifactType", "Index", s));
  RETURN_IF_ERROR(GetStringMap(v, "annotations", "Index", ann));
  if (auto it = v.find("subject"); it != v.end() && !it->is_null()) {
    RETURN_IF_ERROR(DecodeDescriptor(*it, "Index.subject"));
  }
  return DecodeDescriptors(v, "manifests", "Index");
}

Error InvalidDesc(const Descriptor& desc, Error cause) {
  return Wrapf(std::move(cause), "children: invalid desc {}", desc.digest);
}

// The kind check that comes before decoding: which members are present
// (whatever their value) tells a manifest from an index.
Result<void> CheckKind(const Descriptor& desc, const json& v) {
  if (!v.is_object()) return Errorf("json: cannot unmarshal {} into a document object", Kind(v));
  std::string mt;
  RETURN_IF_ERROR(GetString(v, "mediaType", "document", mt));
  // "fsLayers" is tested before the announced type, so a schema 1 document gets this message
  // whichever type the descriptor gives.
  if (v.contains("fsLayers")) return Errorf("media-type: schema 1 not supported");
  if (IsManifestType(desc.media_type)) {
    // Either sign is enough. With a manifest announced, {"manifests": null} already fails, and so
    // does a document whose own mediaType is an index type. An empty own mediaType proves nothing
    // and passes.
    if (v.contains("manifests") || IsIndexType(mt)) {
      return Errorf("media-type: expected manifest but found index ({})", desc.media_type);
    }
  } else if (IsIndexType(desc.media_type)) {
    if (v.contains("config") || v.contains("layers") || IsManifestType(mt)) {
      return Errorf("media-type: expected index but found manifest ({})", desc.media_type);
    }
  }
  return Ok();
}

// Go's encoder escapes these inside strings; doing the same keeps the bytes,
// and so the digest, of a converted manifest the same wherever it is made.
std::string EscapeLikeGo(const std::string& s) {
  // This works on finished JSON text, not on single values. That is possible because "<", ">", "&"
  // and these two characters can occur in JSON only inside strings, where an escape means the same
  // character.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Skipping 2 here and 1 in the
      // loop passes all three bytes.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

using ojson = nlohmann::ordered_json;

ojson StringMap(const std::map<std::string, std::string>& m) {
  ojson o = ojson::object();
  // std::map iterates in key order, so the members come out sorted however the map was filled.
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

ojson EncodeDescriptor(const Descriptor& d) {
  ojson o = ojson::object();
  // An ordered_json object writes members in the order they are first assigned. Moving one of
  // these lines therefore changes the bytes, and with them the digest, of the encoded documents.
  o["mediaType"] = d.media_type;
  o["digest"] = d.digest;
  o["size"] = d.size;
  if (!d.urls.empty()) o["urls"] = d.urls;
  if (!d.annotations.empty()) o["annotations"] = StringMap(d.annotations);
  // Unset and empty data are both left out, so "data": "" in a decoded descriptor is not written
  // again.
  if (d.data && !d.data->empty()) o["data"] = Base64Encode(*d.data);
  if (d.platform) {
    ojson p = ojson::object();
    p["architecture"] = d.platform->architecture;
    p["os"] = d.platform->os;
    if (!d.platform->os_version.empty()) p["os.version"] = d.platform->os_version;
    if (!d.platform->os_features.empty()) p["os.features"] = d.platform->os_features;
    if (!d.platform->variant.empty()) p["variant"] = d.platform->variant;
    o["platform"] = std::move(p);
  }
  if (!d.artifact_type.empty()) o["artifactType"] = d.artifact_type;
  return o;
}

}  // namespace

Result<std::vector<Descriptor>> DecodeChildren(const Descriptor& desc, std::string_view doc) {
  auto v = Parse(doc);
  if (!v.ok()) return InvalidDesc(desc, v.error());
  if (auto k = CheckKind(desc, *v); !k.ok()) return InvalidDesc(desc, k.error());
  std::vector<Descriptor> children;
  if (IsManifestType(desc.media_type)) {
    // From here on errors go out as the decoder gives them; InvalidDesc wraps just those of Parse
    // and CheckKind.
    ASSIGN_OR_RETURN(Manifest m, DecodeManifestValue(*v));
    // The config is pushed even when the document has none, as a default Descriptor. Layer n,
    // counted from 0, is thus at index n + 1.
    children.push_back(std::move(m.config));
    if (m.layers) {
      for (Descriptor& l : *m.layers) children.push_back(std::move(l));
    }
  } else {
    ASSIGN_OR_RETURN(children, DecodeIndexValue(*v));
  }
  return children;
}

Result<void> CheckFollowedChild(const Descriptor& parent, const Descriptor& child, size_t position) {
  if (auto v = ValidateDigest(child.digest); !v.ok()) {
    // The digest is text from the document and has just failed its check, so it is quoted in the
    // message.
    return InvalidDesc(parent, Wrapf(v.error(), "child {} has digest {}", position, Quote(child.digest)));
  }
  if (child.size < 0) return InvalidDesc(parent, Errorf("child {} has a negative size {}", position, child.size));
  return Ok();
}

// Presence is not checked either: "{}" decodes to a Manifest with default members and no layers.
Result<Manifest> DecodeManifest(std::string_view doc) {
  ASSIGN_OR_RETURN(json v, Parse(doc));
  return DecodeManifestValue(v);
}

Result<std::vector<Descriptor>> DecodeIndex(std::string_view doc) {
  ASSIGN_OR_RETURN(json v, Parse(doc));
  return DecodeIndexValue(v);
}

Result<ImageConfig> DecodeImageConfig(std::string_view doc) {
  ASSIGN_OR_RETURN(json v, Parse(doc));
  if (!v.is_object()) return TypeError(v, "Image", "Image");
  ImageConfig c;
  RETURN_IF_ERROR(GetString(v, "os", "Image", c.os));
  RETURN_IF_ERROR(GetString(v, "architecture", "Image", c.architecture));
  // A missing rootfs leaves diff_ids empty without an error, so a caller that needs one entry per
  // layer must compare the counts itself.
  if (auto it = v.find("rootfs"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError(*it, "Image.rootfs", "RootFS");
    RETURN_IF_ERROR(GetStrings(*it, "diff_ids", "Image.rootfs", c.diff_ids));
  }
  return c;
}

Result<ImageConfigDetails> DecodeImageConfigDetails(std::string_view doc) {
  ASSIGN_OR_RETURN(json v, Parse(doc));
  if (!v.is_object()) return TypeError(v, "Image", "Image");
  // Unlike GetString and GetStrings, these two lambdas have no way to report an error: a wrong
  // type reads as a missing member.
  auto str = [](const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto strs = [](const json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
      // Elements that are not strings are skipped and the rest close up: ["sh", 3, "x"] gives "sh"
      // and "x".
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  };
  ImageConfigDetails d;
  d.os = str(v, "os");
  d.architecture = str(v, "architecture");
  d.variant = str(v, "variant");
  d.created = str(v, "created");
  if (auto c = v.find("config"); c != v.end() && c->is_object()) {
    d.user = str(*c, "User");
    d.working_dir = str(*c, "WorkingDir");
    d.entrypoint = strs(*c, "Entrypoint");
    d.cmd = strs(*c, "Cmd");
    d.env = strs(*c, "Env");
    if (auto l = c->find("Labels"); l != c->end() && l->is_object()) {
      for (const auto& [k, val] : l->items()) {
        if (val.is_string()) d.labels[k] = val.get<std::string>();
      }
    }
  }
  if (auto h = v.find("history"); h != v.end() && h->is_array()) {
    for (const auto& e : *h) {
      // Skipped entries leave no gap, so an item's place in d.history can be lower than its place
      // in the document.
      if (!e.is_object()) continue;
      ImageConfigDetails::History item{str(e, "created"), str(e, "created_by"), str(e, "comment")};
      if (auto el = e.find("empty_layer"); el != e.end() && el->is_boolean()) item.empty_layer = el->get<bool>();
      d.history.push_back(std::move(item));
    }
  }
  return d;
}

std::string EncodeManifest(const Manifest& m) {
  ojson o = ojson::object();
  o["schemaVersion"] = m.schema_version;
  if (!m.media_type.empty()) o["mediaType"] = m.media_type;
  if (!m.artifact_type.empty()) o["artifactType"] = m.artifact_type;
  o["config"] = EncodeDescriptor(m.config);
  if (m.layers) {
    ojson layers = ojson::array();
    for (const Descriptor& l : *m.layers) layers.push_back(EncodeDescriptor(l));
    o["layers"] = std::move(layers);
  } else {
    // Layers are written even when unset, as null, which DecodeManifest reads back as nullopt.
    o["layers"] = nullptr;
  }
  if (m.subject) o["subject"] = EncodeDescriptor(*m.subject);
  if (!m.annotations.empty()) o["annotations"] = StringMap(m.annotations);
  // dump must leave non-ASCII characters raw (the false), since EscapeLikeGo looks for their
  // bytes. The replace handler puts U+FFFD for invalid UTF-8, where the default handler would
  // throw. The indent of 3 is part of the bytes a digest is taken over.
  return EscapeLikeGo(o.dump(3, ' ', false, ojson::error_handler_t::replace));
}

std::string EncodeIndex(const std::vector<Descriptor>& manifests) {
  ojson o = ojson::object();
  o["schemaVersion"] = 2;
  o["mediaType"] = kMediaTypeOCIIndex;
  ojson list = ojson::array();
  for (const Descriptor& d : manifests) list.push_back(EncodeDescriptor(d));
  o["manifests"] = std::move(list);
  // An indent of -1 gives one line without blanks between members. No manifests give
  // "manifests":[] rather than null, because `list` starts as an array.
  return EscapeLikeGo(o.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace ctrimg::transfer
