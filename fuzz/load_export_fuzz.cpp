// Loads any bytes as a tag and exports the result. Every input must either convert or fail with
// an error of a kind the core can raise; sanitizer reports, other exceptions and broken
// invariants of the text end the run with the input kept.
//
// The last byte of an input is no part of the tag: it chooses how the tag is exported, so that
// the fuzzer spends its time on inputs rather than on writing every variant of one text.
//   bits 0-1  the options of the export (1 normals, 2 texture coordinates)
//   bits 2-3  the options a second export, on one thread, leaves out of those
//   bits 4-5  the threads of the first export, less one
// The second text must be the first without the lines of the options it leaves out, so across
// inputs every pair of combinations, and the threaded writer against the single one, is held to
// the same text. The first export is also streamed, which must fail alike before its first byte
// or write the same bytes. The GLB of the first export's options is built too.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bsp.h"
#include "gltfexport.h"
#include "objexport.h"

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "fuzz_load_export: %s\n", why.c_str());
  std::abort();
}

void CheckError(const vellumar::TagError& e) {
  const int n = e.Number();
  if (n != vellumar::kErrOverflow && n != vellumar::kErrOutOfMemory &&
      n != vellumar::kErrOutOfRange)
    Fail("unexpected error " + std::to_string(n) + ": " + e.Description());
  if (e.Description().empty()) Fail("error " + std::to_string(n) + " without a description");
  // An out-of-range error always has a position to name.
  if (n == vellumar::kErrOutOfRange && e.Offset() < 0)
    Fail("out-of-range error without an offset: " + e.Description());
}

// Option bits: 1 normals, 2 texture coordinates, 4 the material library's lines. The library's
// name is long, so that a bound that left out its lines would show as an overrun.
constexpr int kNormals = 1, kTexCoords = 2, kMaterials = 4;
const std::string kLibrary(200, 'm');

// A text the export describes is written for every input up to kAlwaysText, which takes a
// fraction of a millisecond. Larger ones, up to kSampledText, are written for one input in
// kSampleEvery, chosen by a hash of the input so that a finding reproduces on its own: enough for
// the threaded writer, which takes texts from a megabyte on, to be fuzzed without its texts taking
// the fuzzer's time. All other exports stop once their plan is checked.
constexpr uint64_t kAlwaysText = uint64_t(64) << 10;
constexpr uint64_t kSampledText = uint64_t(2) << 20;
constexpr size_t kSampleEvery = 16;

// The most text the export can give, worked out as the export bounds it (line by line, each
// number at its longest), so that the tiers above meet its own threshold for threads. Only the
// cost of an input follows from it: were the export to bound its text otherwise, inputs would
// merely move between tiers.
uint64_t DescribedText(const vellumar::LoadedBsp& bsp, int bits) {
  constexpr uint64_t kMaxFloat = 13;  // "-1.234567E-45"
  const uint64_t vertex_line = (2 + 3 * kMaxFloat + 2 + 2) +
                               ((bits & kNormals) ? 3 + 3 * kMaxFloat + 2 + 2 : 0) +
                               ((bits & kTexCoords) ? 3 + 2 * kMaxFloat + 1 + 2 : 0);
  uint64_t text = 0, vertex_base = 0;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      const auto vertices = uint64_t(bsp.VertexCount[size_t(s)][size_t(k)]);
      const auto faces =
          uint64_t(bsp.FaceDataBytes[size_t(s)][size_t(k)] / vellumar::kFaceRecordSize);
      uint64_t digits = 1;
      for (uint64_t n = vertex_base + 65536; n >= 10; n /= 10) ++digits;
      const uint64_t group = 4 + bsp.MaterialName[running].size();
      text += ((bits & kMaterials) ? 2 * group + 5 : group) + vertices * vertex_line +
              faces * (2 + 3 * (3 * digits + 2) + 2 + 2);
      vertex_base += vertices;
    }
  }
  return text;
}

// The lines of one text, each checked to end in CR LF; kinds counted by their first word.
struct LineCounts {
  uint64_t groups = 0, positions = 0, normals = 0, texcoords = 0, faces = 0, libraries = 0,
           usemtls = 0;
};

LineCounts CountLines(std::string_view text) {
  LineCounts c;
  size_t at = 0;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos || lf == at || text[lf - 1] != '\r')
      Fail("a line that does not end in CR LF at byte " + std::to_string(at));
    const std::string_view line = text.substr(at, lf - 1 - at);
    if (line.find('\r') != std::string_view::npos) Fail("a CR inside a line");
    if (line.starts_with("g ")) {
      ++c.groups;
    } else if (line.starts_with("mtllib ")) {
      if (at != 0 || line.substr(7) != kLibrary) Fail("a library line that is not the first");
      ++c.libraries;
    } else if (line.starts_with("usemtl ")) {
      if (c.usemtls++ != c.groups - 1 || line.size() == 7) Fail("a usemtl line not after a group");
    } else if (line.starts_with("v ")) {
      ++c.positions;
    } else if (line.starts_with("vn ")) {
      ++c.normals;
    } else if (line.starts_with("vt ")) {
      ++c.texcoords;
    } else if (line.starts_with("f ")) {
      ++c.faces;
    } else {
      Fail("a line of no known kind: " + std::string(line.substr(0, 40)));
    }
    at = lf + 1;
  }
  return c;
}

// The text without the lines of the options in `dropped`, of a text CountLines has passed.
std::string Without(std::string_view text, int dropped) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t next = text.find('\n', at) + 1;
    const std::string_view line = text.substr(at, next - at);
    if (!((dropped & kNormals) && line.starts_with("vn ")) &&
        !((dropped & kTexCoords) && line.starts_with("vt ")) &&
        !((dropped & kMaterials) && (line.starts_with("mtllib ") || line.starts_with("usemtl "))))
      out += line;
    at = next;
  }
  return out;
}

struct Export {
  std::optional<std::string> text;
  std::optional<vellumar::TagError> error;
};

// Thrown from the progress callback to end an export after its plan.
struct PlanChecked {};

// Builds the text, or with plan_only stops where the writing would begin: the plan, its reads
// and its memory check are done by then, so that a tag describing any amount of text still has
// them fuzzed, and the export must end cleanly, its threads too, when the callback throws.
Export Run(const vellumar::LoadedBsp& bsp, int bits, unsigned threads, bool plan_only) {
  vellumar::ExportOptions options{(bits & kNormals) != 0, (bits & kTexCoords) != 0};
  if (bits & kMaterials) options.MaterialLibrary = kLibrary;
  const vellumar::SectionProgress stop = [](int32_t) { throw PlanChecked{}; };
  Export e;
  try {
    std::string text =
        vellumar::BuildObjText(bsp, options, plan_only ? stop : nullptr, threads).ToString();
    if (plan_only) Fail("the export did not report its first section");
    e.text = std::move(text);
  } catch (const vellumar::TagError& error) {
    CheckError(error);
    e.error = error;
  } catch (const PlanChecked&) {
  }
  return e;
}

// The same export to a stream, in memory: what it wrote and how it ended. With plan_only it stops
// where its first byte would be written, after its plan and the reading of every value.
Export Stream(const vellumar::LoadedBsp& bsp, int bits, unsigned threads, bool plan_only,
              std::string* written) {
  vellumar::ExportOptions options{(bits & kNormals) != 0, (bits & kTexCoords) != 0};
  if (bits & kMaterials) options.MaterialLibrary = kLibrary;
  const vellumar::SectionProgress stop = [](int32_t) { throw PlanChecked{}; };
  const int fd = ::memfd_create("stream", MFD_CLOEXEC);
  if (fd < 0) Fail("no memfd");
  Export e;
  try {
    vellumar::OutputDescription d =
        vellumar::DescribeObj(bsp, options, vellumar::Destination::kStream, {}, threads);
    vellumar::WriteChunksToStream(d.plan, d.write, plan_only ? stop : nullptr, *d.workers,
                                  [fd](std::string_view bytes) {
                                    vellumar::WritePieces(fd, {&bytes, 1}, "the stream");
                                  });
    if (plan_only) Fail("the stream did not report its first section");
  } catch (const vellumar::TagError& error) {
    CheckError(error);
    e.error = error;
  } catch (const PlanChecked&) {
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  written->resize(size_t(size));
  if (::pread(fd, written->data(), written->size(), 0) != size) Fail("memfd read");
  ::close(fd);
  if (!e.error && !plan_only) e.text = *written;
  return e;
}

void CheckCounts(std::string_view text, int bits, uint64_t materials, uint64_t vertices,
                 uint64_t faces) {
  const LineCounts c = CountLines(text);
  if (c.groups != materials || c.positions != vertices || c.faces != faces ||
      c.normals != ((bits & kNormals) ? vertices : 0) ||
      c.texcoords != ((bits & kTexCoords) ? vertices : 0) ||
      c.libraries != ((bits & kMaterials) ? 1u : 0u) ||
      c.usemtls != ((bits & kMaterials) ? materials : 0))
    Fail("line counts do not match the tables");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t choice = size ? data[size - 1] : 0;
  const std::span<const uint8_t> tag(data, size ? size - 1 : 0);
  vellumar::LoadedBsp bsp;
  try {
    bsp = vellumar::LoadBsp(vellumar::TagBytes(tag));
  } catch (const vellumar::TagError& e) {
    CheckError(e);
    return 0;
  }

  uint64_t materials = 0, vertices = 0, faces = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k) {
      ++materials;
      vertices += uint64_t(bsp.VertexCount[size_t(s)][size_t(k)]);
      faces += uint64_t(bsp.FaceDataBytes[size_t(s)][size_t(k)] / vellumar::kFaceRecordSize);
    }
  }
  if (materials != bsp.MaterialName.size()) Fail("the name table misses materials");

  // The library's lines, which only add text, go to the richer export alone.
  const int bits = (choice & 3) | ((choice >> 6) & 1 ? kMaterials : 0);
  const int dropped = (bits & (choice >> 2) & 3) | (bits & kMaterials);
  const int poorer = bits & ~dropped;
  const uint64_t described = DescribedText(bsp, bits);
  const bool plan_only =
      described > kSampledText ||
      (described > kAlwaysText &&
       std::hash<std::string_view>{}({reinterpret_cast<const char*>(data), size}) % kSampleEvery);

  // Stopped after its plan, an export on more threads than two only starts and ends more of them.
  const unsigned threads = std::min(1 + ((choice >> 4) & 3u), plan_only ? 2u : 4u);
  const Export rich = Run(bsp, bits, threads, plan_only);
  const Export poor = Run(bsp, poorer, 1, plan_only);

  // An option only adds reads and text, so an export that gets past a step implies that the
  // poorer one does too; of the same options, on any threads, both meet the same first error.
  // The memory check alone may tell them apart: what the system has available changes between
  // them, and what an export holds grows with its threads.
  const auto passed = [](const Export& e) {
    return !e.error || e.error->Number() == vellumar::kErrOutOfMemory;
  };
  if (passed(rich) && !passed(poor))
    Fail("options " + std::to_string(bits) + " pass but options " + std::to_string(poorer) +
         " fail: " + poor.error->Description());
  if (bits == poorer && passed(poor) && !passed(rich))
    Fail("options " + std::to_string(bits) + " fail on " + std::to_string(threads) +
         " threads only: " + rich.error->Description());
  if (bits == poorer && !passed(rich) && !passed(poor) &&
      (rich.error->Number() != poor.error->Number() ||
       rich.error->Description() != poor.error->Description() ||
       rich.error->Offset() != poor.error->Offset()))
    Fail("options " + std::to_string(bits) + " fail otherwise on " + std::to_string(threads) +
         " threads: " + rich.error->Description() + " / " + poor.error->Description());

  // A stream fails as the held text does, before its first byte; stopped after its plan it may
  // fail besides on a value, which the held text would meet only while it is written.
  std::string written;
  const Export streamed = Stream(bsp, bits, threads, plan_only, &written);
  const auto same_error = [](const vellumar::TagError& a, const vellumar::TagError& b) {
    return a.Number() == b.Number() && a.Description() == b.Description() &&
           a.Offset() == b.Offset();
  };
  if (streamed.error && !written.empty()) Fail("the stream failed after writing");
  if (plan_only && !written.empty()) Fail("the stream wrote before its first section");
  if (passed(rich) && !passed(streamed) && !plan_only)
    Fail("the stream fails where the text does not: " + streamed.error->Description());
  if (!passed(rich) && passed(streamed))
    Fail("the stream passes where the text fails: " + rich.error->Description());
  if (!passed(rich) && !passed(streamed) && !same_error(*rich.error, *streamed.error))
    Fail("the stream fails otherwise: " + rich.error->Description() + " / " +
         streamed.error->Description());
  if (rich.text && streamed.text && *rich.text != *streamed.text)
    Fail("the stream writes other bytes");
  if (plan_only) return 0;

  if (rich.text) {
    CheckCounts(*rich.text, bits, materials, vertices, faces);
    if (poor.text && Without(*rich.text, dropped) != *poor.text)
      Fail("options " + std::to_string(bits) + " on " + std::to_string(threads) +
           " threads and options " + std::to_string(poorer) + " give other lines");
  } else if (poor.text) {
    CheckCounts(*poor.text, poorer, materials, vertices, faces);
  }

  // The GLB of the same options reads the same records: it builds, with a header that gives its
  // own length, or fails with an error of the core's kinds.
  try {
    const std::string glb =
        vellumar::BuildGlb(bsp, {bool(bits & kNormals), bool(bits & kTexCoords)}, {}, threads)
            .ToString();
    const auto length = uint32_t(uint8_t(glb[8])) | uint32_t(uint8_t(glb[9])) << 8 |
                        uint32_t(uint8_t(glb[10])) << 16 | uint32_t(uint8_t(glb[11])) << 24;
    if (glb.compare(0, 4, "glTF") != 0 || length != glb.size() || glb.size() % 4)
      Fail("a GLB whose header does not describe it");
  } catch (const vellumar::TagError& e) {
    CheckError(e);
  }
  return 0;
}
