// OBJ export: the text of a loaded structure BSP, one group per material.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "options.h"
#include "writer.h"

namespace vellumar {

// The whole OBJ text, held as pieces in file order.
struct ObjText {
  std::vector<std::string_view> Pieces;
  std::vector<PageBuffer> Storage;  // what Pieces point into

  size_t Size() const;
  std::string ToString() const;
};

// Builds the text (options.Format aside) on `threads` threads, 0 for one per core: never the
// user's choice, since the bytes are the same on any number. Nothing is partial: any value that
// cannot be read or written fails the whole export with a TagError naming the section, material,
// record and offset.
ObjText BuildObjText(const LoadedBsp& bsp, const ExportOptions& options,
                     const SectionProgress& progress = {}, unsigned threads = 0);

// The material library: a "newmtl" for each distinct material name in the order first seen, each
// with a diffuse colour that follows from the name alone, and plain statements every reader knows.
std::string BuildMtlText(const LoadedBsp& bsp);

// The text as a destination takes it (OutputDescription): every record checked against the file
// and what the destination holds checked against memory, and for a stream every value read as
// well, with progress called as each section's values are read, so that a tag that fails writes
// nothing. With options.MaterialLibrary, the library's text is the companion.
OutputDescription DescribeObj(const LoadedBsp& bsp, const ExportOptions& options,
                              Destination destination, const SectionProgress& progress = {},
                              unsigned threads = 0);

}  // namespace vellumar
