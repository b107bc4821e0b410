#include "registry/errors.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "oci/json_depth.h"
#include "http/client.h"
#include "base/url.h"

namespace ctrimg::transfer {

const Error& ErrAuthorizationFailed() {
  static const Error e = Error::New("authorization failed");
  return e;
}

Error UnexpectedStatusError(UnexpectedStatus s) {
  std::string text = "unexpected status from " + s.method + " request to " + s.url + ": " + s.status;
  if (s.body.size() > kUnexpectedStatusBodyLimit) s.body.resize(kUnexpectedStatusBodyLimit);
  return Error::WithPayload(std::move(text), std::move(s));
}

Error UnexpectedResponseError(HttpResponse& resp) {
  UnexpectedStatus s{resp.status_code(), resp.status(), resp.request().method, resp.request().url, ""};
  if (auto body = resp.ReadAll(kUnexpectedStatusBodyLimit); body.ok()) s.body = std::move(*body);
  (void)resp.Close();
  return UnexpectedStatusError(std::move(s));
}

namespace {

using ordered_json = nlohmann::ordered_json;

// The member named `name` (compared without case; the last one wins, as
// a later duplicate overwrites an earlier one), or nullptr.
const ordered_json* Member(const ordered_json& obj, std::string_view name) {
  const ordered_json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

struct Code {
  std::string_view id;
  std::string_view message;
};

constexpr Code kCodes[] = {
    {"UNKNOWN", "unknown error"},
    {"UNSUPPORTED", "The operation is unsupported."},
    {"UNAUTHORIZED", "authentication required"},
    {"DENIED", "requested access to the resource is denied"},
    {"UNAVAILABLE", "service unavailable"},
    {"TOOMANYREQUESTS", "too many requests"},
};

const Code& LookupCode(std::string_view id) {
  for (const Code& c : kCodes) {
    if (c.id == id) return c;
  }
  return kCodes[0];
}

std::string TextForm(std::string_view id) {
  std::string s(id);
  for (char& c : s) {
    c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

std::optional<std::string> DecodeErrorDocument(std::string_view body) {
  if (!CheckJsonDepth(body).ok()) return std::nullopt;
  ordered_json doc;
  try {
    std::istringstream in{std::string(body)};
    in >> doc;  // reads the first JSON value and ignores what follows
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return std::nullopt;
  const ordered_json* errors = Member(doc, "errors");
  if (errors == nullptr || errors->is_null()) return std::nullopt;
  if (!errors->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const ordered_json& e : *errors) {
    if (e.is_null()) {
      texts.push_back(TextForm(kCodes[0].id));
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    std::string code_id, message;
    bool has_detail = false;
    if (const ordered_json* c = Member(e, "code"); c != nullptr && !c->is_null()) {
      if (!c->is_string()) return std::nullopt;
      code_id = c->get<std::string>();
    }
    if (const ordered_json* m = Member(e, "message"); m != nullptr && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      message = m->get<std::string>();
    }
    if (const ordered_json* d = Member(e, "detail"); d != nullptr && !d->is_null()) has_detail = true;
    const Code& code = LookupCode(code_id);
    std::string form = TextForm(code.id);
    if (!has_detail && (message.empty() || message == code.message)) {
      texts.push_back(std::move(form));
    } else {
      texts.push_back(form + ": " + message);
    }
  }
  if (texts.empty()) return std::nullopt;
  if (texts.size() == 1) return texts[0];
  std::string out = "errors:\n";
  for (const std::string& t : texts) out.append(t).push_back('\n');
  return out;
}

}  // namespace ctrimg::transfer
