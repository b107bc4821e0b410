// JSON from outside (the policy file, a signature's payload) decoded
// strictly: what the decoder would quietly take is refused, and every fault
// is named by where it is without echoing the bytes around it (a key's
// text may sit there).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace ctrimg::transfer::policy::internal {

// Decodes one JSON document. Fails with "line L, column C: REASON" (C
// counts bytes from 1) for text that is not JSON, with "json: document
// nested deeper than N levels", and with "LOCATION: member \"NAME\" given
// twice" for an object that names a member twice (the decoder would keep
// the last, which another reader may not).
Result<nlohmann::json> DecodeStrictJson(std::string_view text, int max_depth);

// A member name from the input quoted for a message, cut after 256 bytes.
std::string ShownName(std::string_view name);

// Where a value sits in a document, written like a JSON pointer ("/default/0
// /keyPath", "/" for the top value itself) but with a member name that holds
// anything other than letters, digits and "._-:@*+" quoted, so that a scope
// such as "docker.io/library/alpine" reads as one step.
class JsonLocation {
 public:
  JsonLocation Member(std::string_view name) const;
  JsonLocation Index(size_t i) const;
  std::string Text() const { return text_.empty() ? "/" : text_; }

 private:
  std::string text_;
};

// "LOCATION: WHY".
Error JsonFault(const JsonLocation& where, std::string_view why);

// Checks that `v` is an object whose members are all among `required` and
// `optional`, with every one of `required` present. Fails with "LOCATION:
// not an object", "LOCATION: unknown field \"NAME\"" or "LOCATION: field
// \"NAME\" missing".
Result<void> CheckMembers(const nlohmann::json& v, const JsonLocation& where,
                          std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional = {});

// The text of member `name` of the object `v`, which holds it. Fails with
// "LOCATION/NAME: not a string".
Result<std::string> StringMember(const nlohmann::json& v, const JsonLocation& where, std::string_view name);

}  // namespace ctrimg::transfer::policy::internal
