// What the export call (convert.cpp) and its file and descriptor targets (files.cpp) share.
#pragma once

#include <filesystem>

#include "convert.h"
#include "writer.h"

namespace vellumar {

// The format's description of its output for the destination; a .gltf's names its buffer file
// by the companion's file name.
OutputDescription Describe(const LoadedBsp& bsp, const ExportOptions& options,
                           Destination destination, const std::filesystem::path& companion,
                           unsigned threads);

}  // namespace vellumar
