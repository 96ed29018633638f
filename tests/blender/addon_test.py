# The Blender add-on, enabled from the source folder (BLENDER_USER_SCRIPTS/addons links to it),
# against Blender's glTF importer on the converter's own GLB: every import through the add-on must
# give the objects, material slots, faces per slot, colours and bounds that importing the GLB by
# hand gives.
# Run: blender -b --factory-startup --python-exit-code 1 --python addon_test.py --
#      CONVERTER GLTF_CASES SAMPLE
import os
import shutil
import subprocess
import sys
import tempfile

# The add-on is loaded from the source folder, which must stay free of byte code.
sys.dont_write_bytecode = True

import addon_utils  # noqa: E402
import bpy  # noqa: E402

converter, cases, sample = sys.argv[sys.argv.index("--") + 1:]
work = tempfile.mkdtemp(prefix="vellumar-blender-test.")
# The add-on's temporaries go here, so that any left behind are seen.
temporaries = os.path.join(work, "tmp")
os.mkdir(temporaries)
tempfile.tempdir = temporaries
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


addon_utils.enable("io_scene_vellumar", default_set=True)
prefs = bpy.context.preferences.addons["io_scene_vellumar"].preferences
prefs.converter = converter


def blocks():
    return {d for kind in ("objects", "meshes", "materials", "images", "collections")
            for d in getattr(bpy.data, kind)}


def clear():
    bpy.data.batch_remove(blocks())


def describe():
    """What a user sees of the scene, as exact values."""
    seen = []
    for o in bpy.data.objects:
        entry = [o.name, o.type, tuple(tuple(c) for c in o.matrix_world)]
        if o.type == "MESH":
            per_slot = [0] * max(1, len(o.material_slots))
            for p in o.data.polygons:
                per_slot[p.material_index] += 1
            slots = [s.material.name if s.material else None for s in o.material_slots]
            entry += [list(zip(slots, per_slot)),
                      tuple(tuple(c) for c in o.bound_box), len(o.data.uv_layers),
                      o.data.has_custom_normals]
        seen.append(entry)
    colours = {m.name: tuple(m.diffuse_color) for m in bpy.data.materials}
    return sorted(seen), colours


def by_hand(tags, flags=()):
    clear()
    for i, tag in enumerate(tags):
        glb = os.path.join(work, f"by_hand{i}.glb")
        subprocess.run([converter, "--glb", *flags, "-o", glb, tag], check=True)
        bpy.ops.import_scene.gltf(filepath=glb)
    return describe()


def through_addon(tags, clear_first=True, **options):
    """Imports the tags in one go, as picked together in the file browser."""
    if clear_first:
        clear()
    folder = os.path.dirname(tags[0])
    bpy.ops.import_scene.vellumar(directory=folder,
                                  files=[{"name": os.path.basename(t)} for t in tags], **options)
    return describe()


def import_error(tags, **options):
    """The error report of an import that must fail, and whether it left the scene as it was."""
    before = describe()
    try:
        through_addon(tags, clear_first=False, **options)
    except RuntimeError as e:
        return str(e), describe() == before
    return None, describe() == before


menu = [f.__module__ for f in bpy.types.TOPBAR_MT_file_import._dyn_ui_initialize()]
check("io_scene_vellumar" in menu, "the add-on is in File > Import")
rna = bpy.ops.import_scene.vellumar.get_rna_type().properties
check([rna[p].name for p in ("export_normals", "export_texcoords")] ==
      ["Export Normals", "Export Texture Coords"], "the options' names")
check(all(rna[p].default for p in ("export_normals", "export_texcoords")), "both options on")

# The builder tags (among them one of Windows-1252 names) and the sample, in one folder, one of
# them under a file name beyond ASCII with a space.
tags = os.path.join(work, "tags")
os.mkdir(tags)
listed = subprocess.run([cases, tags], check=True, capture_output=True, text=True).stdout
builder = [line.split()[0] for line in listed.splitlines() if line.endswith("bsp")]
check(any(t.endswith("/names.scenario_structure_bsp") for t in builder), "the names case is there")
shutil.copy(os.path.join(tags, "names.scenario_structure_bsp"),
            os.path.join(tags, "caf\u00e9 \u00fc.scenario_structure_bsp"))
tower = os.path.join(tags, "sample.scenario_structure_bsp")
shutil.copy(sample, tower)
several = sorted(os.path.join(tags, n) for n in os.listdir(tags))

for normals in (True, False):
    for texcoords in (True, False):
        flags = [f for f, on in (("--no-normals", normals), ("--no-texcoords", texcoords))
                 if not on]
        # The add-on goes first: Debian's Blender 3.4 imports no glTF before the numpy shim,
        # which the add-on must set itself.
        got = through_addon([tower], export_normals=normals, export_texcoords=texcoords)
        expected = by_hand([tower], flags)
        check(got == expected, f"the sample with {flags or 'both'}: {got} != {expected}")
expected = by_hand(several)
check(len(expected[0]) == len(several), "one object per tag")
got = through_addon(several)
check(got == expected, f"several tags at once: {got} != {expected}")
check(not os.listdir(temporaries), "the temporaries are removed")

# Damaged: each truncated tag fails, on its own or among good ones, with the converter's message
# and the scene, here holding the tags imported before, left as it was.
damaged = os.path.join(tags, "damaged.scenario_structure_bsp")
with open(sample, "rb") as f:
    good = f.read()
with open(damaged, "wb") as f:
    f.write(good[:300])
expected_message = subprocess.run([converter, "--glb", "-o", os.path.join(work, "d.glb"), damaged],
                                  capture_output=True, text=True).stderr.strip()
check("error 9" in expected_message, f"the converter refuses the damaged tag: {expected_message}")
for batch in ([damaged], [tower, damaged]):
    message, unchanged = import_error(batch)
    check(message is not None and expected_message in message,
          f"the damaged tag's report: {message!r} lacks {expected_message!r}")
    check(unchanged, "a damaged tag adds nothing")

# A GLB Blender's importer refuses, after one it took, takes what the import added out again.
junk = os.path.join(work, "junk-convert")
with open(junk, "w") as f:
    f.write(f"""#!/bin/sh
case "$*" in
  *damaged*) for a; do [ "$out" = next ] && out=$a; [ "$a" = -o ] && out=next; done
             echo junk >"$out" ;;
  *) exec '{converter}' "$@" ;;
esac
""")
os.chmod(junk, 0o755)
prefs.converter = junk
message, unchanged = import_error([tower, damaged])
check(message is not None and "glTF importer" in message, f"the importer's failure: {message!r}")
check(unchanged, "a failed glTF import adds nothing")

# Where the converter is looked for: the preference, then PATH. A preference that names no file
# is an error rather than a reason to run some other converter.
path = os.environ["PATH"]
for preference, search, works in ((os.path.join(work, "none"), os.path.dirname(converter), False),
                                  ("", os.path.dirname(converter), True),
                                  ("", work, False)):
    prefs.converter = preference
    os.environ["PATH"] = search
    message, _ = import_error([tower])
    check((message is None) == works, f"preference {preference!r}, PATH {search!r}: {message!r}")
    check(works or "preferences" in message, f"the report points to the preference: {message!r}")
os.environ["PATH"] = path
check(not os.listdir(temporaries), "the temporaries are removed after failures")

shutil.rmtree(work)
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all checks passed")
