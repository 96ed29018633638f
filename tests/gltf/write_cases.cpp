// Writes the builder tags of the glTF cases into a folder, NAME.scenario_structure_bsp each, and
// prints one line per tag: its path and the converter options it is checked with.
#include <cstdio>
#include <exception>

#include "cases.h"
#include "testfiles.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: gltf_cases FOLDER\n", stderr);
    return 2;
  }
  for (const gltfcases::Case& c : gltfcases::Cases()) {
    const std::string path = std::string(argv[1]) + "/" + c.name + ".scenario_structure_bsp";
    try {
      testsupport::WriteBytes(path, tagbuilder::Build(c.tag));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "gltf_cases: %s\n", e.what());
      return 1;
    }
    std::printf("%s%s%s\n", path.c_str(), c.normals ? "" : " --no-normals",
                c.texcoords ? "" : " --no-texcoords");
  }
  return 0;
}
