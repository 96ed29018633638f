// Holds the fast number text to its std::to_chars yardstick on every finite single the fuzzer
// reaches, each written into a buffer of exactly the longest length, so that a longer text is an
// overflow the address sanitizer reports.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "numtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size != 4) return 0;
  uint32_t bits;
  std::memcpy(&bits, data, 4);
  const float v = std::bit_cast<float>(bits);
  if (!std::isfinite(v)) return 0;

  auto fast = std::make_unique<char[]>(vellumar::kMaxFloatText);
  auto reference = std::make_unique<char[]>(vellumar::kMaxFloatText);
  const std::string_view got(fast.get(),
                             size_t(vellumar::WriteFloatText(fast.get(), v) - fast.get()));
  const std::string_view want(
      reference.get(),
      size_t(vellumar::WriteFloatTextReference(reference.get(), v) - reference.get()));
  if (got != want) {
    std::fprintf(stderr, "fuzz_numtext: bits 0x%08X give \"%.*s\", the reference \"%.*s\"\n", bits,
                 int(got.size()), got.data(), int(want.size()), want.data());
    std::abort();
  }
  return 0;
}
