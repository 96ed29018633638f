// vellumar-convert: converts structure BSP tags to OBJ or GLB files from the command line, with
// the same core, and so the same bytes, as the window.
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "convert.h"
#include "platform.h"

#ifndef VELLUMAR_VERSION
#define VELLUMAR_VERSION "unknown"
#endif

namespace {

struct ConvertOptions {
  vellumar::ExportOptions format;  // the parts, and the format: --glb or the output's name
  std::filesystem::path output;    // empty: beside each tag; "-": standard output
  bool output_set = false;         // -o given
  // The descriptor -o names (standard output for "-", /dev/stdout, /dev/fd/N, ...), or -1, and
  // its name in messages.
  int output_fd = -1;
  std::string output_fd_name;
  bool into_folder = false;  // output names a folder for every tag's file
  bool list = false;
  bool mtl = false;
  std::vector<std::filesystem::path> tags;
};

constexpr const char* kUsage =
    "Usage: vellumar-convert [options] TAG...\n"
    "Converts each scenario_structure_bsp tag to a Wavefront OBJ file, by default beside the tag\n"
    "with its extension replaced by \".obj\", or to glTF 2.0: binary (GLB), or as text (.gltf and\n"
    "its .bin).\n"
    "\n"
    "Options:\n"
    "  -o PATH, --output PATH\n"
    "                   write the OBJ to PATH (one tag only; \".obj\" is appended unless PATH\n"
    "                   ends in it or is a device or FIFO); a PATH ending in \".glb\" writes a\n"
    "                   GLB there, and NAME.gltf the same glTF as text: its JSON there and its\n"
    "                   data in NAME.bin beside it; -o - or /dev/stdout writes to standard\n"
    "                   output, and /dev/fd/N to that descriptor, as it is built; a PATH that\n"
    "                   ends in \"/\" or is a folder takes each tag's file under the tag's own\n"
    "                   name, so it may be given several tags\n"
    "  --glb            write a GLB instead (TAG.glb beside each tag, or to -o PATH)\n"
    "  --no-normals     leave out the vertex normals (vn lines, NORMAL)\n"
    "  --no-texcoords   leave out the texture coordinates (vt lines, TEXCOORD_0)\n"
    "  --mtl            also write the materials: a .mtl file beside the OBJ with its base name\n"
    "                   (spaces and backslashes as \"_\"), named by a mtllib line, and a usemtl\n"
    "                   line after each group line; not with a stream, a device, a FIFO, a\n"
    "                   GLB or a .gltf\n"
    "  --list           print each tag's material names, one a line, and convert nothing\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "  --               take every later argument as a tag, also one beginning with -\n"
    "\n"
    "Into Blender (File > Import > Wavefront (.obj)): set Forward Axis Y and Up Axis Z. With\n"
    "--mtl the level comes in as one object with a material slot per material; without it,\n"
    "tick Vertex Groups to keep each material's faces as a vertex group.\n"
    "A GLB or .gltf needs no settings: it is Y up with its materials, for Blender (File > Import "
    ">\n"
    "glTF 2.0), Godot and Unity (with a glTF importer) alike.\n"
    "\n"
    "Exit status: 0 when every tag converted, 1 when any failed, 2 for bad usage.\n";

int Usage(const std::string& problem) {
  vellumar::WriteStandardError("vellumar-convert: " + problem +
                               "\nTry 'vellumar-convert --help'.\n");
  return 2;
}

void ReportError(const std::string& what, const vellumar::TagError& e) {
  vellumar::WriteStandardError("vellumar-convert: " + what + "error " + std::to_string(e.Number()) +
                               ": " + e.what() + "\n");
}

// Text for standard output, whose failure (a full disk, a closed descriptor) is an error too.
int Print(const std::string& text) {
  const std::string_view piece = text;
  try {
    vellumar::WritePieces(vellumar::kStandardOutput, {&piece, 1}, "standard output");
  } catch (const vellumar::TagError& e) {
    ReportError("", e);
    return 1;
  }
  return 0;
}

// Where the tag's OBJ or GLB goes. A name given to -o that is a device or FIFO is written as
// named; an extension appended to it would make a plain file beside it instead.
std::filesystem::path OutputFor(const std::filesystem::path& tag, const ConvertOptions& options) {
  const vellumar::ExportFormat format = options.format.Format;
  if (options.output.empty()) return vellumar::OutputBesideTag(tag, format);
  if (options.into_folder)
    return options.output / vellumar::OutputBesideTag(tag.filename(), format);
  if (vellumar::IsDeviceOrFifo(options.output)) return options.output;
  return vellumar::OutputFileName(options.output, format);
}

// One tag and the files it is to write, worked out for every tag before anything is written.
struct Job {
  std::filesystem::path tag;
  // The output and, with --mtl, its library; or a .gltf and its .bin. None for a descriptor.
  std::vector<std::filesystem::path> files;
  std::optional<vellumar::TagError> refused;
};

// Where a job's output goes.
vellumar::ExportTarget TargetOf(const Job& job, const ConvertOptions& options) {
  if (options.output_fd >= 0)
    return vellumar::ExportTarget::Descriptor(options.output_fd, options.output_fd_name);
  return vellumar::ExportTarget::File(job.files.front());
}

// Each tag's files, and the refusal of every one that would write over a tag of this run, by
// name or through a descriptor: the run would otherwise replace or extend a tag before it is
// read, or read what it wrote as a tag.
std::vector<Job> PlanJobs(const ConvertOptions& options) {
  std::vector<vellumar::FileIdentity> inputs;
  for (const std::filesystem::path& tag : options.tags) {
    vellumar::FileIdentity id;
    if (vellumar::IdentityOf(tag, id)) inputs.push_back(id);
  }
  std::vector<Job> jobs;
  for (const std::filesystem::path& tag : options.tags) {
    Job& job = jobs.emplace_back(Job{tag, {}, {}});
    if (options.list) continue;
    if (options.output_fd < 0) {
      const std::filesystem::path out = OutputFor(tag, options);
      job.files.push_back(out);
      const std::filesystem::path companion =
          vellumar::CompanionFileName(out, options.format.Format, options.mtl);
      if (!companion.empty()) job.files.push_back(companion);
    }
    vellumar::FileIdentity own;
    const bool known = vellumar::IdentityOf(tag, own);
    job.refused =
        vellumar::RefuseRunsTags(TargetOf(job, options), options.format.Format, options.mtl, inputs,
                                 known ? std::optional(own) : std::nullopt);
  }
  return jobs;
}

// What the run asks of one loaded tag: its names, or its output.
void Export(const vellumar::LoadedBsp& bsp, const Job& job, const ConvertOptions& options,
            std::set<std::filesystem::path>& written_so_far) {
  if (options.list) {
    std::string names;
    for (const std::string& name : bsp.MaterialName) names += name + "\n";
    const std::string_view piece = names;
    vellumar::WritePieces(vellumar::kStandardOutput, {&piece, 1}, "standard output");
    return;
  }
  if (options.output_fd >= 0) {
    // Written as it is built, in order: every tag error is found before the first byte.
    vellumar::Export(bsp, options.format, false, TargetOf(job, options));
    return;
  }
  // Two tags of one name from different folders meet in one output folder; the second would
  // silently replace the first.
  for (const std::filesystem::path& file : job.files)
    if (written_so_far.contains(file.lexically_normal()))
      throw vellumar::TagError(vellumar::kErrFileAccess,
                               "Cannot write " + vellumar::PathText(file) +
                                   ": another tag's output was written there in this run");
  // Written as it is built: nothing waits for the whole output, and it is never all in memory.
  vellumar::Export(bsp, options.format, options.mtl, TargetOf(job, options));
  for (const std::filesystem::path& file : job.files)
    written_so_far.insert(file.lexically_normal());
}

void Convert(const Job& job, const ConvertOptions& options,
             std::set<std::filesystem::path>& written_so_far) {
  if (job.refused) throw *job.refused;
  // The run is done with the tag soon: mapped, it is not copied, and a change made to it while it
  // converts is found before anything made of it is put in place.
  vellumar::LoadedBsp bsp = vellumar::LoadBspFile(job.tag, vellumar::TagAccess::kMap);
  vellumar::WithUnchangedFile(bsp.Bytes.Watch(),
                              [&] { Export(bsp, job, options, written_so_far); });
}

// Reads the arguments into options. Returns the exit status when they end the run there: a
// usage error, --help or --version.
std::optional<int> ReadArguments(const std::vector<std::filesystem::path>& args,
                                 ConvertOptions& options) {
  bool only_tags = false;
  const size_t argc = args.size();
  for (size_t i = 1; i < argc; ++i) {
    const std::string arg = vellumar::PathText(args[i]);
    if (only_tags || arg == "-" || arg.empty() || arg[0] != '-') {
      options.tags.push_back(args[i]);
    } else if (arg == "--") {
      only_tags = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc) return Usage("option -o needs a path");
      if (options.output_set) return Usage("option -o given twice");
      options.output = args[++i];
      options.output_set = true;
      if (options.output.empty()) return Usage("option -o needs a non-empty path");
    } else if (arg == "--no-normals") {
      options.format.Normals = false;
    } else if (arg == "--no-texcoords") {
      options.format.TexCoords = false;
    } else if (arg == "--glb") {
      options.format.Format = vellumar::ExportFormat::kGlb;
    } else if (arg == "--mtl") {
      options.mtl = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--help" || arg == "-h") {
      return Print(kUsage);
    } else if (arg == "--version") {
      return Print(std::string("vellumar-convert ") + VELLUMAR_VERSION + "\n");
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }
  return std::nullopt;
}

// Settles what the options leave open (a folder given to -o, the format a name picks) and refuses
// the ones that contradict each other. Returns the exit status of a refusal.
std::optional<int> SettleOptions(ConvertOptions& options) {
  const bool output_set = options.output_set;
  if (options.tags.empty()) return Usage("no tag given");
  // A name of standard output or error, or of another open descriptor, is written as -o - is.
  const int fd = !output_set             ? -1
                 : options.output == "-" ? vellumar::kStandardOutput
                                         : vellumar::DescriptorNamed(options.output);
  if (fd >= 0) {
    options.output_fd = fd;
    options.output_fd_name = fd == 1   ? "standard output"
                             : fd == 2 ? "standard error"
                                       : vellumar::PathText(options.output);
  }
  if (output_set && fd < 0) {
    std::error_code ec;
    options.into_folder =
        !options.output.has_filename() || std::filesystem::is_directory(options.output, ec);
    // Named as a folder ("out/") but not one: nothing could be written into it.
    if (options.into_folder && !std::filesystem::is_directory(options.output, ec)) {
      ReportError("", vellumar::TagError(vellumar::kErrFileAccess,
                                         "Cannot write into " + vellumar::PathText(options.output) +
                                             ": " + (ec ? ec.message() : "not a folder")));
      return 1;
    }
  }
  if (output_set && !options.into_folder && options.tags.size() > 1)
    return Usage("-o takes one tag only, unless it names a folder");
  if (output_set && options.list) return Usage("--list writes no OBJ, so -o has no use");
  const auto glb = [&] { return options.format.Format == vellumar::ExportFormat::kGlb; };
  const auto gltf = [&] { return options.format.Format == vellumar::ExportFormat::kGltf; };
  if (glb() && options.list) return Usage("--list writes no GLB, so --glb has no use");
  if (output_set && fd < 0 && !options.into_folder) {
    // The output's name picks its format; with --glb a name ending in ".obj" or ".gltf"
    // contradicts it. A folder's name picks nothing.
    const std::string name = vellumar::PathText(options.output);
    const std::optional<vellumar::ExportFormat> named = vellumar::FormatOfName(options.output);
    if (glb() && named && named != vellumar::ExportFormat::kGlb)
      return Usage("--glb writes a GLB, but the output '" + name + "' is named " +
                   (named == vellumar::ExportFormat::kObj ? ".obj" : ".gltf"));
    if (named && named != vellumar::ExportFormat::kObj) options.format.Format = *named;
    if (gltf() && vellumar::IsDeviceOrFifo(options.output))
      return Usage("a glTF's buffer file goes beside it, but the output '" + name +
                   "' is a device or FIFO");
  }
  // A standard stream by a name ending in ".gltf" could carry the JSON but not its buffer file.
  if (fd >= 0 && vellumar::FormatOfName(options.output) == vellumar::ExportFormat::kGltf)
    return Usage("a glTF's buffer file goes beside it, which " + options.output_fd_name +
                 " has not");
  if (options.mtl && (glb() || gltf()))
    return Usage(std::string("--mtl writes an OBJ's material library; a ") +
                 (glb() ? "GLB" : "glTF") + " holds its materials itself");
  if (options.mtl && fd >= 0)
    return Usage("--mtl writes a second file, which " + options.output_fd_name + " cannot carry");
  // The library would be made beside a device or FIFO, in /dev say, as a plain file.
  if (options.mtl && output_set && !options.into_folder && vellumar::IsDeviceOrFifo(options.output))
    return Usage("--mtl writes a second file beside the OBJ, which a device or FIFO has not");
  return std::nullopt;
}

int Run(const std::vector<std::filesystem::path>& args) {
  ConvertOptions options;
  if (const std::optional<int> status = ReadArguments(args, options)) return *status;
  if (const std::optional<int> status = SettleOptions(options)) return *status;
  int status = 0;
  std::set<std::filesystem::path> written;
  for (const Job& job : PlanJobs(options)) {
    auto report = [&](const vellumar::TagError& e) {
      ReportError(vellumar::PathText(job.tag) + ": ", e);
      status = 1;
    };
    try {
      Convert(job, options, written);
    } catch (const vellumar::TagError& e) {
      report(e);
    } catch (...) {
      // What the core does not foresee, such as the names of a --list running out of memory, is
      // still this tag's error, and the next tag is still converted.
      std::string description;
      const int number = vellumar::CaughtError(description);
      report(vellumar::TagError(number, description));
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  vellumar::CleanUpOnSignals();
  vellumar::UseBinaryStandardStreams();
  const int status = Run(vellumar::ProgramArguments(argc, argv));
  // A tag dropped on the program in Explorer gets a console window that closes at the exit.
  if (status != 0) vellumar::HoldOwnConsole("Press any key to close this window.\n");
  return status;
}
