// vellumar.mjs under node at the edges of what it can take in: a tag bigger than the WebAssembly
// heap can hold, a File whose stream gives another number of bytes than its size, and a worker
// that dies. Each fails with the converter's number and description, and the next call still
// works.
//   node --test limits.test.mjs   with SAMPLE_TAG and WEB_DIR set
import { File } from 'node:buffer';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { Worker as Thread } from 'node:worker_threads';

// Each test fails within ten minutes rather than holding the run: node 18's runner takes no
// --test-timeout.
const deadline = { timeout: 10 * 60000 };

const { SAMPLE_TAG: sample, WEB_DIR: web } = process.env;
const { createVellumar, createVellumarWithWorker } = await import(pathToFileURL(join(web, 'vellumar.mjs')));
const vellumar = await createVellumar();
const good = readFileSync(sample);
const names = await vellumar.materials(good);

// A File as the page has it, whose size and stream are its own to tell: `chunks` are what the
// stream gives, and `pulled` counts the chunks it gave.
class StubFile extends Blob {
  constructor(name, size, chunks) {
    super([]);
    this.name = name;
    this.claimed = size;
    this.chunks = chunks;
    this.pulled = 0;
  }
  get size() {
    return this.claimed;
  }
  stream() {
    return new ReadableStream({
      pull: (controller) => {
        if (this.pulled === this.chunks.length) return controller.close();
        controller.enqueue(this.chunks[this.pulled++]);
      },
    });
  }
}

// The call fails with the converter's error, and the calls after it work: the tag loads with the
// same names as before, and converts.
async function failsThenRecovers(call, number, description) {
  await assert.rejects(call, (e) => {
    assert.ok(e instanceof Error, String(e));
    assert.equal(e.number, number, e.message);
    assert.match(e.description, description);
    assert.equal(e.message, `Error ${e.number}: ${e.description}`);
    return true;
  });
  assert.deepEqual(await vellumar.materials(new Uint8Array(good)), names);
  await vellumar.convert(new Uint8Array(good), { format: 'glb' });
}

test('a tag bigger than the heap can hold is out of memory before anything is read', deadline, async () => {
  // 4 GB, just below, at and past 32 bits, and far beyond. A little is on offer to read, in
  // chunks of 64 KB, which none of them may take.
  const chunk = new Uint8Array(1 << 16).fill(0xab);
  for (const size of [2 ** 32 - 2, 2 ** 32 - 1, 2 ** 32, 2 ** 32 + 1, 2 ** 40, Number.MAX_SAFE_INTEGER]) {
    const file = new StubFile('huge.scenario_structure_bsp', size, [chunk, chunk, chunk, chunk]);
    await failsThenRecovers(vellumar.materials(file), 7, /^Out of memory: loading the file needs \d+ MB/);
    assert.equal(file.pulled, 0, `${size}: read ${file.pulled} chunks`);
  }
});

test('a File whose stream gives more or fewer bytes than its size changed while being read', deadline, async () => {
  const name = 'changing.scenario_structure_bsp';
  const half = good.length >> 1;
  const cases = [
    { what: 'fewer', size: good.length + 100, chunks: [good.subarray(0, half), good.subarray(half)], says: 'shrank' },
    { what: 'none', size: good.length, chunks: [], says: 'shrank' },
    { what: 'more, in the last chunk', size: good.length - 100, chunks: [good.subarray(0, half), good.subarray(half)], says: 'changed' },
    { what: 'more, in one chunk', size: 10, chunks: [good], says: 'changed' },
  ];
  for (const c of cases) {
    const file = new StubFile(name, c.size, c.chunks);
    const reason = new RegExp(`^Cannot read ${name}: the file ${c.says} while being read$`);
    await failsThenRecovers(vellumar.convert(file, { format: 'glb' }), 75, reason);
  }
  // The same File, read as it is, loads as its bytes do.
  const whole = new StubFile(name, good.length, [good.subarray(0, half), good.subarray(half)]);
  assert.deepEqual(await vellumar.materials(whole), names);
});

// A browser's Worker as far as the module uses one, on a thread of node's: the messages, the error
// of a script that fails, terminate. The thread's fetch reads files, as a browser's fetches the
// page's, and its messages wait until the script has run, as a browser's do.
const threadStart = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { readFile } = require('node:fs/promises');
  globalThis.self = globalThis;
  globalThis.postMessage = (data, transfer) => parentPort.postMessage(data, transfer);
  globalThis.fetch = async (url) =>
    new Response(await readFile(new URL(url)), { headers: { 'content-type': 'application/wasm' } });
  const early = [];
  let deliver = (data) => early.push(data);
  parentPort.on('message', (data) => deliver(data));
  import(workerData.url).then(() => {
    deliver = (data) => self.onmessage({ data });
    early.forEach(deliver);
  });
`;
class ThreadWorker {
  constructor(url, resourceLimits) {
    this.thread = new Thread(threadStart, { eval: true, workerData: { url: String(url) }, resourceLimits });
    this.thread.on('message', (data) => this.onmessage?.({ data }));
    this.thread.on('error', (e) => this.onerror?.({ message: e.message }));
    this.thread.on('exit', () => (this.ended = true));
  }
  postMessage(data, transfer) {
    this.thread.postMessage(data, transfer);
  }
  terminate() {
    this.terminated = true;
    this.thread.terminate();
  }
}

test('a worker that dies fails every call it holds with a numbered error, and the next call gets a fresh one', deadline, async () => {
  const folder = mkdtempSync(join(tmpdir(), 'vellumar-workers.'));
  const started = [];
  try {
    // Stand-ins that answer the table of formats and die on the second call they hold: by an
    // uncaught error, and by running out of memory under a small heap.
    const standIn = (name, death) => {
      writeFileSync(
        join(folder, name),
        `let held = 0;
        self.onmessage = ({ data }) => {
          if (data.call === 'formatTable') return postMessage({ id: data.id, result: [] });
          if (++held === 2) setTimeout(() => { ${death} });
        };`,
      );
      return pathToFileURL(join(folder, name));
    };
    const throws = standIn('throws.mjs', "throw new Error('the stand-in broke');");
    const hungry = standIn('hungry.mjs', 'const hoard = []; for (;;) hoard.push(new Array(4096).fill(hoard.length));');
    // The real worker, beside a core whose .wasm is missing.
    const bare = join(folder, 'bare');
    mkdirSync(bare);
    for (const file of ['convert-worker.mjs', 'core.mjs', 'vellumar-core.mjs']) copyFileSync(join(web, file), join(bare, file));
    const real = pathToFileURL(join(web, 'convert-worker.mjs'));
    const plan = [
      [throws, 75, /^The converter's worker failed: the stand-in broke$/],
      [hungry, 7, /^Out of memory: the converter's worker ran out of memory \(.*out of memory.*\)$/i],
      [pathToFileURL(join(bare, 'convert-worker.mjs')), 75, /^The converter's worker failed: the converter could not be loaded: /],
      [real],
    ];
    const vellumar = await createVellumarWithWorker(() => {
      const [url] = plan[started.length];
      started.push(new ThreadWorker(url, url === hungry ? { maxOldGenerationSizeMb: 16 } : undefined));
      return started.at(-1);
    });
    // The same File throughout: each fresh worker must be sent its bytes, not told it has them.
    const file = new File([good], 'level.scenario_structure_bsp');
    for (const [url, number, description] of plan.slice(0, -1)) {
      const pending = [vellumar.materials(file), vellumar.convert(file, { format: 'glb' })];
      for (const call of pending) {
        await assert.rejects(call, (e) => {
          assert.ok(e instanceof Error, String(e));
          assert.equal(e.number, number, `${url}: ${e.message}`);
          assert.match(e.description, description);
          assert.equal(e.message, `Error ${e.number}: ${e.description}`);
          return true;
        });
      }
      assert.ok(started.at(-1).terminated, `${url}: the failed worker is ended`);
    }
    assert.deepEqual(await vellumar.materials(file), names);
    const glb = await vellumar.convert(file, { format: 'glb' });
    assert.deepEqual(glb.data, (await vellumar.convert(new Uint8Array(good), { format: 'glb' })).data);
    // A caller's mistake stays a TypeError, as without a worker, and ends no worker.
    await assert.rejects(vellumar.convert(file, { format: 'stl' }), TypeError);
    assert.equal(started.length, plan.length);
  } finally {
    // A worker left running, after a failure too, would hold the test's process open.
    for (const worker of started) worker.terminate();
    rmSync(folder, { recursive: true, force: true });
  }
});
