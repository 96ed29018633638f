// glTF 2.0 export: a loaded structure BSP as one binary glTF file (GLB), or as glTF text with its
// buffer in a file beside it, with one primitive per material that has faces, Y up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "options.h"
#include "writer.h"

namespace vellumar {

// The whole GLB, held as pieces in file order.
struct GlbBytes {
  std::string Head;  // the file's header, the JSON chunk and the BIN chunk's header
  HeldOutput Bin;    // the BIN chunk's data

  std::vector<std::string_view> Pieces() const;
  std::string ToString() const;
};

// Builds the file in memory (options.Format and MaterialLibrary aside). Every offset, bound and
// index width is fixed by a pass over the records before a byte is written; any value that cannot
// be read or written in glTF fails the whole export with a TagError naming the section, material,
// record and offset. On `threads` threads, 0 for one per core, with the same bytes on any number.
GlbBytes BuildGlb(const LoadedBsp& bsp, const ExportOptions& options,
                  const SectionProgress& progress = {}, unsigned threads = 0);

// The GLB as a destination takes it (OutputDescription): its head, the BIN chunk's data as
// chunks, and its size to the byte, every value read and every offset fixed first. With a
// bin_name, the .gltf instead: the JSON alone is the head, whose buffer is the file bin_name,
// and the chunks are that companion's.
OutputDescription DescribeGlb(const LoadedBsp& bsp, const ExportOptions& options,
                              Destination destination, const std::filesystem::path& bin_name = {},
                              unsigned threads = 0);

}  // namespace vellumar
