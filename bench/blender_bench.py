# The timing half of bench/blender.sh, inside Blender: each run imports the tag through the add-on
# into an empty scene, then the GLB the converter wrote beforehand through Blender's glTF importer,
# and prints the medians and their ratio.
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True

import addon_utils  # noqa: E402
import bpy  # noqa: E402

converter, tag, runs = sys.argv[sys.argv.index("--") + 1:]
addon_utils.enable("io_scene_vellumar", default_set=True)
bpy.context.preferences.addons["io_scene_vellumar"].preferences.converter = converter
glb = tag[:tag.rindex(".")] + ".glb"
start = time.perf_counter()
subprocess.run([converter, "--glb", "-o", glb, tag], check=True)
converting = time.perf_counter() - start


def timed(importer):
    bpy.data.batch_remove([*bpy.data.objects, *bpy.data.meshes, *bpy.data.materials])
    start = time.perf_counter()
    importer()
    seconds = time.perf_counter() - start
    faces = sum(len(o.data.polygons) for o in bpy.data.objects if o.type == "MESH")
    return seconds, faces


addon, by_hand = [], []
for _ in range(int(runs)):
    seconds, faces_addon = timed(lambda: bpy.ops.import_scene.vellumar(filepath=tag))
    addon.append(seconds)
    seconds, faces_glb = timed(lambda: bpy.ops.import_scene.gltf(filepath=glb))
    by_hand.append(seconds)
    if faces_addon != faces_glb:
        sys.exit(f"the add-on brought in {faces_addon} faces, the GLB {faces_glb}")
a, g = statistics.median(addon), statistics.median(by_hand)
print(f"bench: {faces_glb} faces; medians of {runs} alternating runs")
print(f"  through the add-on (converting included): {a:.2f} s ({min(addon):.2f} to {max(addon):.2f})")
print(f"  the GLB imported by hand:                  {g:.2f} s ({min(by_hand):.2f} to {max(by_hand):.2f})")
print(f"  the converter run once beforehand:         {converting:.2f} s")
print(f"  ratio add-on / by hand: {a / g:.3f}")
