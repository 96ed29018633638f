#include "convert.h"

#include "gltfexport.h"
#include "objexport.h"

namespace vellumar {

std::optional<ExportFormat> FormatOfName(const std::filesystem::path& name) {
  if (EndsInDotGlb(name)) return ExportFormat::kGlb;
  if (EndsInExtension(name.native(), ".obj")) return ExportFormat::kObj;
  return std::nullopt;
}

std::filesystem::path OutputFileName(const std::filesystem::path& chosen, ExportFormat format) {
  return format == ExportFormat::kGlb ? GlbFileName(chosen) : ObjFileName(chosen);
}

void ExportFile(const LoadedBsp& bsp, const ExportOptions& options,
                const std::filesystem::path& path, const SectionProgress& progress) {
  if (options.Format == ExportFormat::kGlb)
    ExportGlbFile(bsp, options, path, progress);
  else
    ExportObjFile(bsp, options, path, progress);
}

void ExportToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd, const std::string& name,
                const SectionProgress& progress) {
  if (options.Format == ExportFormat::kGlb)
    ExportGlbToFd(bsp, options, fd, name, progress);
  else
    ExportObjToFd(bsp, options, fd, name, progress);
}

}  // namespace vellumar
