// Either output format through one call: what the converter and the windows hand the format a
// user chose to, with the rest of the options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "bsp.h"
#include "exportcore.h"

namespace vellumar {

// The format a name's extension picks (".obj", ".glb", ".gltf", in any mix of cases), if any.
std::optional<ExportFormat> FormatOfName(const std::filesystem::path& name);

// The output name for a chosen name: the format's extension appended unless the name already
// ends in it, in any mix of cases.
std::filesystem::path OutputFileName(const std::filesystem::path& chosen, ExportFormat format);

// Writes the file of options.Format to path as it is built, replaced whole or not at all
// (ExportObjFile, ExportGlbFile; a .gltf and its .bin as one, ExportGltfFiles).
void ExportFile(const LoadedBsp& bsp, const ExportOptions& options,
                const std::filesystem::path& path, const SectionProgress& progress = {});

// Writes it in order to the descriptor fd, named `name` in messages (ExportObjToFd,
// ExportGlbToFd): every tag error comes before the first byte. A .gltf's .bin has no place
// beside a descriptor, so that format is refused before anything is read.
void ExportToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd, const std::string& name,
                const SectionProgress& progress = {});

}  // namespace vellumar
