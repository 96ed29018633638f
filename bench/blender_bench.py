# The timing half of bench/blender.sh, inside one fresh Blender. ROUTE is one of
#   gltf   Blender's glTF importer on the GLB the converter wrote beforehand
#   addon  the add-on on the tag (converting included), one object
#   split  the same with "Split by material"
# and prints "ROUTE SECONDS PEAK_MB"; or "compare", which imports the GLB and the tag both ways
# and fails unless the add-on's objects equal the importer's array for array.
import os
import resource
import sys
import time

sys.dont_write_bytecode = True

import addon_utils  # noqa: E402
import bpy  # noqa: E402
import numpy  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blender"))
import scene_arrays  # noqa: E402

converter, tag, glb, route = sys.argv[sys.argv.index("--") + 1:]
addon_utils.enable("io_scene_vellumar", default_set=True)
bpy.context.preferences.addons["io_scene_vellumar"].preferences.converter = converter
# Blender 3.4's glTF importer still uses numpy.bool, which numpy 1.24 removed.
if "bool" not in numpy.__dict__:
    numpy.bool = bool
addon_utils.enable("io_scene_gltf2", default_set=False)
bpy.data.batch_remove([*bpy.data.objects, *bpy.data.meshes, *bpy.data.materials])

routes = {
    "gltf": lambda: bpy.ops.import_scene.gltf(filepath=glb),
    "addon": lambda: bpy.ops.import_scene.vellumar(filepath=tag),
    "split": lambda: bpy.ops.import_scene.vellumar(filepath=tag, split_by_material=True),
}


def meshes():
    return [o for o in bpy.data.objects if o.type == "MESH"]


if route == "compare":
    routes["gltf"]()
    expected = scene_arrays.arrays(meshes())
    expected_materials = scene_arrays.materials(meshes())
    slots = [s.material.name for s in meshes()[0].material_slots]
    failed = False
    for split in (False, True):
        bpy.data.batch_remove([*bpy.data.objects, *bpy.data.meshes, *bpy.data.materials])
        routes["split" if split else "addon"]()
        got = meshes()
        arrays = scene_arrays.arrays(got)
        if split:
            found = scene_arrays.differences(scene_arrays.by_material(arrays, slots),
                                             scene_arrays.by_material(expected, slots))
        else:
            found = scene_arrays.differences(arrays, expected)
        if scene_arrays.materials(got) != expected_materials:
            found.append("the materials differ")
        print(f"bench: {'split' if split else 'one object'}: {len(got)} objects, "
              f"{len(expected['corners']) // 3} faces: "
              f"{'; '.join(found) or 'array for array the importer result'}")
        failed = failed or bool(found)
    sys.exit(1 if failed else 0)

start = time.perf_counter()
routes[route]()
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"bench: {route} {seconds:.3f} {peak:.0f} {sum(len(o.data.polygons) for o in meshes())}")
