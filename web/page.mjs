// The page: opens a tag, lists its materials, shows it in 3D and downloads what Convert! makes.
// The converter runs in a worker (vellumar.mjs) and the view in another where the browser
// allows it, so the list and the downloads never wait for a frame to be drawn.
import { createVellumar } from './vellumar.mjs';

const $ = (id) => document.getElementById(id);
const controls = {
  open: $('open'),
  normals: $('normals'),
  texcoords: $('texcoords'),
  mtl: $('mtl'),
  format: $('format'),
  convert: $('convert'),
  progress: $('progress'),
  error: $('error'),
  status: $('status'),
  materials: $('materials'),
  canvas: $('view'),
  viewStatus: $('view-status'),
};

// The tag loaded last, which stays loaded when a later one fails, as in the windows.
let loaded = null;
// The GLB the view is drawn from, with the tag and options it was made for: a Convert! to GLB of
// that tag with those options downloads these very bytes rather than converting again.
let shown = null;
let busy = 0;

function baseName(fileName) {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

function errorText(e) {
  return e.number !== undefined ? `Error ${e.number}: ${e.description}` : String(e.message ?? e);
}

function showError(e) {
  controls.error.textContent = errorText(e);
}

function listNames(names) {
  controls.materials.replaceChildren(
    ...names.map((name) => {
      const option = document.createElement('option');
      option.textContent = name;
      return option;
    }),
  );
}

function setBusy(delta) {
  busy += delta;
  controls.convert.disabled = busy > 0 || !loaded;
  controls.open.disabled = busy > 0;
  // Moving without a figure while a tag is read; empty when nothing runs.
  if (busy > 0) controls.progress.removeAttribute('value');
  else controls.progress.value = 0;
}

function showProgress(done, total) {
  controls.progress.max = Math.max(total, 1);
  controls.progress.value = done;
}

// The OBJ's library is the OBJ's alone.
function followFormat() {
  const obj = controls.format.value === 'obj';
  controls.mtl.disabled = !obj;
  document.querySelector('label[for="mtl"]').classList.toggle('off', !obj);
}

// The Blob of the converter's bytes is taken as it is, with its type: no copy of a big level.
function download(blob, name, type) {
  const url = URL.createObjectURL(new Blob([blob], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  // The download has taken the bytes by the next task.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// ---- The 3D view.

function startView(canvas) {
  const listeners = new Map();
  let post;
  if (canvas.transferControlToOffscreen && typeof OffscreenCanvas === 'function') {
    const worker = new Worker(new URL('./view-worker.mjs', import.meta.url), { type: 'module' });
    const offscreen = canvas.transferControlToOffscreen();
    worker.postMessage({ type: 'start', canvas: offscreen }, [offscreen]);
    worker.onmessage = ({ data }) => listeners.get(data.id)?.(data);
    post = (message, transfer = []) => worker.postMessage(message, transfer);
  } else {
    const here = import('./view.mjs').then(({ LevelView, answer }) => ({ view: new LevelView(canvas), answer }));
    post = async (message) => {
      const { view, answer } = await here;
      const reply = await answer(view, message);
      if (reply) listeners.get(reply.id)?.(reply);
    };
  }

  new ResizeObserver(() => {
    const box = canvas.getBoundingClientRect();
    post({ type: 'resize', width: Math.round(box.width), height: Math.round(box.height), ratio: devicePixelRatio });
  }).observe(canvas);

  let drag = null;
  canvas.addEventListener('pointerdown', (e) => {
    drag = { x: e.clientX, y: e.clientY };
    canvas.setPointerCapture(e.pointerId);
    canvas.focus();
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!drag) return;
    post({ type: 'orbit', dx: e.clientX - drag.x, dy: e.clientY - drag.y });
    drag = { x: e.clientX, y: e.clientY };
  });
  const endDrag = () => (drag = null);
  canvas.addEventListener('pointerup', endDrag);
  canvas.addEventListener('pointercancel', endDrag);
  canvas.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      post({ type: 'zoom', factor: Math.exp(Math.sign(e.deltaY) * 0.12) });
    },
    { passive: false },
  );
  const keys = {
    ArrowLeft: { type: 'orbit', dx: -15, dy: 0 },
    ArrowRight: { type: 'orbit', dx: 15, dy: 0 },
    ArrowUp: { type: 'orbit', dx: 0, dy: 15 },
    ArrowDown: { type: 'orbit', dx: 0, dy: -15 },
    '+': { type: 'zoom', factor: 1 / 1.15 },
    '=': { type: 'zoom', factor: 1 / 1.15 },
    '-': { type: 'zoom', factor: 1.15 },
    '0': { type: 'reset' },
    Home: { type: 'reset' },
  };
  canvas.addEventListener('keydown', (e) => {
    const message = keys[e.key];
    if (!message) return;
    e.preventDefault();
    post(message);
  });
  $('zoom-in').addEventListener('click', () => post(keys['+']));
  $('zoom-out').addEventListener('click', () => post(keys['-']));
  $('reset-view').addEventListener('click', () => post(keys['0']));

  let next = 0;
  return {
    // Resolves with the triangles drawn once the first frame is on the screen.
    show(glb) {
      const id = next++;
      return new Promise((resolve, reject) => {
        listeners.set(id, (data) => {
          listeners.delete(id);
          if (data.type === 'shown') resolve(data.triangles);
          else reject(new Error(data.message));
        });
        post({ type: 'show', id, glb });
      });
    },
  };
}

// ---- Opening and converting.

async function openTag(vellumar, view, file) {
  controls.error.textContent = '';
  controls.status.textContent = `Reading ${file.name}…`;
  setBusy(1);
  let names;
  try {
    names = await vellumar.materials(file);
  } catch (e) {
    showError(e);
    controls.status.textContent = loaded ? `${loaded.file.name} is still loaded.` : 'No tag is loaded.';
    return;
  } finally {
    setBusy(-1);
  }
  loaded = { file, names };
  listNames(names);
  controls.convert.disabled = busy > 0;
  controls.status.textContent = `${file.name}: ${names.length} material${names.length === 1 ? '' : 's'}.`;
  // The view's GLB has the options the boxes start with, so that a first Convert! to GLB takes
  // it; it is asked for before anything can press Convert!, so that the two wait for one
  // conversion. Nothing else waits for the view.
  const options = { format: 'glb', normals: true, texcoords: true, name: file.name };
  shown = { file, options, glb: vellumar.convertToBlob(file, options) };
  shown.glb.catch(() => {});
  document.dispatchEvent(new CustomEvent('vellumar:listed', { detail: { name: file.name } }));

  controls.viewStatus.textContent = 'Drawing the level…';
  try {
    const glb = await shown.glb;
    if (loaded?.file !== file) return;
    const triangles = await view.show(glb.data);
    if (loaded?.file !== file) return;
    controls.viewStatus.textContent = `${triangles.toLocaleString()} triangles.`;
    document.dispatchEvent(new CustomEvent('vellumar:drawn', { detail: { name: file.name, triangles } }));
  } catch (e) {
    controls.viewStatus.textContent = `The level cannot be shown: ${errorText(e)}`;
  }
}

async function convert(vellumar) {
  if (!loaded) return;
  const { file } = loaded;
  const format = controls.format.value;
  const mtl = format === 'obj' && controls.mtl.checked;
  controls.error.textContent = '';
  setBusy(1);
  try {
    const options = { format, normals: controls.normals.checked, texcoords: controls.texcoords.checked, name: file.name };
    const same = shown?.file === file && Object.keys(options).every((key) => options[key] === shown.options[key]);
    const result = await (same ? shown.glb : vellumar.convertToBlob(file, { ...options, mtl, onProgress: showProgress }));
    const base = baseName(file.name);
    if (format === 'glb') {
      download(result.data, `${base}.glb`, 'model/gltf-binary');
    } else {
      download(result.data, `${base}.obj`, 'model/obj');
      if (result.mtl) download(result.mtl, result.mtlName, 'model/mtl');
    }
    controls.status.textContent = `Converted ${file.name}.`;
  } catch (e) {
    showError(e);
  } finally {
    setBusy(-1);
  }
}

async function start() {
  followFormat();
  controls.format.addEventListener('change', followFormat);
  let vellumar;
  try {
    vellumar = await createVellumar();
  } catch (e) {
    controls.status.textContent = `The converter could not start: ${e.message ?? e}`;
    return;
  }
  const view = startView(controls.canvas);
  controls.status.textContent = 'Open a tag, or drop one on the page.';
  const open = (file) => file && openTag(vellumar, view, file);
  controls.open.addEventListener('change', () => open(controls.open.files[0]));
  controls.convert.addEventListener('click', () => convert(vellumar));
  // A tag dropped anywhere on the page opens as if chosen.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    if (busy === 0) open(e.dataTransfer.files[0]);
  });
  document.documentElement.dataset.ready = 'true';
}

start();
