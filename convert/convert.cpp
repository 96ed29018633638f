#include "convert.h"

#include "gltfexport.h"
#include "objexport.h"

namespace vellumar {

std::optional<ExportFormat> FormatOfName(const std::filesystem::path& name) {
  if (EndsInDotGlb(name)) return ExportFormat::kGlb;
  if (EndsInDotGltf(name)) return ExportFormat::kGltf;
  if (EndsInExtension(name.native(), ".obj")) return ExportFormat::kObj;
  return std::nullopt;
}

std::filesystem::path OutputFileName(const std::filesystem::path& chosen, ExportFormat format) {
  switch (format) {
    case ExportFormat::kGlb:
      return GlbFileName(chosen);
    case ExportFormat::kGltf:
      return GltfFileName(chosen);
    case ExportFormat::kObj:
      break;
  }
  return ObjFileName(chosen);
}

void ExportFile(const LoadedBsp& bsp, const ExportOptions& options,
                const std::filesystem::path& path, const SectionProgress& progress) {
  switch (options.Format) {
    case ExportFormat::kGlb:
      return ExportGlbFile(bsp, options, path, progress);
    case ExportFormat::kGltf:
      return ExportGltfFiles(bsp, options, path, progress);
    case ExportFormat::kObj:
      break;
  }
  ExportObjFile(bsp, options, path, progress);
}

void ExportToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd, const std::string& name,
                const SectionProgress& progress) {
  switch (options.Format) {
    case ExportFormat::kGlb:
      return ExportGlbToFd(bsp, options, fd, name, progress);
    case ExportFormat::kGltf:
      throw TagError(kErrFileAccess, "Cannot write " + name +
                                         ": a glTF's buffer file goes beside it, which " + name +
                                         " has not");
    case ExportFormat::kObj:
      break;
  }
  ExportObjToFd(bsp, options, fd, name, progress);
}

}  // namespace vellumar
