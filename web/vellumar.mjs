// Vellumar's converter as a JavaScript module, for browsers and for node 18 and later.
//
//   const vellumar = await createVellumar();
//   vellumar.formats                       // [{id: 'obj', extension: '.obj', companion: '.mtl',
//                                          //   label: 'Wavefront Object'}, ...]: what the
//                                          // formats are called and how their files are named
//   await vellumar.materials(bytes)        // the material names, as the window lists them
//   await vellumar.convert(bytes, {format: 'obj' | 'glb' | 'gltf', normals: true,
//                                  texcoords: true, mtl: false,
//                                  name: 'level.scenario_structure_bsp'})
//       // {data, name, companion, companionName, mtl, mtlName}: the converter's bytes, named as
//       // vellumar-convert -o DIR/ names them for a tag of that name; companion the file beside
//       // the output (the .gltf's .bin, the OBJ's MTL with mtl), null when there is none; mtl
//       // and mtlName the OBJ's library alone
//   await vellumar.convertToBlob(bytes, {...}) // the same, with data, companion and mtl as Blobs
//
// bytes is a Uint8Array, an ArrayBuffer or a Blob (a File). A tag that fails throws an Error
// with the converter's `number` and `description`, and so does a call whose worker died. In a
// browser the work is done by a Web Worker, so the page stays responsive; convert's options may
// carry onProgress(done, total).
// convertToBlob's Blobs are made straight from the converter's memory: a download or another
// worker takes them without the bytes being copied again, which tells on a big level.
import { startCore, tagError } from './core.mjs';

const inNode = typeof process === 'object' && !!process.versions?.node && typeof window === 'undefined';

async function inThisThread() {
  // The loader is built for browsers, which fetch the .wasm; node is handed its bytes.
  const { readFile } = await import('node:fs/promises');
  const wasmBinary = await readFile(new URL('./vellumar-core.wasm', import.meta.url));
  let onProgress = null;
  const core = await startCore({ wasmBinary, onProgress: (done, total) => onProgress?.(done, total) });
  const withProgress = (call) => async (input, options = {}) => {
    onProgress = options.onProgress;
    try {
      return await call(input, options);
    } finally {
      onProgress = null;
    }
  };
  return {
    formats: core.formats,
    materials: (input) => core.materials(input),
    convert: withProgress(core.convert),
    convertToBlob: withProgress(core.convertToBlob),
  };
}

// The worker's end, in the converter's words: running out of memory is its error 7, anything else
// (an uncaught error in the worker, a .wasm that would not load) a plainly worded error 75.
function workerFailure(message) {
  const why = message || 'it stopped without saying why';
  if (/out of memory|allocation failed|could not allocate/i.test(why))
    return tagError(7, `Out of memory: the converter's worker ran out of memory (${why})`);
  return tagError(75, `The converter's worker failed: ${why}`);
}

// The module through the workers that startWorker() starts, each a Web Worker running
// convert-worker.mjs or one like it: what browsers use. A worker that fails gives every call it
// holds the error, and the next call starts a fresh one.
export async function createVellumarWithWorker(startWorker) {
  const waiting = new Map();
  let next = 0;
  let worker = null;
  // A file given again is not sent again: the worker still holds the tag it loaded from it.
  let lastFile = null;
  const failed = (failing, message) => {
    if (failing !== worker) return;
    failing.terminate();
    worker = null;
    lastFile = null;
    for (const call of waiting.values()) call.reject(workerFailure(message));
    waiting.clear();
  };
  const start = () => {
    const started = startWorker();
    started.onmessage = ({ data: { id, result, error, progress, failure } }) => {
      if (failure !== undefined) return failed(started, failure);
      const call = waiting.get(id);
      if (!call) return;
      if (progress) return call.onProgress?.(...progress);
      waiting.delete(id);
      if (!error) return call.resolve(result);
      // A caller's mistake is a TypeError, as without a worker; what else fails in the worker
      // (its memory running out on the way) is numbered as its end would be.
      if (error.number !== undefined) return call.reject(tagError(error.number, error.description));
      call.reject(error.name === 'TypeError' ? new TypeError(error.message) : workerFailure(error.message));
    };
    started.onerror = (event) => failed(started, event.message);
    return started;
  };
  const ask = (call, input, options = {}) =>
    new Promise((resolve, reject) => {
      worker ??= start();
      const id = next++;
      const { onProgress, ...rest } = options;
      waiting.set(id, { resolve, reject, onProgress });
      const again = input instanceof Blob && input === lastFile;
      lastFile = input instanceof Blob ? input : null;
      worker.postMessage({ id, call, input: again ? null : input, again, options: rest });
    });
  return {
    formats: await ask('formatTable'),
    materials: (input) => ask('materials', input),
    convert: (input, options) => ask('convert', input, options),
    convertToBlob: (input, options) => ask('convertToBlob', input, options),
  };
}

export async function createVellumar() {
  if (inNode) return inThisThread();
  return createVellumarWithWorker(
    () => new Worker(new URL('./convert-worker.mjs', import.meta.url), { type: 'module' }),
  );
}
