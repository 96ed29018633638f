// Time per float of WriteFloatText against std::to_chars(general, 7) and snprintf("%.7G") over the
// same vertex-like floats, and the ratios between them measured in the same run.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "numtext.h"

namespace {

// Per vertex as the exporter writes them: a position within a few hundred units scaled by 100 in
// single precision, a unit normal, texture coordinates in 0 to 1.
const std::vector<float>& VertexFloats() {
  // Built once, on the first call, and from a fixed seed, so every float benchmark formats the
  // same 65536 * 8 = 524288 values.
  static const std::vector<float> floats = [] {
    constexpr int kVertices = 1 << 16;
    std::mt19937 random(4);
    std::uniform_real_distribution<float> position(-300.0f, 300.0f);
    std::normal_distribution<float> direction;
    std::uniform_real_distribution<float> tex(0.0f, 1.0f);
    std::vector<float> out;
    out.reserve(kVertices * 8);
    for (int i = 0; i < kVertices; ++i) {
      for (int c = 0; c < 3; ++c) out.push_back(position(random) * 100.0f);
      // Three independent normal draws, divided by their length, give directions spread evenly
      // over the sphere. Uniform draws would crowd towards the corners of a cube.
      float n[3] = {direction(random), direction(random), direction(random)};
      const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (float c : n) out.push_back(c / length);
      out.push_back(tex(random));
      out.push_back(tex(random));
    }
    return out;
  }();
  return floats;
}

const std::vector<uint32_t>& FaceIndices() {
  static const std::vector<uint32_t> indices = [] {
    std::mt19937 random(5);
    // Uniform over the values, not over the digit counts: 900000 of the 1000000 possible numbers
    // have six digits, so the timing mostly reflects six-digit output.
    std::uniform_int_distribution<uint32_t> index(1, 1000000);
    std::vector<uint32_t> out(1 << 19);
    for (uint32_t& i : out) i = index(random);
    return out;
  }();
  return indices;
}

// Writes every float, space separated, into one buffer as the exporter does.
template <typename Writer>
void Run(benchmark::State& state, Writer write) {
  // Fetched ahead of the timed loop, so that generating the floats on the first call isn't
  // measured.
  const std::vector<float>& floats = VertexFloats();
  // Room for the longest text of each float plus its space. The writers get no end pointer for the
  // whole buffer, so each must keep to kMaxFloatText characters per value.
  std::vector<char> text(floats.size() * (vellumar::kMaxFloatText + 1) + 64);
  for (auto _ : state) {
    char* out = text.data();
    for (float v : floats) {
      out = write(out, v);
      *out++ = ' ';
    }
    // Together these make the compiler assume that the text is read, so it can't drop the stores
    // being timed.
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  // The invariant rate multiplies the floats of one pass by the iterations and divides by the
  // elapsed time; kInvert turns that into time per float. A pass of 5 ms over 524288 floats shows
  // as about 9.5 ns.
  state.counters["per_float"] =
      benchmark::Counter(double(floats.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void BM_WriteFloatText(benchmark::State& state) {
  Run(state, [](char* out, float v) { return vellumar::WriteFloatText(out, v); });
}

void BM_ToChars(benchmark::State& state) {
  Run(state, [](char* out, float v) {
    // Returns the end of the text, where Run puts the space; to_chars writes no terminator.
    return std::to_chars(out, out + vellumar::kMaxFloatText, v, std::chars_format::general, 7).ptr;
  });
}

void BM_Snprintf(benchmark::State& state) {
  Run(state, [](char* out, float v) {
    // The extra byte is for the terminator snprintf always writes. Its return value leaves that
    // out, so the space from Run overwrites it.
    return out + std::snprintf(out, vellumar::kMaxFloatText + 1, "%.7G", double(v));
  });
}

// Face numbers up to a million, as in a large level.
template <typename Writer>
void RunIndices(benchmark::State& state, Writer write) {
  const std::vector<uint32_t>& indices = FaceIndices();
  // Sized exactly, with no slack: a writer that exceeds kMaxUIntText could run past the end on the
  // last index.
  std::vector<char> text(indices.size() * (vellumar::kMaxUIntText + 1));
  for (auto _ : state) {
    char* out = text.data();
    for (uint32_t i : indices) {
      out = write(out, i);
      *out++ = ' ';
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.counters["per_index"] =
      benchmark::Counter(double(indices.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_WriteUInt(benchmark::State& state) {
  RunIndices(state, [](char* out, uint32_t i) { return vellumar::WriteUInt(out, i); });
}

void BM_ToCharsUInt(benchmark::State& state) {
  RunIndices(state, [](char* out, uint32_t i) {
    return std::to_chars(out, out + vellumar::kMaxUIntText, i).ptr;
  });
}

// The registered names are the function names, and main looks them up as strings. Renaming a
// function without its string there turns the ratio into 0.
BENCHMARK(BM_WriteFloatText);
BENCHMARK(BM_ToChars);
BENCHMARK(BM_Snprintf);
BENCHMARK(BM_WriteUInt);
BENCHMARK(BM_ToCharsUInt);

// Keeps the real time of each benchmark, the median when repeated, so that the ratios come from
// this very run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual table; this override only records times besides.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the single runs arrive first, each replacing the one before, and the
      // median then replaces the last of them. Mean, deviation and other aggregates are skipped so
      // they can't overwrite it.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Keyed by the bare function name, without the suffixes a full run name may carry, so that
      // lookups work whatever flags are given. The time is per iteration.
      times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  // Above 1 means that fast took less time: 30 ms against 10 ms gives 3. A benchmark that was
  // filtered out or failed has no entry, and the ratio is then 0 rather than a division by a
  // missing time.
  double Ratio(const std::string& slow, const std::string& fast) const {
    const auto s = times.find(slow), f = times.find(fast);
    return s == times.end() || f == times.end() ? 0 : s->second / f->second;
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so whatever remains is reported as an error
  // by the next call.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Each ratio compares two benchmarks that go through the same values in the same number per
  // iteration, so their times divide directly without scaling.
  std::printf(
      "WriteFloatText: %.2fx faster than std::to_chars(general, 7), %.2fx faster than "
      "snprintf(\"%%.7G\"); WriteUInt: %.2fx faster than std::to_chars\n",
      reporter.Ratio("BM_ToChars", "BM_WriteFloatText"),
      reporter.Ratio("BM_Snprintf", "BM_WriteFloatText"),
      reporter.Ratio("BM_ToCharsUInt", "BM_WriteUInt"));
  return 0;
}
