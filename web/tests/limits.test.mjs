// vellumar.mjs under node at the edges of what it can take in: a tag bigger than the WebAssembly
// heap can hold, and a File whose stream gives another number of bytes than its size. Each fails
// with the converter's number and description, and the next call still works.
//   node --test limits.test.mjs   with SAMPLE_TAG and WEB_DIR set
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { SAMPLE_TAG: sample, WEB_DIR: web } = process.env;
const { createVellumar } = await import(pathToFileURL(join(web, 'vellumar.mjs')));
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

test('a tag bigger than the heap can hold is out of memory before anything is read', async () => {
  // 4 GB, just below, at and past 32 bits, and far beyond. A little is on offer to read, in
  // chunks of 64 KB, which none of them may take.
  const chunk = new Uint8Array(1 << 16).fill(0xab);
  for (const size of [2 ** 32 - 2, 2 ** 32 - 1, 2 ** 32, 2 ** 32 + 1, 2 ** 40, Number.MAX_SAFE_INTEGER]) {
    const file = new StubFile('huge.scenario_structure_bsp', size, [chunk, chunk, chunk, chunk]);
    await failsThenRecovers(vellumar.materials(file), 7, /^Out of memory: loading the file needs \d+ MB/);
    assert.equal(file.pulled, 0, `${size}: read ${file.pulled} chunks`);
  }
});

test('a File whose stream gives more or fewer bytes than its size changed while being read', async () => {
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
