// vellumar.mjs under node against the native converter: every option set on the sample and the
// builder tags gives the converter's bytes, and damaged tags give its errors.
//   node --test module.test.mjs   with VELLUMAR_CONVERT, GLTF_CASES, SAMPLE_TAG and WEB_DIR set
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// Each test fails within ten minutes rather than holding the run: node 18's runner takes no
// --test-timeout.
const deadline = { timeout: 10 * 60000 };

const { VELLUMAR_CONVERT: convert, GLTF_CASES: gltfCases, SAMPLE_TAG: sample, WEB_DIR: web } = process.env;
const { createVellumar } = await import(pathToFileURL(join(web, 'vellumar.mjs')));
const vellumar = await createVellumar();

const work = mkdtempSync(join(tmpdir(), 'vellumar-web-module-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// The tags: the sample under a name with a space and a letter beyond ASCII, which the OBJ's
// library name and the GLB's node follow, and the builder tags, whose material names hold bytes
// from 128 to 255.
function tags() {
  const folder = join(work, 'tags');
  execFileSync('mkdir', ['-p', folder]);
  copyFileSync(sample, join(folder, 'my tower é.scenario_structure_bsp'));
  execFileSync(gltfCases, [folder]);
  return readdirSync(folder).map((name) => join(folder, name));
}

const optionSets = [];
for (const normals of [true, false])
  for (const texcoords of [true, false]) {
    for (const mtl of [false, true]) optionSets.push({ format: 'obj', normals, texcoords, mtl });
    optionSets.push({ format: 'glb', normals, texcoords });
    optionSets.push({ format: 'gltf', normals, texcoords });
  }

function converterArgs(o) {
  return [
    ...(o.format === 'glb' ? ['--glb'] : []),
    ...(o.normals ? [] : ['--no-normals']),
    ...(o.texcoords ? [] : ['--no-texcoords']),
    ...(o.mtl ? ['--mtl'] : []),
  ];
}

// The converter's files for a tag and options, written from a copy of the tag into a folder as
// -o DIR/ names them; a .gltf, which only its name picks, under the name the tag gives it there.
function converted(tag, o) {
  const folder = mkdtempSync(join(work, 'out-'));
  const name = tag.split('/').pop();
  copyFileSync(tag, join(folder, name));
  mkdirSync(join(folder, 'out'));
  const output = o.format === 'gltf' ? join('out', name.replace(/\.[^.]*$/, '.gltf')) : 'out/';
  execFileSync(convert, [...converterArgs(o), '-o', output, name], { cwd: folder });
  const files = readdirSync(join(folder, 'out'));
  assert.ok(files.length <= 2, files.join(' '));
  const main = files.find((f) => f.endsWith(`.${o.format}`));
  const companion = files.find((f) => f !== main) ?? null;
  const read = (file) => readFileSync(join(folder, 'out', file));
  return { folder, name: main, data: read(main), companion: companion && read(companion), companionName: companion };
}

test('every option set gives the converter bytes', deadline, async () => {
  const all = tags();
  assert.ok(all.length >= 5);
  for (const tag of all) {
    const name = tag.split('/').pop();
    const bytes = readFileSync(tag);
    // A Blob given again is converted from the tag loaded the first time, under any name.
    const blob = new Blob([bytes]);
    for (const [i, o] of optionSets.entries()) {
      const want = converted(tag, o);
      // Every other set as Blobs, made from the module's memory rather than copied out of it.
      const asBlobs = i % 2 === 1;
      const got = await (asBlobs ? vellumar.convertToBlob : vellumar.convert)(i % 3 ? blob : bytes, { ...o, name });
      const what = `${name} ${JSON.stringify(o)}${asBlobs ? ' as Blobs' : ''}`;
      const bytesOf = async (result) => {
        assert.equal(result instanceof Blob, asBlobs, what);
        return Buffer.from(asBlobs ? await result.arrayBuffer() : result);
      };
      assert.ok((await bytesOf(got.data)).equals(want.data), `${what}: the ${o.format} differs`);
      assert.equal(got.name, want.name, what);
      assert.equal(got.companionName, want.companionName, what);
      if (want.companion) assert.ok((await bytesOf(got.companion)).equals(want.companion), `${what}: ${want.companionName} differs`);
      else assert.equal(got.companion, null, what);
      if (o.mtl) {
        assert.equal(got.mtlName, want.companionName, what);
        assert.equal(got.mtl, got.companion, what);
      } else {
        assert.equal(got.mtl, null, what);
        assert.equal(got.mtlName, null, what);
      }
      rmSync(want.folder, { recursive: true });
    }
  }
});

// Windows-1252 from 0x80 to 0x9F; the five bytes it leaves unassigned are U+FFFD, as in the
// windows (the web's own decoder makes them control characters instead).
const from0x80 = '€\uFFFD‚ƒ„…†‡ˆ‰Š‹Œ\uFFFDŽ\uFFFD\uFFFD‘’“”•–—˜™š›œ\uFFFDžŸ';
const windows1252 = (bytes) =>
  Array.from(bytes, (b) => (b >= 0x80 && b < 0xa0 ? from0x80[b - 0x80] : String.fromCharCode(b))).join('');

test('the material names are the converter list, read as Windows-1252', deadline, async () => {
  let beyondAscii = 0;
  for (const tag of tags()) {
    const raw = execFileSync(convert, ['--list', tag]);
    const want = windows1252(raw).split('\n').slice(0, -1);
    const got = await vellumar.materials(readFileSync(tag));
    assert.deepEqual(got, want, tag);
    beyondAscii += got.filter((n) => /[^\x00-\x7F]/.test(n)).length;
  }
  assert.ok(beyondAscii > 0);
});

// Damaged tags: every 37th prefix of the sample, and the sample with one count or length made
// huge or negative; each must fail as the converter fails, with its number and description.
function damaged() {
  const good = readFileSync(sample);
  const out = [];
  for (let n = 0; n < good.length; n += 37) out.push({ what: `the first ${n} bytes`, bytes: good.subarray(0, n) });
  for (const at of [72, 228, 252, 288, 300, 312, 324]) {
    for (const value of [0x7fffffff, 0xffffffff, 0x00010000]) {
      const bytes = Buffer.from(good);
      bytes.writeUInt32BE(value, at);
      out.push({ what: `0x${value.toString(16)} at ${at}`, bytes });
    }
  }
  return out;
}

// Each call beside the converter run that does the same.
const calls = [
  { args: ['--list'], run: (bytes) => vellumar.materials(bytes) },
  { args: ['-o', 'damaged.obj'], run: (bytes) => vellumar.convert(bytes, { format: 'obj', name: 'damaged.tag' }) },
  { args: ['-o', 'damaged.glb'], run: (bytes) => vellumar.convert(bytes, { format: 'glb', name: 'damaged.tag' }) },
  { args: ['-o', 'damaged.gltf'], run: (bytes) => vellumar.convert(bytes, { format: 'gltf', name: 'damaged.tag' }) },
];

test('a damaged tag fails with the converter error', deadline, async () => {
  let failures = 0;
  for (const { what, bytes } of damaged()) {
    writeFileSync(join(work, 'damaged.tag'), bytes);
    for (const call of calls) {
      const run = spawnSync(convert, [...call.args, 'damaged.tag'], { cwd: work });
      if (run.status === 0) {
        // A change that leaves a tag the converter takes: the module takes it alike.
        const got = await call.run(bytes);
        if (call.args[0] === '-o') {
          assert.ok(Buffer.from(got.data).equals(readFileSync(join(work, call.args[1]))), what);
          if (got.companion) assert.ok(Buffer.from(got.companion).equals(readFileSync(join(work, got.companionName))), what);
        }
        else assert.deepEqual(got, windows1252(run.stdout).split('\n').slice(0, -1), what);
        continue;
      }
      const message = run.stderr.toString();
      const match = /^vellumar-convert: damaged\.tag: error (\d+): (.*)\n$/.exec(message);
      assert.ok(match, `${what}: ${message}`);
      ++failures;
      await assert.rejects(call.run(bytes), (e) => {
        assert.ok(e instanceof Error);
        assert.equal(e.number, Number(match[1]), what);
        assert.equal(e.description, match[2], what);
        assert.equal(e.message, `Error ${match[1]}: ${match[2]}`);
        return true;
      });
    }
  }
  assert.ok(failures > 60, `only ${failures} calls failed`);
});

test('the GLB node and the library follow the name given', deadline, async () => {
  const blob = new Blob([readFileSync(sample)]);
  for (const name of ['a.scenario_structure_bsp', 'b c.scenario_structure_bsp']) {
    const glb = Buffer.from((await vellumar.convert(blob, { format: 'glb', name })).data);
    assert.ok(glb.includes(`"name":"${name.split('.')[0]}"`), name);
    const obj = await vellumar.convert(blob, { mtl: true, name });
    assert.equal(obj.mtlName, name.split('.')[0].replace(' ', '_') + '.mtl');
    assert.ok(Buffer.from(obj.data).toString('latin1').startsWith(`mtllib ${obj.mtlName}`));
  }
});

// The table the page names its choices and downloads from is the one the converter names its
// files by: each format's output and companion carry its extensions.
test('the formats name the files as the converter does', deadline, async () => {
  assert.deepEqual(
    vellumar.formats.map((row) => row.id),
    ['obj', 'glb', 'gltf'],
  );
  const bytes = readFileSync(sample);
  for (const row of vellumar.formats) {
    assert.ok(row.label.length > 0, row.id);
    const got = await vellumar.convert(bytes, { format: row.id, mtl: row.id === 'obj', name: 'a b.scenario_structure_bsp' });
    assert.equal(got.name, `a b${row.extension}`, row.id);
    assert.equal(got.companionName, row.companion && `a${row.id === 'obj' ? '_' : ' '}b${row.companion}`, row.id);
  }
});

test('options the converter refuses are refused', deadline, async () => {
  const bytes = readFileSync(sample);
  await assert.rejects(vellumar.convert(bytes, { format: 'glb', mtl: true }), TypeError);
  await assert.rejects(vellumar.convert(bytes, { format: 'gltf', mtl: true }), TypeError);
  await assert.rejects(vellumar.convert(bytes, { format: 'fbx' }), TypeError);
  await assert.rejects(vellumar.materials('not bytes'), TypeError);
});
