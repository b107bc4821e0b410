/*
 * Decodes JSON strictly and words its faults so that they point to a place in the document.
 * DecodeStrictJson checks the depth, then parses while DuplicateFinder watches the decoder's
 * events for repeated members. Callers then check the decoded values with CheckMembers and
 * StringMember, passing a JsonLocation that grows by one step per level and becomes the start of
 * each message.
 */
#include "policy/internal/json_input.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/quote.h"
#include "oci/json_depth.h"

namespace ctrimg::transfer::policy::internal {
namespace {

using json = nlohmann::json;

// A member name longer than this is cut in messages; the file is bounded,
// a message should be too.
constexpr size_t kMaxShownName = 256;

// Decides whether JsonLocation::Member shows a name bare or quoted. A "/" is not plain, since it
// would read as a further step, and neither is the empty name.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("._-:@*+").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The decoder's reason without its "last read: '...'" part, which quotes the
// bytes it stopped in.
std::string ParseReason(const json::parse_error& e) {
  std::string_view what = e.what();
  // Drops the decoder's own prefix up to the first ": ", which includes its position;
  // DecodeStrictJson puts the one from Position in front instead.
  if (const size_t at = what.find(": "); at != std::string_view::npos) what.remove_prefix(at + 2);
  if (const size_t quoted = what.find("; last read:"); quoted != std::string_view::npos) {
    what = what.substr(0, quoted);
  }
  return std::string(what);
}

// The decoder's byte count names the offending byte (from 1); one past the
// end for an input that stops short.
std::string Position(std::string_view text, size_t byte) {
  const size_t at = std::min(byte == 0 ? 0 : byte - 1, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, at - line_start + 1);
}

// Follows the decoder's events to know, when a member comes twice, where
// its object is.
class DuplicateFinder {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back({true, {}, {}, 0});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back({false, {}, {}, 0});
        break;
      case json::parse_event_t::key: {
        Frame& f = frames_.back();
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second && duplicate_.empty()) {
          JsonLocation where;
          // Stops short of the innermost frame, because the path to an object is made of its
          // parents' current keys and indexes. If the second object of the list under "default"
          // repeats a member, the path is "/default/1".
          for (size_t i = 0; i + 1 < frames_.size(); ++i) {
            where = frames_[i].object ? where.Member(frames_[i].key) : where.Index(frames_[i].index);
          }
          duplicate_ = where.Text() + ": member " + ShownName(f.key) + " given twice";
        }
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // The frame has to go before Completed runs, so that the finished object or array is
        // counted in its parent and not in itself.
        frames_.pop_back();
        Completed();
        break;
      case json::parse_event_t::value:
        Completed();
        break;
    }
    // Returning false would make the decoder discard the value.
    return true;
  }
  const std::string& duplicate() const { return duplicate_; }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;
    size_t index;
  };
  void Completed() {
    // Only arrays count their values; an object's place is given by its current key. The stack is
    // empty once the top value has ended.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  std::vector<Frame> frames_;
  std::string duplicate_;
};

}  // namespace

std::string ShownName(std::string_view name) {
  if (name.size() > kMaxShownName) return Quote(name.substr(0, kMaxShownName)) + "...";
  return Quote(name);
}

Result<nlohmann::json> DecodeStrictJson(std::string_view text, int max_depth) {
  RETURN_IF_ERROR(CheckJsonDepth(text, max_depth));
  DuplicateFinder finder;
  json doc;
  try {
    // The lambda holds the finder by reference. json::parse takes its callback by value, so
    // passing the finder itself would leave this one without events and duplicate() empty.
    doc = json::parse(text.begin(), text.end(),
                      [&finder](int depth, json::parse_event_t event, json& parsed) {
                        return finder(depth, event, parsed);
                      });
  } catch (const json::parse_error& e) {
    return Error::New(Position(text, e.byte) + ": " + ParseReason(e));
  } catch (const json::exception&) {
    return Error::New("not valid JSON");
  }
  // Looked at after the whole parse, so a syntax error anywhere is reported ahead of a duplicate.
  if (!finder.duplicate().empty()) return Error::New(finder.duplicate());
  return doc;
}

Error JsonFault(const JsonLocation& where, std::string_view why) { return Errorf("{}: {}", where.Text(), why); }

Result<void> CheckMembers(const json& v, const JsonLocation& where, std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional) {
  if (!v.is_object()) return JsonFault(where, "not an object");
  auto among = [](std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Unknown members are reported before missing ones, so a misspelt required name is shown as it
  // was written.
  for (const auto& [name, value] : v.items()) {
    if (!among(required, name) && !among(optional, name)) {
      return JsonFault(where, "unknown field " + ShownName(name));
    }
  }
  for (std::string_view name : required) {
    if (!v.contains(name)) return JsonFault(where, "field " + ShownName(name) + " missing");
  }
  return Ok();
}

Result<std::string> StringMember(const json& v, const JsonLocation& where, std::string_view name) {
  // at() throws when the member is absent, so callers must have made sure of it, for instance by
  // listing it as required in CheckMembers.
  const json& m = v.at(name);
  if (!m.is_string()) return JsonFault(where.Member(name), "not a string");
  return m.get<std::string>();
}

JsonLocation JsonLocation::Member(std::string_view name) const {
  // Works on a copy, so one parent location can serve for several members.
  JsonLocation l = *this;
  l.text_ += '/';
  l.text_ += IsPlainName(name) ? std::string(name) : ShownName(name);
  return l;
}

JsonLocation JsonLocation::Index(size_t i) const {
  JsonLocation l = *this;
  l.text_ += '/' + std::to_string(i);
  return l;
}

}  // namespace ctrimg::transfer::policy::internal
