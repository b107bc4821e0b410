// Test helpers for Result values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace ctrimg::testing {

// The error text of a failed result, or "<ok>".
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

}  // namespace ctrimg::testing
