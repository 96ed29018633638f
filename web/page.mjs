// The page: opens tags, lists each one's materials beside its level in 3D, and downloads what
// Convert! makes. The converter runs in a worker (vellumar.mjs) and the view in another where
// the browser allows it, so the list and the downloads never wait for a frame to be drawn.
import { createVellumar } from './vellumar.mjs';

const $ = (id) => document.getElementById(id);
const controls = {
  open: $('open'),
  tagsBox: document.querySelector('.tags'),
  tags: $('tags'),
  normals: $('normals'),
  texcoords: $('texcoords'),
  mtl: $('mtl'),
  format: $('format'),
  convert: $('convert'),
  progress: $('progress'),
  error: $('error'),
  status: $('status'),
  materials: $('materials'),
  isolate: $('isolate'),
  showAll: $('show-all'),
  stage: $('stage'),
  canvas: $('view'),
  empty: $('view-empty'),
  cover: $('view-cover'),
  drop: $('view-drop'),
  fly: $('fly'),
  wireframe: $('wireframe'),
  picture: $('picture'),
  fullScreen: $('full-screen'),
  viewStatus: $('view-status'),
};

// The tags loaded, in the order they came, and the one shown. Each keeps its File, its names,
// the GLB the view draws (with the options it was made for: a Convert! to GLB with those
// options downloads these very bytes), the colours the view gives its materials, which ones are
// hidden and which is chosen.
const tags = [];
let current = null;
let busy = 0;

function baseName(fileName) {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

function errorText(e) {
  return e.number !== undefined ? `Error ${e.number}: ${e.description}` : String(e.message ?? e);
}

// The lead path length is the first field the core reads: a file that fails there is most
// likely not a tag of this kind at all, which the converter's own words do not say.
const notATag = (e) => e.number !== undefined && /\bthe lead path length\b/.test(e.description);

// Each failure on a line of its own, naming its file.
function showErrors(failures) {
  controls.error.replaceChildren(
    ...failures.map(({ name, error }) => {
      const line = document.createElement('p');
      const file = document.createElement('strong');
      file.textContent = name;
      line.append(file, `: ${errorText(error)}`);
      if (notATag(error)) line.append(document.createElement('br'), `${name} does not look like a structure BSP tag.`);
      return line;
    }),
  );
}

function setBusy(delta) {
  busy += delta;
  controls.convert.disabled = busy > 0 || tags.length === 0;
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

// One download per user action, which is what every browser lets through: a Blob is taken as
// it is, so that a big level is not copied on the way.
function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  // The download has taken the bytes long before; a page kept open does not hold them forever.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The files as one ZIP, stored as they are, so that each entry is the converter's bytes. fflate
// is loaded only when a ZIP is made, and each file goes in by pieces, never whole in memory.
async function zipOf(files) {
  const { Zip, ZipPassThrough } = await import('./fflate/browser.js');
  const parts = [];
  let failed = null;
  const zip = new Zip((error, chunk) => {
    if (error) failed = error;
    else parts.push(chunk);
  });
  for (const { name, blob } of files) {
    const entry = new ZipPassThrough(name);
    zip.add(entry);
    const reader = blob.stream().getReader();
    for (;;) {
      const { done, value } = await reader.read();
      entry.push(done ? new Uint8Array(0) : value, done);
      if (done) break;
    }
  }
  zip.end();
  if (failed) throw failed;
  return new Blob(parts, { type: 'application/zip' });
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
    post = (message) => worker.postMessage(message);
  } else {
    const here = import('./view.mjs').then(({ LevelView, answer }) => ({ view: new LevelView(canvas), answer }));
    post = async (message) => {
      const { view, answer } = await here;
      const reply = await answer(view, message);
      if (reply) listeners.get(reply.id)?.(reply);
    };
  }
  let next = 0;
  // A message that is answered: resolves with the reply, or fails with the view's failure.
  const ask = (message) => {
    const id = next++;
    return new Promise((resolve, reject) => {
      listeners.set(id, (data) => {
        listeners.delete(id);
        if (data.type === 'failed') reject(new Error(data.message));
        else resolve(data);
      });
      post({ ...message, id });
    });
  };

  new ResizeObserver(() => {
    const box = canvas.getBoundingClientRect();
    post({ type: 'resize', width: Math.round(box.width), height: Math.round(box.height), ratio: devicePixelRatio });
  }).observe(canvas);

  // Pointers: one turns the level (or looks, flying), one with the right button or Shift moves
  // it, two move it and pinch to zoom; a press that hardly moves picks the surface under it.
  let flying = false;
  const pointers = new Map();
  let pinch = null;
  let press = null;
  const middle = () => {
    const [a, b] = [...pointers.values()];
    return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2, span: Math.hypot(a.x - b.x, a.y - b.y) };
  };
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('pointerdown', (e) => {
    pointers.set(e.pointerId, { x: e.clientX, y: e.clientY, pan: e.button === 2 || e.shiftKey });
    canvas.setPointerCapture(e.pointerId);
    canvas.focus();
    press = pointers.size === 1 && e.button === 0 ? { x: e.offsetX, y: e.offsetY, at: e } : null;
    if (pointers.size === 2) pinch = middle();
  });
  canvas.addEventListener('pointermove', (e) => {
    const pointer = pointers.get(e.pointerId);
    if (!pointer) return;
    const dx = e.clientX - pointer.x;
    const dy = e.clientY - pointer.y;
    pointer.x = e.clientX;
    pointer.y = e.clientY;
    if (press && Math.hypot(e.offsetX - press.x, e.offsetY - press.y) > 4) press = null;
    if (pointers.size === 2) {
      const now = middle();
      post({ type: 'pan', dx: now.x - pinch.x, dy: now.y - pinch.y });
      if (pinch.span > 0 && now.span > 0) post({ type: 'zoom', factor: pinch.span / now.span });
      pinch = now;
    } else if (pointer.pan || e.shiftKey) {
      post({ type: 'pan', dx, dy });
    } else {
      post({ type: flying ? 'look' : 'orbit', dx, dy });
    }
  });
  const endPointer = (e) => {
    if (!pointers.delete(e.pointerId)) return;
    if (pointers.size < 2) pinch = null;
    if (e.type === 'pointerup' && press && pointers.size === 0) {
      const { x, y } = press;
      ask({ type: 'pick', x, y }).then(({ name }) => document.dispatchEvent(new CustomEvent('vellumar:picked', { detail: { name } })));
    }
    press = null;
  };
  canvas.addEventListener('pointerup', endPointer);
  canvas.addEventListener('pointercancel', endPointer);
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
  // Flying, the keys held move the camera: [right, up, forward] for each.
  const flyKeys = {
    w: [0, 0, 1], ArrowUp: [0, 0, 1], s: [0, 0, -1], ArrowDown: [0, 0, -1],
    a: [-1, 0, 0], ArrowLeft: [-1, 0, 0], d: [1, 0, 0], ArrowRight: [1, 0, 0],
    q: [0, -1, 0], e: [0, 1, 0],
  };
  const held = new Set();
  const flyHeld = () => {
    const move = [0, 0, 0];
    for (const key of held) flyKeys[key].forEach((m, i) => (move[i] += m));
    post({ type: 'fly', move: move.map(Math.sign) });
  };
  const keyOf = (e) => (e.key.length === 1 ? e.key.toLowerCase() : e.key);
  canvas.addEventListener('keydown', (e) => {
    const key = keyOf(e);
    if (flying && flyKeys[key]) {
      e.preventDefault();
      if (!held.has(key)) {
        held.add(key);
        flyHeld();
      }
      return;
    }
    const message = keys[key];
    if (!message) return;
    e.preventDefault();
    post(message);
  });
  canvas.addEventListener('keyup', (e) => held.delete(keyOf(e)) && flyHeld());
  canvas.addEventListener('blur', () => {
    held.clear();
    flyHeld();
  });
  $('zoom-in').addEventListener('click', () => post(keys['+']));
  $('zoom-out').addEventListener('click', () => post(keys['-']));
  $('reset-view').addEventListener('click', () => post(keys['0']));
  controls.fly.addEventListener('click', () => {
    flying = !flying;
    controls.fly.setAttribute('aria-pressed', String(flying));
    held.clear();
    flyHeld();
    canvas.focus();
  });
  controls.wireframe.addEventListener('change', () => post({ type: 'wireframe', on: controls.wireframe.checked }));
  controls.fullScreen.addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else controls.stage.requestFullscreen?.();
  });

  return {
    // Resolves once the first frame is on the screen, with the triangles drawn and each
    // material's colour.
    show: (glb) => ask({ type: 'show', glb }),
    // Each resolves once the frame that shows it is drawn.
    select: (name) => ask({ type: 'select', name }),
    hide: (hidden) => ask({ type: 'hide', hidden }),
    picture: () => ask({ type: 'picture' }).then(({ png }) => png),
  };
}

// ---- The material list.

// The view knows a material by the name the GLB gives it, which is the list's but for an empty
// name.
const viewName = (name) => name || '_';

function listMaterials(tag, view) {
  controls.materials.replaceChildren(
    ...tag.names.map((name, i) => {
      const row = document.createElement('div');
      row.className = 'material';
      row.dataset.name = viewName(name);
      const show = document.createElement('input');
      show.type = 'checkbox';
      show.checked = !tag.hidden.has(viewName(name));
      show.setAttribute('aria-label', `Show ${name}`);
      show.addEventListener('change', () => {
        if (show.checked) tag.hidden.delete(viewName(name));
        else tag.hidden.add(viewName(name));
        followHidden(tag, view);
      });
      const label = document.createElement('label');
      const choose = document.createElement('input');
      choose.type = 'radio';
      choose.name = 'material';
      choose.value = String(i);
      choose.checked = tag.selected === i;
      choose.addEventListener('change', () => choose.checked && select(tag, view, i));
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.setAttribute('aria-hidden', 'true');
      const colour = tag.colours?.get(viewName(name));
      if (colour) swatch.style.background = colour;
      label.append(choose, swatch, name);
      row.append(show, label);
      return row;
    }),
  );
  controls.isolate.disabled = tag.selected === null;
  controls.showAll.disabled = false;
}

function paintSwatches(tag) {
  for (const row of controls.materials.children) {
    const colour = tag.colours.get(row.dataset.name);
    if (colour) row.querySelector('.swatch').style.background = colour;
  }
}

// Materials of one name are drawn as one, so their boxes follow each other.
function followHidden(tag, view) {
  for (const row of controls.materials.children) row.firstChild.checked = !tag.hidden.has(row.dataset.name);
  view.hide([...tag.hidden]);
}

// The list scrolls to bring the row into the part of it on the screen, and the page stays
// where it is, so that the view does not move away from under the pointer that chose the
// surface; only where too little of the list is on the screen does the page scroll to the row.
function scrollToRow(row) {
  const list = controls.materials.getBoundingClientRect();
  const top = Math.max(list.top, 0);
  const bottom = Math.min(list.bottom, innerHeight);
  const box = row.getBoundingClientRect();
  if (bottom - top < box.height) row.scrollIntoView({ block: 'nearest' });
  else if (box.top < top) controls.materials.scrollTop -= top - box.top;
  else if (box.bottom > bottom) controls.materials.scrollTop += box.bottom - bottom;
}

function select(tag, view, index) {
  tag.selected = index;
  controls.isolate.disabled = index === null;
  const name = index === null ? null : viewName(tag.names[index]);
  view.select(name).then(() => document.dispatchEvent(new CustomEvent('vellumar:highlighted', { detail: { name } })));
}

// ---- Opening and converting.

// Files wait here to be read, one at a time and in the order they came.
const waiting = [];
let reading = false;

function openFiles(vellumar, view, files) {
  waiting.push(...files);
  if (!reading) readWaiting(vellumar, view);
}

async function readWaiting(vellumar, view) {
  reading = true;
  const failures = [];
  controls.error.replaceChildren();
  while (waiting.length > 0) {
    const file = waiting.shift();
    controls.status.textContent = `Reading ${file.name}…${waiting.length ? ` (${waiting.length} more waiting)` : ''}`;
    let names = null;
    setBusy(1);
    try {
      names = await vellumar.materials(file);
    } catch (e) {
      failures.push({ name: file.name, error: e });
      showErrors(failures);
    } finally {
      setBusy(-1);
    }
    if (names) addTag(vellumar, view, file, names);
  }
  reading = false;
  if (failures.length === 0 && current) {
    const { file, names } = current;
    controls.status.textContent = `${file.name}: ${names.length} material${names.length === 1 ? '' : 's'}.`;
  } else {
    controls.status.textContent = tags.length === 0 ? 'No tag is loaded.' : `${tags.length} tag${tags.length === 1 ? ' is' : 's are'} loaded.`;
  }
}

function addTag(vellumar, view, file, names) {
  // The same name again is the same tag opened again: it takes the old one's place, since the
  // two would be one name in a ZIP.
  const old = tags.findIndex((t) => t.file.name === file.name);
  const options = { format: 'glb', normals: true, texcoords: true, name: file.name };
  const tag = { file, names, options, hidden: new Set(), selected: null, colours: null };
  // The view's GLB has the options the boxes start with, so that a first Convert! to GLB takes
  // it; it is asked for before anything can press Convert!, so that the two wait for one
  // conversion.
  tag.glb = vellumar.convertToBlob(file, options);
  tag.glb.catch(() => {});
  if (old >= 0) tags[old] = tag;
  else tags.push(tag);
  listTags();
  setBusy(0);
  showTag(view, tag);
  // Convert! is ready for it from here.
  document.dispatchEvent(new CustomEvent('vellumar:listed', { detail: { name: file.name } }));
}

function listTags() {
  controls.tagsBox.hidden = tags.length < 2;
  controls.tags.replaceChildren(
    ...tags.map((tag, i) => {
      const option = document.createElement('option');
      option.textContent = tag.file.name;
      option.value = String(i);
      option.selected = tag === current;
      return option;
    }),
  );
}

async function showTag(view, tag) {
  current = tag;
  for (const option of controls.tags.options) option.selected = tags[Number(option.value)] === tag;
  listMaterials(tag, view);
  controls.empty.hidden = true;
  controls.cover.textContent = `Drawing ${tag.file.name}…`;
  controls.cover.hidden = false;
  controls.picture.disabled = true;
  controls.viewStatus.textContent = '';
  try {
    const glb = await tag.glb;
    if (current !== tag) return;
    const { triangles, colours } = await view.show(glb.data);
    if (current !== tag) return;
    tag.colours = new Map(colours);
    paintSwatches(tag);
    view.hide([...tag.hidden]);
    if (tag.selected !== null) view.select(viewName(tag.names[tag.selected]));
    controls.viewStatus.textContent = `${triangles.toLocaleString()} triangles.`;
    controls.picture.disabled = false;
    document.dispatchEvent(new CustomEvent('vellumar:drawn', { detail: { name: tag.file.name, triangles } }));
  } catch (e) {
    if (current === tag) controls.viewStatus.textContent = `${tag.file.name} cannot be shown: ${errorText(e)}`;
  } finally {
    if (current === tag) controls.cover.hidden = true;
  }
}

// The files a result is, each named as `vellumar-convert -o DIR/` names it.
function outputsOf(result) {
  const files = [{ name: result.name, blob: result.data }];
  if (result.companion) files.push({ name: result.companionName, blob: result.companion });
  return files;
}

async function convert(vellumar) {
  if (tags.length === 0) return;
  const format = controls.format.value;
  const mtl = format === 'obj' && controls.mtl.checked;
  controls.error.replaceChildren();
  setBusy(1);
  const files = [];
  const failures = [];
  try {
    for (const tag of [...tags]) {
      const options = { format, normals: controls.normals.checked, texcoords: controls.texcoords.checked, name: tag.file.name };
      const same = Object.keys(options).every((key) => options[key] === tag.options[key]);
      try {
        const result = await (same ? tag.glb : vellumar.convertToBlob(tag.file, { ...options, mtl, onProgress: showProgress }));
        files.push(...outputsOf(result));
      } catch (e) {
        failures.push({ name: tag.file.name, error: e });
      }
    }
    if (files.length === 1) {
      download(files[0].blob, files[0].name);
    } else if (files.length > 1) {
      const name = tags.length === 1 ? `${baseName(tags[0].file.name)}.zip` : 'tags.zip';
      download(await zipOf(files), name);
    }
    if (files.length > 0) {
      const done = tags.length - failures.length;
      const what = tags.length === 1 ? tags[0].file.name : `${failures.length ? `${done} of ` : ''}${tags.length} tags`;
      controls.status.textContent = `Converted ${what}.`;
    }
  } catch (e) {
    failures.push({ name: 'The download', error: e });
  } finally {
    showErrors(failures);
    setBusy(-1);
  }
}

// A picture of the view as it is, named after the tag.
async function savePicture(view) {
  if (!current) return;
  const name = `${baseName(current.file.name)}.png`;
  try {
    download(await view.picture(), name);
    controls.viewStatus.textContent = `Saved ${name}.`;
  } catch (e) {
    controls.viewStatus.textContent = `The picture could not be made: ${errorText(e)}`;
  }
}

// Tags dropped anywhere on the page open as if chosen; the view shows where they go.
function takeDrops(open) {
  let depth = 0;
  const mark = (on) => (controls.drop.hidden = !on);
  const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
  document.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    ++depth;
    mark(true);
  });
  document.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) mark(false);
  });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    mark(false);
    open([...e.dataTransfer.files]);
  });
}

// Tags opened from the file manager, where the page is installed and the browser offers it.
function takeLaunches(open) {
  if (!('launchQueue' in window)) return;
  window.launchQueue.setConsumer(async ({ files }) => {
    if (files?.length) open(await Promise.all(files.map((handle) => handle.getFile())));
  });
}

async function start() {
  // On a phone the list starts folded under the view.
  if (matchMedia('(max-width: 44rem)').matches) document.querySelector('.materials').open = false;
  let vellumar;
  try {
    vellumar = await createVellumar();
  } catch (e) {
    controls.status.textContent = `The converter could not start: ${e.message ?? e}`;
    return;
  }
  // Format offers what the core converts to, named as the windows' file dialogs name it.
  controls.format.replaceChildren(
    ...vellumar.formats.map(({ id, extension, label }) => {
      const option = document.createElement('option');
      option.value = id;
      option.textContent = `${label} (*${extension})`;
      return option;
    }),
  );
  followFormat();
  controls.format.addEventListener('change', followFormat);
  const view = startView(controls.canvas);
  controls.status.textContent = 'Open tags, or drop them on the page.';
  const open = (files) => files.length && openFiles(vellumar, view, files);
  controls.open.addEventListener('change', () => {
    open([...controls.open.files]);
    // The same file chosen again is a change again.
    controls.open.value = '';
  });
  controls.tags.addEventListener('change', () => {
    const tag = tags[Number(controls.tags.value)];
    if (tag && tag !== current) showTag(view, tag);
  });
  controls.isolate.addEventListener('click', () => {
    if (!current || current.selected === null) return;
    const keep = viewName(current.names[current.selected]);
    current.hidden = new Set(current.names.map(viewName).filter((n) => n !== keep));
    followHidden(current, view);
  });
  controls.showAll.addEventListener('click', () => {
    if (!current) return;
    current.hidden.clear();
    followHidden(current, view);
  });
  document.addEventListener('vellumar:picked', ({ detail: { name } }) => {
    if (!current) return;
    const index = name === null ? -1 : current.names.findIndex((n) => viewName(n) === name);
    for (const radio of controls.materials.querySelectorAll('input[type="radio"]')) radio.checked = Number(radio.value) === index;
    select(current, view, index >= 0 ? index : null);
    if (index >= 0) scrollToRow(controls.materials.children[index]);
    document.dispatchEvent(new CustomEvent('vellumar:selected', { detail: { name } }));
  });
  controls.convert.addEventListener('click', () => convert(vellumar));
  controls.picture.addEventListener('click', () => savePicture(view));
  takeDrops(open);
  takeLaunches(open);
  // Kept for the next visit, when there may be no network; where the browser keeps nothing
  // (a plain http address other than this machine's), the page works as before.
  navigator.serviceWorker?.register('./offline.js').catch(() => {});
  document.documentElement.dataset.ready = 'true';
}

start();
