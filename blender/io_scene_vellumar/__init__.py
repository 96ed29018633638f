# Imports structure BSP tags into Blender: each tag goes through vellumar-convert to a GLB in a
# temporary folder, and Blender's own glTF importer brings that in, so a tag comes in exactly as
# its GLB would by hand.
import os
import shutil
import subprocess
import tempfile

import bpy
from bpy.props import BoolProperty, CollectionProperty, StringProperty
from bpy_extras.io_utils import ImportHelper

bl_info = {
    "name": "Vellumar structure BSP tags",
    "author": "Vellumar developers",
    "version": (0, 1, 0),
    "blender": (3, 4, 0),
    "location": "File > Import > Structure BSP tag (.scenario_structure_bsp)",
    "description": "Imports the render geometry of scenario_structure_bsp tags through "
    "vellumar-convert",
    "category": "Import-Export",
}

CONVERTER = "vellumar-convert"


class ConverterNotFound(Exception):
    pass


class VellumarPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__

    converter: StringProperty(
        name="Converter",
        description="vellumar-convert to run; when empty it is looked for on PATH, then in "
        "the Windows install folder",
        subtype="FILE_PATH",
    )

    def draw(self, context):
        self.layout.prop(self, "converter")


def find_converter(context):
    prefs = context.preferences.addons[__package__].preferences
    chosen = bpy.path.abspath(prefs.converter) if prefs.converter else ""
    if chosen:
        # A path set by hand that does not work is a mistake to show, not to cover up with
        # another converter found elsewhere.
        if not os.path.isfile(chosen):
            raise ConverterNotFound(f"The converter set in the add-on's preferences, {chosen}, "
                                    "is not a file")
        return chosen
    found = shutil.which(CONVERTER)
    if found:
        return found
    if os.name == "nt" and os.environ.get("ProgramFiles"):
        installed = os.path.join(os.environ["ProgramFiles"], "Vellumar", CONVERTER + ".exe")
        if os.path.isfile(installed):
            return installed
    raise ConverterNotFound(f"{CONVERTER} was not found on PATH or in the install folder: "
                            "set its path in the add-on's preferences")


def convert(converter, tag, out, normals, texcoords):
    """Returns None when the GLB was written, else the converter's message."""
    command = [converter, "--glb"]
    if not normals:
        command.append("--no-normals")
    if not texcoords:
        command.append("--no-texcoords")
    command += ["-o", out, "--", tag]
    try:
        # No console window flashes up for each tag on Windows.
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              creationflags=getattr(subprocess, "CREATE_NO_WINDOW", 0))
    except OSError as e:
        return f"{converter} could not be started: {e.strerror or e}"
    if done.returncode == 0:
        return None
    message = done.stderr.decode("utf-8", "replace").strip()
    return message or f"{converter} failed on {tag} with exit status {done.returncode}"


def ensure_gltf_importer():
    # Blender 3.4's glTF importer still uses numpy.bool, which numpy 1.24 removed and 2.0 brought
    # back; only a numpy without it gets the old meaning. Its dictionary is asked, since asking the
    # module itself warns.
    import numpy

    if "bool" not in numpy.__dict__:
        numpy.bool = bool
    if not hasattr(bpy.types, "IMPORT_SCENE_OT_gltf"):
        import addon_utils

        addon_utils.enable("io_scene_gltf2", default_set=False)


# What a glTF import may add: whatever is new after one that failed is taken out again.
def data_blocks():
    return {d for kind in ("objects", "meshes", "materials", "images", "textures", "node_groups",
                           "collections") for d in getattr(bpy.data, kind)}


class ImportVellumar(bpy.types.Operator, ImportHelper):
    """Import the render geometry of structure BSP tags"""

    bl_idname = "import_scene.vellumar"
    bl_label = "Import Structure BSP tag"
    bl_options = {"REGISTER", "UNDO"}

    filename_ext = ".scenario_structure_bsp"
    filter_glob: StringProperty(default="*.scenario_structure_bsp", options={"HIDDEN"})
    files: CollectionProperty(type=bpy.types.OperatorFileListElement,
                              options={"HIDDEN", "SKIP_SAVE"})
    directory: StringProperty(subtype="DIR_PATH", options={"HIDDEN", "SKIP_SAVE"})

    export_normals: BoolProperty(name="Export Normals", default=True,
                                 description="Bring in the tag's vertex normals")
    export_texcoords: BoolProperty(name="Export Texture Coords", default=True,
                                   description="Bring in the tag's texture coordinates")

    def tags(self):
        named = [f.name for f in self.files if f.name]
        if named:
            return [os.path.join(self.directory, name) for name in named]
        return [self.filepath]

    def execute(self, context):
        try:
            converter = find_converter(context)
        except ConverterNotFound as e:
            self.report({"ERROR"}, str(e))
            return {"CANCELLED"}
        tags = self.tags()
        # A scanner on Windows may still hold a GLB just read: the import has succeeded all the
        # same, and what is left goes with the system's other temporaries.
        with tempfile.TemporaryDirectory(prefix="vellumar-", ignore_cleanup_errors=True) as folder:
            # Every tag is converted before any is imported, so that one that fails leaves the
            # scene as it was.
            glbs = []
            for i, tag in enumerate(tags):
                glb = os.path.join(folder, f"{i}.glb")
                failed = convert(converter, tag, glb, self.export_normals, self.export_texcoords)
                if failed:
                    self.report({"ERROR"}, failed)
                    return {"CANCELLED"}
                glbs.append(glb)
            ensure_gltf_importer()
            before = data_blocks()
            try:
                for glb in glbs:
                    bpy.ops.import_scene.gltf(filepath=glb)
            except RuntimeError as e:
                bpy.data.batch_remove(data_blocks() - before)
                self.report({"ERROR"}, f"Blender's glTF importer failed: {e}")
                return {"CANCELLED"}
        self.report({"INFO"}, f"Imported {len(tags)} tag(s)")
        return {"FINISHED"}


def menu_import(self, context):
    self.layout.operator(ImportVellumar.bl_idname,
                         text="Structure BSP tag (.scenario_structure_bsp)")


classes = (VellumarPreferences, ImportVellumar)


def register():
    for c in classes:
        bpy.utils.register_class(c)
    bpy.types.TOPBAR_MT_file_import.append(menu_import)


def unregister():
    bpy.types.TOPBAR_MT_file_import.remove(menu_import)
    for c in reversed(classes):
        bpy.utils.unregister_class(c)
