# What Blender's OBJ import makes of converted files: per file and import setting, the objects,
# their material slots, the faces in each slot, and each material's colour and vertex groups.
# Run headless: blender -b --factory-startup --python tools/blender_import.py -- FILE.obj...
import os
import sys

import bpy

SETTINGS = {
    "default": {},
    "vertex_groups": {"import_vertex_groups": True},
}

for path in sys.argv[sys.argv.index("--") + 1:]:
    for setting, extra in SETTINGS.items():
        bpy.ops.wm.read_factory_settings(use_empty=True)
        bpy.ops.wm.obj_import(filepath=path, forward_axis="Y", up_axis="Z", **extra)
        meshes = [o for o in bpy.data.objects if o.type == "MESH"]
        print(f"{os.path.basename(path)} [{setting}]: {len(meshes)} object(s)")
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
