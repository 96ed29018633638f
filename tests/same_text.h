// Compares texts of megabytes: gtest's own diff of two such strings works out an edit script of
// their lines and runs out of memory, so a mismatch is told by the first byte and line that differ.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

inline testing::AssertionResult SameText(std::string_view got, std::string_view want) {
  if (got == want) return testing::AssertionSuccess();
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const size_t at = size_t(g - got.begin());
  const size_t line = size_t(std::count(got.begin(), g, '\n')) + 1;
  auto around = [at](std::string_view s) {
    const size_t from = at < 40 ? 0 : at - 40;
    return testing::PrintToString(s.substr(from, 80));
  };
  return testing::AssertionFailure()
         << "texts of " << got.size() << " and " << want.size() << " bytes part at byte " << at
         << " (line " << line << "): got " << around(got) << ", want " << around(want);
}
