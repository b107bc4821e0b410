/*
 * Turns filter texts into lists of selectors and tests records against them. Parse walks each text
 * once with a Parser, whose cursor moves only forward, and stores one conjunction per text in
 * any_. Match then asks the caller's getter for each selector's field, so it needs to know nothing
 * of the record's type; LabelField answers label paths in the form a getter returns. Regular
 * expressions are compiled during Parse, so a bad pattern is refused there.
 */
#include "testenv/daemon/filters.h"

#include <fmt/format.h>
#include <google/protobuf/map.h>

#include "testenv/daemon/call_gate.h"

namespace ctrimg::testenv::internal {
namespace {

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Eat(std::string_view t) {
    // i_ never passes the end, so compare does not throw; at the end it sees an empty rest, which
    // equals no token.
    if (s_.compare(i_, t.size(), t) != 0) return false;
    i_ += t.size();
    return true;
  }
  // A quoted text with backslash escapes, the opening quote already seen.
  bool Quoted(char quote, std::string* out) {
    while (!AtEnd()) {
      char c = s_[i_++];
      if (c == quote) return true;
      if (c == '\\' && !AtEnd()) c = s_[i_++];
      out->push_back(c);
    }
    return false;
  }
  bool Field(std::string* out) {
    if (Eat("\"")) return Quoted('"', out);
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '.' || c == ',' || c == '=' || c == '!' || c == '~') break;
      out->push_back(c);
      ++i_;
    }
    // A bare field needs at least one character, so `a..b` fails, while a quoted empty field
    // passes.
    return !out->empty();
  }
  bool Value(std::string* out) {
    if (Eat("\"")) return Quoted('"', out);
    if (Eat("/")) return Quoted('/', out);
    while (!AtEnd() && Peek() != ',') out->push_back(s_[i_++]);
    return true;
  }

 private:
  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace

grpc::Status Filters::Parse(const std::vector<std::string>& texts, Filters* out) {
  out->any_.clear();
  for (const std::string& text : texts) {
    const grpc::Status bad = InvalidArgument(fmt::format("failed to parse filter {}", text));
    Parser p(text);
    std::vector<Selector> conj;
    do {
      Selector sel;
      do {
        std::string f;
        if (!p.Field(&f)) return bad;
        sel.path.push_back(std::move(f));
      } while (p.Eat("."));
      // With no operator the selector stays kPresent. A lone `=`, as in `a=b`, is consumed neither
      // here nor by the comma loop, so the AtEnd check below rejects the text.
      if (p.Eat("==")) sel.op = Selector::Op::kEqual;
      else if (p.Eat("!=")) sel.op = Selector::Op::kNotEqual;
      else if (p.Eat("~=")) sel.op = Selector::Op::kMatch;
      if (sel.op != Selector::Op::kPresent) {
        if (!p.Value(&sel.value)) return bad;
        if (sel.op == Selector::Op::kMatch) {
          try {
            sel.re = std::regex(sel.value);
          } catch (const std::regex_error&) {
            return bad;
          }
        }
      }
      conj.push_back(std::move(sel));
    } while (p.Eat(","));
    if (!p.AtEnd()) return bad;
    out->any_.push_back(std::move(conj));
  }
  return grpc::Status::OK;
}

bool Filters::Match(const FieldGetter& get) const {
  if (any_.empty()) return true;
  for (const auto& conj : any_) {
    bool all = true;
    for (const Selector& sel : conj) {
      const std::optional<std::string> v = get(sel.path);
      bool ok = false;
      switch (sel.op) {
        case Selector::Op::kPresent: ok = v.has_value(); break;
        case Selector::Op::kEqual: ok = v && *v == sel.value; break;
        // A missing field counts as not equal: `labels.x!=1` matches a record without label x.
        case Selector::Op::kNotEqual: ok = !v || *v != sel.value; break;
        // The pattern may match anywhere in the value: `~=ab` accepts `cab`.
        case Selector::Op::kMatch: ok = v && std::regex_search(*v, sel.re); break;
      }
      if (!ok) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

std::optional<std::string> LabelField(const std::vector<std::string>& path,
                                      const google::protobuf::Map<std::string, std::string>& labels) {
  if (path.size() < 2 || path[0] != "labels") return std::nullopt;
  std::string key = path[1];
  // Rejoins an unquoted key that Parse split at its dots: labels.a.b arrives as three fields and
  // looks up `a.b`, just as labels."a.b" does.
  for (std::size_t i = 2; i < path.size(); ++i) key += "." + path[i];
  auto it = labels.find(key);
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

}  // namespace ctrimg::testenv::internal
