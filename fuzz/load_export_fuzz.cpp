// Loads any bytes as a tag and exports the result with each combination of options. Every input
// must either convert or fail with an error of a kind the core can raise; sanitizer reports,
// other exceptions and broken invariants of the text end the run with the input kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bsp.h"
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

// The lines of one text, each checked to end in CR LF; kinds counted by their first word.
struct LineCounts {
  uint64_t groups = 0, positions = 0, normals = 0, texcoords = 0, faces = 0;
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

// The text with its normal and texture lines left out: what the export gives without options.
std::string PositionsOnly(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t next = text.find('\n', at) + 1;
    const std::string_view line = text.substr(at, next - at);
    if (!line.starts_with("vn ") && !line.starts_with("vt ")) out += line;
    at = next;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vellumar::LoadedBsp bsp;
  try {
    bsp = vellumar::LoadBsp(vellumar::TagBytes(std::span<const uint8_t>(data, size)));
  } catch (const vellumar::TagError& e) {
    CheckError(e);
    return 0;
  }

  uint64_t materials = 0, vertices = 0, faces = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k) {
      ++materials;
      vertices += uint64_t(bsp.VertexCount[size_t(s)][size_t(k)]);
      faces += uint64_t(bsp.FaceDataBytes[size_t(s)][size_t(k)] / 6);
    }
  }
  if (materials != bsp.MaterialName.size()) Fail("the name table misses materials");

  // Index = option bits: 1 normals, 2 texture coordinates. Two threads take the parallel path of
  // large texts without the coverage counters that every thread bumps costing more than the work.
  std::optional<std::string> texts[4];
  for (int bits = 0; bits < 4; ++bits) {
    const vellumar::ObjOptions options{(bits & 1) != 0, (bits & 2) != 0, 2};
    try {
      texts[bits] = vellumar::BuildObjText(bsp, options).ToString();
    } catch (const vellumar::TagError& e) {
      CheckError(e);
      continue;
    }
    const LineCounts c = CountLines(*texts[bits]);
    if (c.groups != materials || c.positions != vertices || c.faces != faces ||
        c.normals != (options.Normals ? vertices : 0) ||
        c.texcoords != (options.TexCoords ? vertices : 0))
      Fail("line counts do not match the tables");
  }

  // An option only adds reads and text, so a richer export that succeeds implies that every
  // poorer one succeeds with the same position, group and face lines.
  for (int bits = 1; bits < 4; ++bits) {
    if (!texts[bits]) continue;
    for (int sub = 0; sub < bits; ++sub)
      if ((sub & bits) == sub && !texts[sub])
        Fail("options " + std::to_string(bits) + " convert but options " + std::to_string(sub) +
             " fail");
    if (texts[0] && PositionsOnly(*texts[bits]) != *texts[0])
      Fail("options " + std::to_string(bits) + " change the position, group or face lines");
  }
  return 0;
}
