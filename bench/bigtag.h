// Large synthetic structure BSP tags for the benchmarks: level-like values drawn from a seed, so
// that every run of every machine measures the same bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace bigtag {

struct Shape {
  uint64_t seed = 1;
  uint32_t vertices = 1'000'000;
  uint32_t faces = 2'000'000;
  uint32_t sections = 8;
  uint32_t materials = 64;
};

// Throws std::invalid_argument for a shape no tag can have: no section or material, a material
// with faces but no vertex, more vertices in a material than a face can index, or runs too long
// for the tag's 32-bit sizes.
void CheckShape(const Shape& shape);

// The tag's bytes, laid out by the tag builder that the tests use.
std::vector<uint8_t> Write(const Shape& shape);

}  // namespace bigtag
