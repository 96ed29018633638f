// The WebAssembly core behind plain functions: the tag's bytes go into the module's memory, the
// result comes out as bytes. Runs wherever the conversion runs: in the page's worker, or in node.
import createCore from './vellumar-core.mjs';

// The converter's error, with its number and description.
export function tagError(number, description) {
  const error = new Error(`Error ${number}: ${description}`);
  error.number = number;
  error.description = description;
  return error;
}

function bytesOf(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('a tag is given as a Uint8Array, an ArrayBuffer or a Blob (a File)');
}

// A string in the module's memory for one call.
function withString(core, text, use) {
  const size = core.lengthBytesUTF8(text) + 1;
  const at = core._malloc(size);
  if (!at) throw tagError(7, 'Out of memory');
  try {
    core.stringToUTF8(text, at, size);
    return use(at);
  } finally {
    core._free(at);
  }
}

// moduleOptions go to the Emscripten module: wasmBinary under node, onProgress(done, total)
// for the sections converted so far.
export async function startCore(moduleOptions = {}) {
  const core = await createCore(moduleOptions);
  const check = (number) => {
    if (number !== 0) throw tagError(number, core.UTF8ToString(core._vellumar_error()));
  };
  // One call at a time: each loads into and converts from the one tag the module holds.
  let queue = Promise.resolve();
  const oneAtATime = (call) => (...args) => {
    const result = queue.then(() => call(...args));
    queue = result.catch(() => {});
    return result;
  };
  // A tag given again as the same file is not read and loaded again: a Blob's bytes cannot change.
  let loadedBlob = null;
  const load = async (input) => {
    if (input instanceof Blob && input === loadedBlob) return;
    loadedBlob = null;
    const bytes = input instanceof Blob ? null : bytesOf(input);
    const size = bytes ? bytes.length : input.size;
    const at = core._vellumar_tag_buffer(size);
    if (!at) check(7);
    if (bytes) core.HEAPU8.set(bytes, at);
    else await readInto(input, at, size);
    check(core._vellumar_load());
    if (input instanceof Blob) loadedBlob = input;
  };
  // A file's chunks go straight into the core's buffer: no second copy of a big tag on the way.
  // Nothing is written past the `size` bytes the core made room for: a file whose stream gives
  // more or fewer bytes than its size changed while being read, and a stream that fails is the
  // file's read error, as the converter reports them.
  const readInto = async (blob, at, size) => {
    const cannotRead = (why) => tagError(75, `Cannot read ${blob.name ?? 'the file'}: ${why}`);
    const reader = blob.stream().getReader();
    let done = 0;
    try {
      for (;;) {
        let chunk;
        try {
          chunk = await reader.read();
        } catch (e) {
          throw cannotRead(e?.message ?? String(e));
        }
        if (chunk.done) break;
        if (chunk.value.length > size - done) throw cannotRead('the file changed while being read');
        core.HEAPU8.set(chunk.value, at + done);
        done += chunk.value.length;
      }
    } catch (e) {
      reader.cancel().catch(() => {});
      throw e;
    } finally {
      reader.releaseLock();
    }
    if (done < size) throw cannotRead('the file shrank while being read');
  };
  // The formats as the core names their files: [{id, extension, companion, label}, ...], in the
  // order a page offers them; companion is the extension of the file beside the output, null for
  // none (the OBJ's, its material library, only when mtl asks for it).
  const formats = JSON.parse(core.UTF8ToString(core._vellumar_formats()));
  // The last result's output (file 0) or companion (file 1), as views of the module's memory
  // until the next call.
  const pieces = (file) => {
    const views = [];
    const count = core._vellumar_piece_count(file);
    for (let i = 0; i < count; ++i) {
      const at = core._vellumar_piece_data(file, i);
      views.push(core.HEAPU8.subarray(at, at + core._vellumar_piece_size(file, i)));
    }
    return views;
  };
  // The conversion as the converter does it; take turns each file's pieces, still in the module's
  // memory, into the result's bytes. The names are those vellumar-convert gives the files in a
  // folder (-o DIR/) for a tag of that name.
  const converted = async (input, options, take) => {
    const { format = 'obj', normals = true, texcoords = true, mtl = false, name = 'tag' } = options;
    if (!formats.some((row) => row.id === format))
      throw new TypeError(`format is ${formats.map((row) => `"${row.id}"`).join(', ')}, not "${format}"`);
    if (mtl && format !== 'obj')
      throw new TypeError(`a ${format === 'glb' ? 'GLB' : 'glTF'} holds its materials itself: mtl is for the OBJ only`);
    await load(input);
    try {
      withString(core, String(format), (formatAt) =>
        withString(core, String(name), (nameAt) =>
          check(core._vellumar_convert(formatAt, !!normals, !!texcoords, !!mtl, nameAt)),
        ),
      );
      const nameOf = (file) => {
        const at = core._vellumar_file_name(file);
        return at ? core.UTF8ToString(at) : null;
      };
      const companionName = nameOf(1);
      const result = { data: take(pieces(0)), name: nameOf(0), companion: null, companionName };
      if (companionName !== null) result.companion = take(pieces(1));
      // The OBJ's companion is its material library, under the names the module always gave it.
      const library = format === 'obj' && companionName !== null;
      return { ...result, mtl: library ? result.companion : null, mtlName: library ? companionName : null };
    } finally {
      core._vellumar_drop_result();
    }
  };
  // Copied out of the module's memory, which the next call reuses.
  const joined = (views) => {
    const data = new Uint8Array(views.reduce((size, view) => size + view.length, 0));
    let at = 0;
    for (const view of views) {
      data.set(view, at);
      at += view.length;
    }
    return data;
  };

  return {
    formats,
    // The same table for a caller that reaches the core through a worker's messages.
    formatTable: () => formats,

    materials: oneAtATime(async (input) => {
      await load(input);
      const names = [];
      const count = core._vellumar_material_count();
      for (let i = 0; i < count; ++i) names.push(core.UTF8ToString(core._vellumar_material_name(i)));
      return names;
    }),

    convert: oneAtATime((input, options = {}) => converted(input, options, joined)),

    // The same as Blobs, made straight from the module's memory: a download or another worker
    // takes them as they are, without the bytes being copied once more on the way.
    convertToBlob: oneAtATime((input, options = {}) => converted(input, options, (views) => new Blob(views))),
  };
}
