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
#include "objexport.h"
#include "platform.h"

#ifndef VELLUMAR_VERSION
#define VELLUMAR_VERSION "unknown"
#endif

namespace {

struct ConvertOptions {
  vellumar::ExportOptions format;  // the parts, and the format: --glb or the output's name
  std::filesystem::path output;    // empty: beside each tag; "-": standard output
  bool output_set = false;         // -o given
  bool into_folder = false;        // output names a folder for every tag's file
  bool list = false;
  bool mtl = false;
  std::vector<std::filesystem::path> tags;
};

constexpr const char* kUsage =
    "Usage: vellumar-convert [options] TAG...\n"
    "Converts each scenario_structure_bsp tag to a Wavefront OBJ file, by default beside the tag\n"
    "with its extension replaced by \".obj\", or to a binary glTF 2.0 file (GLB).\n"
    "\n"
    "Options:\n"
    "  -o PATH, --output PATH\n"
    "                   write the OBJ to PATH (one tag only; \".obj\" is appended unless PATH\n"
    "                   ends in it or is a device or FIFO); a PATH ending in \".glb\" writes a\n"
    "                   GLB there; -o - writes to standard output; a PATH that ends in \"/\"\n"
    "                   or is a folder takes each tag's file under the tag's own name, so it\n"
    "                   may be given several tags\n"
    "  --glb            write a GLB instead (TAG.glb beside each tag, or to -o PATH)\n"
    "  --no-normals     leave out the vertex normals (vn lines, NORMAL)\n"
    "  --no-texcoords   leave out the texture coordinates (vt lines, TEXCOORD_0)\n"
    "  --mtl            also write the materials: a .mtl file beside the OBJ with its base name\n"
    "                   (spaces and backslashes as \"_\"), named by a mtllib line, and a usemtl\n"
    "                   line after each group line; not with -o - or a GLB\n"
    "  --list           print each tag's material names, one a line, and convert nothing\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "  --               take every later argument as a tag, also one beginning with -\n"
    "\n"
    "Into Blender (File > Import > Wavefront (.obj)): set Forward Axis Y and Up Axis Z. With\n"
    "--mtl the level comes in as one object with a material slot per material; without it,\n"
    "tick Vertex Groups to keep each material's faces as a vertex group.\n"
    "A GLB needs no settings: it is Y up with its materials, for Blender (File > Import > glTF\n"
    "2.0), Godot and Unity (with a glTF importer) alike.\n"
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

// The tag's path with the extension of its last component replaced by ".obj" (or ".glb"); a name
// without one, or one that only starts with a dot, gets it appended.
std::filesystem::path BesideTag(std::filesystem::path tag, vellumar::ExportFormat format) {
  return tag.replace_extension(format == vellumar::ExportFormat::kGlb ? ".glb" : ".obj");
}

// Where the tag's OBJ or GLB goes. A name given to -o that is a device or FIFO is written as
// named; an extension appended to it would make a plain file beside it instead.
std::filesystem::path OutputFor(const std::filesystem::path& tag, const ConvertOptions& options) {
  const vellumar::ExportFormat format = options.format.Format;
  if (options.output.empty()) return BesideTag(tag, format);
  if (options.into_folder) return options.output / BesideTag(tag.filename(), format);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(options.output, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
    return options.output;
  }
  return vellumar::OutputFileName(options.output, format);
}

void Convert(const std::filesystem::path& tag, const ConvertOptions& options,
             std::set<std::filesystem::path>& written_so_far) {
  vellumar::LoadedBsp bsp = vellumar::LoadBspFile(tag);
  if (options.list) {
    std::string names;
    for (const std::string& name : bsp.MaterialName) names += name + "\n";
    const std::string_view piece = names;
    vellumar::WritePieces(vellumar::kStandardOutput, {&piece, 1}, "standard output");
    return;
  }
  if (options.output == "-") {
    // Written as it is built, in order: every tag error is found before the first byte.
    vellumar::ExportToFd(bsp, options.format, vellumar::kStandardOutput, "standard output");
    return;
  }
  const std::filesystem::path out = OutputFor(tag, options);
  vellumar::ExportOptions format = options.format;
  std::vector<std::filesystem::path> written = {out};
  if (options.mtl) {
    format.MaterialLibrary = vellumar::MtlFileName(out);
    written.push_back(out.parent_path() / format.MaterialLibrary);
  }
  // A tag named *.obj, *.mtl or *.glb would otherwise be replaced by what is made of it.
  for (const std::filesystem::path& file : written)
    if (vellumar::SameFile(tag, file))
      throw vellumar::TagError(
          vellumar::kErrFileAccess,
          "Cannot write " + vellumar::PathText(file) + ": it is the tag being converted");
  // Two tags of one name from different folders meet in one output folder; the second would
  // silently replace the first.
  for (const std::filesystem::path& file : written)
    if (written_so_far.contains(file.lexically_normal()))
      throw vellumar::TagError(vellumar::kErrFileAccess,
                               "Cannot write " + vellumar::PathText(file) +
                                   ": another tag's output was written there in this run");
  for (const std::filesystem::path& file : written) written_so_far.insert(file.lexically_normal());
  // Written as it is built: nothing waits for the whole output, and it is never all in memory.
  vellumar::ExportFile(bsp, format, out);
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
  if (output_set && options.output != "-") {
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
  if (glb() && options.list) return Usage("--list writes no GLB, so --glb has no use");
  if (output_set && options.output != "-" && !options.into_folder) {
    // The output's name picks its format; with --glb a name ending in ".obj" contradicts it. A
    // folder's name picks nothing.
    const std::string name = vellumar::PathText(options.output);
    const std::optional<vellumar::ExportFormat> named = vellumar::FormatOfName(options.output);
    if (named == vellumar::ExportFormat::kGlb) options.format.Format = *named;
    if (glb() && named == vellumar::ExportFormat::kObj)
      return Usage("--glb writes a GLB, but the output '" + name + "' is named .obj");
  }
  if (options.mtl && glb())
    return Usage("--mtl writes an OBJ's material library; a GLB holds its materials itself");
  if (options.mtl && options.output == "-")
    return Usage("--mtl writes a second file, which standard output cannot carry");
  return std::nullopt;
}

int Run(const std::vector<std::filesystem::path>& args) {
  ConvertOptions options;
  if (const std::optional<int> status = ReadArguments(args, options)) return *status;
  if (const std::optional<int> status = SettleOptions(options)) return *status;
  int status = 0;
  std::set<std::filesystem::path> written;
  for (const std::filesystem::path& tag : options.tags) {
    auto report = [&](const vellumar::TagError& e) {
      ReportError(vellumar::PathText(tag) + ": ", e);
      status = 1;
    };
    try {
      Convert(tag, options, written);
    } catch (const vellumar::TagError& e) {
      report(e);
    } catch (const std::bad_alloc&) {
      // What the core does not foresee, such as the names of a --list, can still run out.
      report(vellumar::TagError(vellumar::kErrOutOfMemory, "Out of memory"));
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
