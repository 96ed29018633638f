// glTF 2.0 export: a loaded structure BSP as one binary glTF file (GLB) with one primitive per
// material that has faces, Y up, and its safe write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "exportcore.h"
#include "platform.h"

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
// record and offset.
GlbBytes BuildGlb(const LoadedBsp& bsp, const ExportOptions& options,
                  const SectionProgress& progress = {});

// Whether a name ends in ".glb" in any mix of cases.
bool EndsInDotGlb(const std::filesystem::path& name);

// The output name for a chosen name: ".glb" is appended unless the name already ends in it.
std::filesystem::path GlbFileName(const std::filesystem::path& chosen);

// The same file as BuildGlb written to path through SafeSave, written as it is built: the data
// goes to its place in the temporary file chunk by chunk, so memory holds only what is in flight.
// A file that cannot fit on the disk is refused before anything is written.
void ExportGlbFile(const LoadedBsp& bsp, const ExportOptions& options,
                   const std::filesystem::path& path, const SectionProgress& progress = {});

// The same file written in order to the descriptor fd (standard output, say), named `name` in
// messages, with the memory of ExportGlbFile: every tag error is thrown before the first byte,
// and a failed write is the file error it gives.
void ExportGlbToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd,
                   const std::string& name, const SectionProgress& progress = {});

}  // namespace vellumar
