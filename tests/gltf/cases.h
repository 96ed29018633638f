// The builder tags the GLB is checked on, both by reading it back and by the glTF validator: each
// holds one of the cases where a GLB goes wrong first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tagbuilder.h"

namespace gltfcases {

struct Case {
  std::string name;  // also the tag's file name, without its extension
  tagbuilder::Tag tag;
  bool normals = true;
  bool texcoords = true;
};

std::vector<Case> Cases();

}  // namespace gltfcases
