// Writes the builder tags of the glTF cases into a folder, NAME.scenario_structure_bsp each, and
// prints one line per tag: its path and the converter options it is checked with.
#include <cstdio>
#include <fstream>

#include "cases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: gltf_cases FOLDER\n", stderr);
    return 2;
  }
  for (const gltfcases::Case& c : gltfcases::Cases()) {
    const std::string path = std::string(argv[1]) + "/" + c.name + ".scenario_structure_bsp";
    const std::vector<uint8_t> bytes = tagbuilder::Build(c.tag);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "gltf_cases: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s%s%s\n", path.c_str(), c.normals ? "" : " --no-normals",
                c.texcoords ? "" : " --no-texcoords");
  }
  return 0;
}
