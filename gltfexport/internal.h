// What the stages of the glTF export share and nothing outside it uses: the layout that the pass
// over the records fixes, the JSON that describes it, and the data of one chunk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gltfexport.h"
#include "records.h"
#include "writer.h"

namespace vellumar::gltf {

// Records per chunk: each chunk is placed in the file by one write, and writes much smaller than
// its 192 KB cost the kernel more per byte (48 KB ones took half as long again on the benchmark
// tag); much larger ones leave a section too few chunks to share among the threads.
constexpr int64_t kVerticesPerChunk = 16384;
constexpr int64_t kFacesPerChunk = 32768;

// The data of one primitive in the BIN chunk, each part at an offset that is a multiple of 4.
struct Primitive {
  Material mat;
  bool normals;                   // asked for, and every normal has a length
  bool texcoords;                 // asked for
  bool wide;                      // indices as UNSIGNED_INT: the largest is the restart value 65535
  size_t material;                // the glTF material
  std::array<float, 3> min, max;  // of the positions as written
  uint64_t positions_at, normals_at, texcoords_at, indices_at, end;  // in the BIN data
};

// Everything about the file that is known before a byte of its data is written.
struct Layout {
  std::vector<Primitive> primitives;
  std::vector<std::string> materials;  // names as "newmtl" gives them (MtlName), first seen first
  uint64_t bin_size = 0;               // the BIN chunk's data, padded
};

// The pass over the records of a tag that passed CheckCounts (plan.cpp), on the export's
// threads: reads every value the file will hold and throws the error of the first that cannot
// be written, and fixes every offset, bound and index width.
Layout MakeLayout(const LoadedBsp& bsp, const ExportOptions& options, Workers& workers);

// From the counts alone, before any record is read (plan.cpp): every record lies in the file, and
// even the smallest file the counts allow stays below 4 GiB. Returns the bytes the pass reads.
uint64_t CheckCounts(const LoadedBsp& bsp, const ExportOptions& options);

// The chunks of a layout, section by section, in file order, each chunk's bound and offset its
// exact size and place in the BIN data; Chunk::item is the primitive.
Plan MakePlan(const LoadedBsp& bsp, const Layout& layout);

// What the plan of a layout will hold, worked out without building it, for the memory check.
struct PlanSize {
  uint64_t chunks = 0;
  uint64_t max_chunk = 0;
};
PlanSize SizePlan(const Layout& layout);

// The file's header, its JSON chunk and the BIN chunk's header (json.cpp).
std::string MakeHead(const LoadedBsp& bsp, const Layout& layout);

// The JSON alone, for a glTF whose buffer is the file bin_name beside it (json.cpp).
std::string MakeJson(const LoadedBsp& bsp, const Layout& layout,
                     const std::filesystem::path& bin_name);

// Writes chunk c's data to out and returns its end (data.cpp).
char* WriteChunk(const LoadedBsp& bsp, const Layout& layout, const Chunk& c, char* out);

// Throws the overflow error of a file that would reach 4 GiB, the limit of its length field; size
// is exact, or the least the file can take.
void CheckGlbSize(uint64_t size, bool exact);

}  // namespace vellumar::gltf
