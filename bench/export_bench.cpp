// The export benchmark: load, text building and file writing on a large synthetic tag, measured
// in one run beside plain references (snprintf text, std::to_chars over the same floats, a copy
// of as many bytes into fresh memory), and the ratios to them, which hold on a noisy machine
// where the absolute times do not.
//
// VELLUMAR_BENCH_VERTICES=N shrinks the tag for a quick run (2N faces).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bigtag.h"
#include "bsp.h"
#include "convert.h"
#include "numtext.h"
#include "objexport.h"

namespace {

using namespace vellumar;  // the layout's constants

const vellumar::ExportOptions kBothOn{.Normals = true, .TexCoords = true};

struct Fixture {
  std::vector<uint8_t> tag;
  vellumar::LoadedBsp bsp;
  vellumar::ObjText text;     // built once, for the write benchmark
  std::string reference;      // the snprintf writer's text, for the copy
  std::vector<float> floats;  // every number of the text, in text order
  std::filesystem::path dir;  // temporary, removed at the end
  std::string tag_path, obj_path;
};

float FloatAt(const uint8_t* p) {
  return std::bit_cast<float>(vellumar::LoadU32LE(p));
}

// snprintf writes "-0" for a negative zero, where the OBJ text has "0"; adding +0.0 turns -0.0
// into +0.0 and leaves every other value as it is.
double Printed(float v) {
  return double(v) + 0.0;
}

// The OBJ text as a plain writer would make it: one snprintf a line.
std::string SnprintfObjText(const vellumar::LoadedBsp& bsp, size_t expected_size) {
  std::string out;
  out.reserve(expected_size);
  char line[200];
  const uint8_t* const data = bsp.Bytes.data();
  uint32_t base = 0;
  size_t running = 0;
  for (size_t s = 0; s < size_t(bsp.SectionCount); ++s) {
    for (size_t k = 0; k < size_t(bsp.SectionMaterialCount[s]); ++k, ++running) {
      out += "g ";
      out += bsp.MaterialName[running];
      out += "\r\n";
      const uint8_t* r = data + bsp.VertexDataOffset[s][k];
      const int32_t vertices = bsp.VertexCount[s][k];
      for (int32_t i = 0; i < vertices; ++i, r += kVertexRecordSize) {
        int n = std::snprintf(line, sizeof line, "v %.7G %.7G %.7G\r\n",
                              Printed(FloatAt(r + kPositionXAt) * 100.0f),
                              Printed(FloatAt(r + kPositionYAt) * 100.0f),
                              Printed(FloatAt(r + kPositionZAt) * 100.0f));
        out.append(line, size_t(n));
        n = std::snprintf(line, sizeof line, "vn %.7G %.7G %.7G\r\n",
                          Printed(FloatAt(r + kNormalXAt)), Printed(FloatAt(r + kNormalYAt)),
                          Printed(FloatAt(r + kNormalZAt)));
        out.append(line, size_t(n));
        n = std::snprintf(line, sizeof line, "vt %.7G %.7G\r\n", Printed(FloatAt(r + kTexCoordUAt)),
                          Printed(FloatAt(r + kTexCoordVAt)));
        out.append(line, size_t(n));
      }
      const uint8_t* f = data + bsp.FaceDataOffset[s][k];
      for (int32_t i = 0; i < bsp.FaceDataBytes[s][k] / kFaceRecordSize;
           ++i, f += kFaceRecordSize) {
        const auto index = [&](int corner) {
          return unsigned(vellumar::DecodeU16BE(f + kFaceIndexAt[corner])) + 1 + base;
        };
        const unsigned a = index(2), b = index(1), c = index(0);
        const int n = std::snprintf(line, sizeof line, "f %u/%u/%u %u/%u/%u %u/%u/%u\r\n", a, a, a,
                                    b, b, b, c, c, c);
        out.append(line, size_t(n));
      }
      base += uint32_t(vertices);
    }
  }
  return out;
}

std::vector<float> TextFloats(const vellumar::LoadedBsp& bsp) {
  std::vector<float> out;
  for (size_t s = 0; s < size_t(bsp.SectionCount); ++s) {
    for (size_t k = 0; k < size_t(bsp.SectionMaterialCount[s]); ++k) {
      const uint8_t* r = bsp.Bytes.data() + bsp.VertexDataOffset[s][k];
      for (int32_t i = 0; i < bsp.VertexCount[s][k]; ++i, r += kVertexRecordSize) {
        for (int64_t f : {kPositionXAt, kPositionYAt, kPositionZAt})
          out.push_back(FloatAt(r + f) * 100.0f);
        for (int64_t f : {kNormalXAt, kNormalYAt, kNormalZAt, kTexCoordUAt, kTexCoordVAt})
          out.push_back(FloatAt(r + f));
      }
    }
  }
  return out;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "export_bench: %s\n", why.c_str());
  std::exit(1);
}

// The line around byte `at`, for showing where two texts part.
std::string LineAround(std::string_view text, size_t at) {
  const size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t start = begin == std::string_view::npos ? 0 : begin + 1;
  const size_t end = text.find('\r', at);
  return std::string(
      text.substr(start, (end == std::string_view::npos ? text.size() : end) - start));
}

void CheckSameText(const std::string& built, const std::string& reference) {
  if (built == reference) return;
  const size_t at =
      size_t(std::mismatch(built.begin(), built.end(), reference.begin(), reference.end()).first -
             built.begin());
  Fail("BuildObjText and the snprintf writer part at byte " + std::to_string(at) + ": \"" +
       LineAround(built, at) + "\" against \"" + LineAround(reference, at) + "\"");
}

bigtag::Shape ShapeFromEnvironment() {
  bigtag::Shape shape;
  if (const char* v = std::getenv("VELLUMAR_BENCH_VERTICES")) {
    const std::string_view text = v;
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < shape.materials)
      Fail("VELLUMAR_BENCH_VERTICES must be a whole number of at least " +
           std::to_string(shape.materials));
    shape.vertices = n;
    shape.faces = 2 * n;
  }
  return shape;
}

void MakeFixture(Fixture& fx) {
  const bigtag::Shape shape = ShapeFromEnvironment();
  try {
    fx.tag = bigtag::Write(shape);
  } catch (const std::invalid_argument& e) {
    Fail(std::string("VELLUMAR_BENCH_VERTICES gives no tag: ") + e.what());
  }
  fx.bsp = vellumar::LoadBsp(vellumar::TagBytes(fx.tag));
  fx.text = vellumar::BuildObjText(fx.bsp, kBothOn);
  fx.reference = SnprintfObjText(fx.bsp, fx.text.Size());
  CheckSameText(fx.text.ToString(), fx.reference);
  fx.floats = TextFloats(fx.bsp);

  std::string dir = (std::filesystem::temp_directory_path() / "export_bench.XXXXXX").string();
  if (!::mkdtemp(dir.data()))
    Fail("cannot make a temporary folder: " + std::string(strerror(errno)));
  fx.dir = dir;
  fx.tag_path = (fx.dir / "bigtag.scenario_structure_bsp").string();
  fx.obj_path = (fx.dir / "bigtag.obj").string();
  std::ofstream(fx.tag_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(fx.tag.data()), std::streamsize(fx.tag.size()));
  if (std::filesystem::file_size(fx.tag_path) != fx.tag.size()) Fail("cannot write the tag file");

  std::printf("tag: %u vertices, %u faces, %u sections, %u materials, seed %llu: %.1f MB\n",
              shape.vertices, shape.faces, shape.sections, shape.materials,
              static_cast<unsigned long long>(shape.seed), double(fx.tag.size()) / 1e6);
  std::printf("OBJ text (normals and texture coordinates on): %.1f MB, %zu numbers\n",
              double(fx.text.Size()) / 1e6, fx.floats.size());
  std::printf("hardware threads: %u\n\n", std::thread::hardware_concurrency());
}

// Every point reports throughput in bytes of OBJ text, whatever it does, so that the MB/s
// columns compare directly. Freeing what an iteration made is left out of its time: the
// converter leaves that to the end of the process.
void Throughput(benchmark::State& state, const Fixture& fx) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.text.Size()));
}

// The bytes go into each load and are taken back out of its result, so no copy of the file
// stands between two loads.
void LoadFromBytes(benchmark::State& state, const Fixture& fx) {
  vellumar::TagBytes bytes(fx.tag);
  for (auto _ : state) {
    vellumar::LoadedBsp loaded = vellumar::LoadBsp(std::move(bytes));
    benchmark::DoNotOptimize(loaded.MaterialName.data());
    bytes = std::move(loaded.Bytes);
  }
  Throughput(state, fx);
}

void LoadFromFile(benchmark::State& state, const Fixture& fx) {
  for (auto _ : state) {
    vellumar::LoadedBsp loaded = vellumar::LoadBspFile(fx.tag_path);
    benchmark::DoNotOptimize(loaded.MaterialName.data());
    state.PauseTiming();
    loaded = {};
    state.ResumeTiming();
  }
  Throughput(state, fx);
}

void BuildText(benchmark::State& state, const Fixture& fx, unsigned threads) {
  for (auto _ : state) {
    vellumar::ObjText text = vellumar::BuildObjText(fx.bsp, kBothOn, {}, threads);
    benchmark::DoNotOptimize(text.Pieces.data());
    state.PauseTiming();
    text = {};
    state.ResumeTiming();
  }
  Throughput(state, fx);
}

void WriteFile(benchmark::State& state, const Fixture& fx) {
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(fx.obj_path);  // each write makes a new file, as the converter's does
    state.ResumeTiming();
    vellumar::WriteObjFile(fx.obj_path, fx.text);
  }
  Throughput(state, fx);
}

void SnprintfReference(benchmark::State& state, const Fixture& fx) {
  for (auto _ : state) {
    std::string text = SnprintfObjText(fx.bsp, fx.text.Size());
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    text = {};
    state.ResumeTiming();
  }
  Throughput(state, fx);
}

// Formats each float into a small buffer that stays in cache: the number text alone.
template <typename Format>
void FormatAll(std::span<const float> floats, Format format) {
  char buf[32];
  size_t total = 0;
  for (float f : floats) {
    total += size_t(format(buf, f) - buf);
    benchmark::DoNotOptimize(buf);
  }
  benchmark::DoNotOptimize(total);
}

template <typename Format>
void FloatLoop(benchmark::State& state, const Fixture& fx, Format format) {
  for (auto _ : state) FormatAll(fx.floats, format);
  Throughput(state, fx);
}

// WriteFloatText over the same floats split among range(0) threads: how far work that shares
// nothing scales on this machine, the ceiling for the exporter's own scaling.
void ParallelFloats(benchmark::State& state, const Fixture& fx) {
  const size_t threads = size_t(state.range(0));
  const std::span<const float> all = fx.floats;
  const size_t slice = (all.size() + threads - 1) / threads;
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      const size_t from = std::min(all.size(), t * slice);
      const std::span<const float> part = all.subspan(from, std::min(slice, all.size() - from));
      pool.emplace_back([part] {
        FormatAll(part, [](char* out, float f) { return vellumar::WriteFloatText(out, f); });
      });
    }
    for (std::thread& t : pool) t.join();
  }
  Throughput(state, fx);
}

// The fastest any text of this size can come about: copied from memory already touched into
// memory taken fresh from `allocate`, so that every page is touched for the first time.
template <typename Allocate>
void FreshCopy(benchmark::State& state, const Fixture& fx, Allocate allocate) {
  const size_t n = fx.reference.size();
  for (auto _ : state) {
    auto copy = allocate(n);
    std::memcpy(copy.get(), fx.reference.data(), n);
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  Throughput(state, fx);
}

// Prints as the console reporter does and keeps each point's real time per iteration (the
// median over repetitions when there are several) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string key =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      const double seconds =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (r.run_type == Run::RT_Iteration)
        samples_[key].push_back(seconds);
      else if (r.aggregate_name == "median")
        medians_[key] = seconds;
    }
  }

  // Seconds per iteration, or 0 when the point did not run.
  double Seconds(const std::string& key) const {
    if (auto m = medians_.find(key); m != medians_.end()) return m->second;
    auto s = samples_.find(key);
    if (s == samples_.end()) return 0;
    std::vector<double> v = s->second;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> medians_;
};

void PrintRatio(const char* what, double ratio, const char* unit, const char* target) {
  std::printf("  %-58s %8.2f%s   %s\n", what, ratio, unit, target);
}

void PrintRatios(const RatioReporter& r) {
  const unsigned cores = std::thread::hardware_concurrency();
  const std::string all = "BuildObjText/" + std::to_string(cores);
  const double one = r.Seconds("BuildObjText/1"), two = r.Seconds("BuildObjText/2"),
               four = r.Seconds("BuildObjText/4"), every = r.Seconds(all),
               snprintf_text = r.Seconds("Reference/snprintf"),
               to_chars = r.Seconds("Reference/to_chars"), ours = r.Seconds("WriteFloatText"),
               copy = r.Seconds("Reference/fresh_copy"),
               copy_pages = r.Seconds("Reference/fresh_copy_pages"),
               load = r.Seconds("LoadBspFile"), write = r.Seconds("WriteObjFile");
  std::printf("\nRatios of this run (real time per iteration; BuildObjText/N runs N threads):\n");
  if (one > 0 && snprintf_text > 0)
    PrintRatio("snprintf writer / BuildObjText/1", snprintf_text / one, "x", "target >= 6x");
  if (ours > 0 && to_chars > 0)
    PrintRatio("to_chars / WriteFloatText over the same floats", to_chars / ours, "x",
               "target >= 3x");
  if (one > 0 && to_chars > 0)
    PrintRatio("BuildObjText/1 / to_chars over the same floats", one / to_chars, "x", "");
  if (one > 0 && ours > 0)
    PrintRatio("WriteFloatText loop's share of BuildObjText/1", 100 * ours / one, "%", "");
  const double p1 = r.Seconds("Reference/parallel_floats/1"),
               p2 = r.Seconds("Reference/parallel_floats/2"),
               p4 = r.Seconds("Reference/parallel_floats/4");
  if (p1 > 0 && p2 > 0)
    PrintRatio("this machine's ceiling: parallel_floats/1 / parallel_floats/2", p1 / p2, "x", "");
  if (p1 > 0 && p4 > 0)
    PrintRatio("this machine's ceiling: parallel_floats/1 / parallel_floats/4", p1 / p4, "x", "");
  if (one > 0 && two > 0)
    PrintRatio("BuildObjText/1 / BuildObjText/2", one / two, "x", "target >= 1.7x");
  if (one > 0 && four > 0)
    PrintRatio("BuildObjText/1 / BuildObjText/4", one / four, "x", "target >= 3x");
  if (one > 0 && every > 0 && cores > 4)
    PrintRatio(("BuildObjText/1 / " + all).c_str(), one / every, "x", "");
  if (every > 0 && copy > 0)
    PrintRatio((all + " / copy into fresh memory").c_str(), every / copy, "x", "");
  if (every > 0 && copy_pages > 0)
    PrintRatio((all + " / copy into fresh huge pages").c_str(), every / copy_pages, "x", "");
  if (write > 0 && copy > 0)
    PrintRatio("WriteObjFile / copy into fresh memory", write / copy, "x", "");
  if (load > 0 && every > 0 && write > 0)
    PrintRatio(("LoadBspFile's share of load + " + all + " + write").c_str(),
               100 * load / (load + every + write), "%", "target < 5%");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  Fixture fx;
  MakeFixture(fx);

  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("LoadBsp", [&fx](benchmark::State& st) { LoadFromBytes(st, fx); });
  add("LoadBspFile", [&fx](benchmark::State& st) { LoadFromFile(st, fx); });
  // One thread for the comparison with the references, then the scaling up to every core.
  auto* build = benchmark::RegisterBenchmark(
      "BuildObjText", [&fx](benchmark::State& st) { BuildText(st, fx, unsigned(st.range(0))); });
  build->Arg(1)->Arg(2)->Arg(4);
  if (const unsigned cores = std::thread::hardware_concurrency(); cores > 4) build->Arg(cores);
  build->Unit(benchmark::kMillisecond)->UseRealTime();
  add("WriteObjFile", [&fx](benchmark::State& st) { WriteFile(st, fx); });
  add("Reference/snprintf", [&fx](benchmark::State& st) { SnprintfReference(st, fx); });
  add("Reference/to_chars", [&fx](benchmark::State& st) {
    FloatLoop(st, fx, [](char* out, float f) {
      return std::to_chars(out, out + 32, f, std::chars_format::general, 7).ptr;
    });
  });
  add("WriteFloatText", [&fx](benchmark::State& st) {
    FloatLoop(st, fx, [](char* out, float f) { return vellumar::WriteFloatText(out, f); });
  });
  benchmark::RegisterBenchmark("Reference/parallel_floats",
                               [&fx](benchmark::State& st) { ParallelFloats(st, fx); })
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  add("Reference/fresh_copy", [&fx](benchmark::State& st) {
    FreshCopy(st, fx, [](size_t n) { return std::make_unique_for_overwrite<uint8_t[]>(n); });
  });
  add("Reference/fresh_copy_pages", [&fx](benchmark::State& st) {
    FreshCopy(st, fx, [](size_t n) { return vellumar::AllocatePages(n, "the copy"); });
  });

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(fx.dir);
  return 0;
}
