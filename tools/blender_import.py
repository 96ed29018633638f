# What Blender's importers make of converted files: per file and import setting, the objects,
# their material slots, the faces in each slot, each material's colour and vertex groups, the
# level's bounds in Blender's axes and the time the import took. An OBJ is imported with
# Forward Y, Up Z; a GLB or .gltf with the glTF importer's defaults.
# Run headless: blender -b --factory-startup --python tools/blender_import.py -- FILE.obj|.glb|.gltf...
import os
import sys
import time

# Debian's Blender 3.4 glTF importer still uses numpy.bool, which numpy 1.24 removed.
import numpy

numpy.bool = bool

import bpy  # noqa: E402
from mathutils import Vector  # noqa: E402

OBJ_SETTINGS = {
    "default": {},
    "vertex_groups": {"import_vertex_groups": True},
}


def bounds(meshes):
    corners = [o.matrix_world @ Vector(c) for o in meshes for c in o.bound_box]
    if not corners:
        return "none"
    lo = [min(c[i] for c in corners) for i in range(3)]
    hi = [max(c[i] for c in corners) for i in range(3)]
    return " to ".join("(" + ", ".join(f"{v:.2f}" for v in p) + ")" for p in (lo, hi))


for path in sys.argv[sys.argv.index("--") + 1:]:
    glb = path.lower().endswith((".glb", ".gltf"))
    for setting, extra in ({"gltf": {}} if glb else OBJ_SETTINGS).items():
        bpy.ops.wm.read_factory_settings(use_empty=True)
        start = time.perf_counter()
        if glb:
            bpy.ops.import_scene.gltf(filepath=path)
        else:
            bpy.ops.wm.obj_import(filepath=path, forward_axis="Y", up_axis="Z", **extra)
        seconds = time.perf_counter() - start
        meshes = [o for o in bpy.data.objects if o.type == "MESH"]
        print(f"{os.path.basename(path)} [{setting}]: {len(meshes)} object(s) in {seconds:.2f} s,"
              f" bounds {bounds(meshes)}")
        for o in meshes:
            slots = [s.material.name if s.material else "-" for s in o.material_slots]
            per_slot = [0] * max(1, len(slots))
            for p in o.data.polygons:
                per_slot[p.material_index] += 1
            print(f"  {o.name}: {len(o.data.polygons)} faces, {len(slots)} slot(s)"
                  f" {list(zip(slots, per_slot)) if slots else ''},"
                  f" vertex groups {[g.name for g in o.vertex_groups]}")
        for m in bpy.data.materials:
            colour = ", ".join(f"{c:.3f}" for c in m.diffuse_color[:3])
            print(f"  material {m.name}: viewport colour ({colour})")
