// glTF 2.0 export: a loaded structure BSP as one binary glTF file (GLB), or as glTF text with its
// buffer in a file beside it, with one primitive per material that has faces, Y up, and the safe
// write of either.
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

// The .gltf's pair built in memory: Head is the JSON, whose buffer is the file bin_name, and Bin
// that buffer's data.
GlbBytes BuildGltf(const LoadedBsp& bsp, const ExportOptions& options,
                   const std::filesystem::path& bin_name, const SectionProgress& progress = {});

// Whether a name ends in ".glb" in any mix of cases.
bool EndsInDotGlb(const std::filesystem::path& name);

// The output name for a chosen name: ".glb" is appended unless the name already ends in it.
std::filesystem::path GlbFileName(const std::filesystem::path& chosen);

// The same file as BuildGlb written to path through SafeSave, written as it is built: the data
// goes to its place in the temporary file chunk by chunk, so memory holds only what is in flight.
// A file that cannot fit on the disk is refused before anything is written.
void ExportGlbFile(const LoadedBsp& bsp, const ExportOptions& options,
                   const std::filesystem::path& path, const SectionProgress& progress = {});

// Whether a name ends in ".gltf" in any mix of cases.
bool EndsInDotGltf(const std::filesystem::path& name);

// The output name for a chosen name: ".gltf" is appended unless the name already ends in it.
std::filesystem::path GltfFileName(const std::filesystem::path& chosen);

// The buffer file beside a glTF: its name with ".gltf" (in any mix of cases) replaced by ".bin".
std::filesystem::path GltfBinFileName(const std::filesystem::path& gltf);

// The same data as the GLB as a pair: the JSON in path (UTF-8) and the BIN chunk's data in
// GltfBinFileName(path), which the buffer's "uri" names, percent-encoded. The two are replaced
// as one, as the OBJ and its library are: afterwards both are new or, after any failure, both
// are as they were. A device or FIFO can take neither, since the other file would have no place;
// a level without faces gets an empty buffer file, so that no old one stays beside the new JSON.
void ExportGltfFiles(const LoadedBsp& bsp, const ExportOptions& options,
                     const std::filesystem::path& path, const SectionProgress& progress = {});

// The same file written in order to the descriptor fd (standard output, say), named `name` in
// messages, with the memory of ExportGlbFile: every tag error is thrown before the first byte,
// and a failed write is the file error it gives.
void ExportGlbToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd,
                   const std::string& name, const SectionProgress& progress = {});

}  // namespace vellumar
