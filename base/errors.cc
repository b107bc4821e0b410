/*
 * Builds and searches the linked nodes behind Error. A node is filled in once and then held
 * through a pointer to const, so copies of an Error share it, and Wrap puts a new head on an
 * existing chain without copying that chain. Both Is overloads walk from the outermost node
 * inwards.
 */
#include "base/errors.h"

namespace ctrimg {

std::string_view ClassText(ErrorClass c) {
  switch (c) {
    case ErrorClass::kNone: return "";
    case ErrorClass::kCancelled: return "context canceled";
    case ErrorClass::kInvalidArgument: return "invalid argument";
    case ErrorClass::kDeadlineExceeded: return "context deadline exceeded";
    case ErrorClass::kNotFound: return "not found";
    case ErrorClass::kAlreadyExists: return "already exists";
    case ErrorClass::kFailedPrecondition: return "failed precondition";
    case ErrorClass::kNotImplemented: return "not implemented";
    case ErrorClass::kUnavailable: return "unavailable";
    case ErrorClass::kUnknown: return "unknown";
  }
  return "unknown";
}

Error Error::New(std::string text) { return New(std::move(text), ErrorClass::kNone); }

Error Error::New(std::string text, ErrorClass c) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cls = c;
  return Error(std::move(n));
}

Error Error::OfClass(ErrorClass c) {
  return New(std::string(ClassText(c)), c);
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  auto n = std::make_shared<Node>();
  n->text.reserve(prefix.size() + 2 + cause.text().size());
  n->text.append(prefix).append(": ").append(cause.text());
  // Moved only after the text is joined, because cause.text() reads through node_. The new node
  // keeps class kNone; Is finds the class further down.
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(ErrorClass c) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Wrapping nodes carry kNone themselves, so without the second test asking for kNone would
    // match nearly any chain.
    if (n->cls == c && c != ErrorClass::kNone) return true;
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

const Error& ErrUnexpectedEOF() {
  // The static keeps a single node for the whole process, which the identity test in Is relies on;
  // copies of e still point to it.
  static const Error e = Error::New("unexpected EOF");
  return e;
}

}  // namespace ctrimg
