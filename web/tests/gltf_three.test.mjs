// The converter's .gltf and .bin as three.js reads them, against its GLB of the same tag: the
// same meshes, attributes, indices and colours. The .bin is found through the buffer's uri, as a
// browser would ask for it.
//   node --test gltf_three.test.mjs   with VELLUMAR_CONVERT, GLTF_CASES and SAMPLE_TAG set
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';

// Each test fails within ten minutes rather than holding the run: node 18's runner takes no
// --test-timeout.
const deadline = { timeout: 10 * 60000 };

// three.js's file loader reports progress with the browser's ProgressEvent, which node lacks.
globalThis.ProgressEvent ??= class extends Event {
  constructor(type, init = {}) {
    super(type);
    Object.assign(this, init);
  }
};

const { VELLUMAR_CONVERT: convert, GLTF_CASES: gltfCases, SAMPLE_TAG: sample } = process.env;
const work = mkdtempSync(join(tmpdir(), 'vellumar-gltf-three-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// What three.js made of a file, in plain values.
function meshes(gltf) {
  const found = [];
  gltf.scene.traverse((node) => {
    if (!node.isMesh) return;
    const attributes = {};
    for (const [name, a] of Object.entries(node.geometry.attributes)) attributes[name] = Array.from(a.array);
    found.push({
      name: node.name,
      material: node.material.name,
      colour: node.material.color.toArray(),
      attributes,
      index: Array.from(node.geometry.index.array),
    });
  });
  return found;
}

const parse = (data, path) => new GLTFLoader().parseAsync(data, path);

test('three.js reads each .gltf pair as the GLB of the same tag', deadline, async () => {
  const folder = join(work, 'tags');
  execFileSync('mkdir', ['-p', folder]);
  // A name whose uri must be escaped: a space, "#" and a letter beyond ASCII.
  copyFileSync(sample, join(folder, 'tower #1 é.scenario_structure_bsp'));
  execFileSync(gltfCases, [folder]);
  const tags = readdirSync(folder);
  assert.ok(tags.length >= 5);
  const asked = [];
  THREE.DefaultLoadingManager.setURLModifier((url) => {
    asked.push(url);
    return `data:application/octet-stream;base64,${readFileSync(join(folder, decodeURIComponent(url.slice(folder.length + 1)))).toString('base64')}`;
  });
  let seen = 0;
  for (const tag of tags) {
    const base = join(folder, tag.replace(/\.scenario_structure_bsp$/, ''));
    execFileSync(convert, ['-o', `${base}.glb`, join(folder, tag)]);
    execFileSync(convert, ['-o', `${base}.gltf`, join(folder, tag)]);
    const glb = readFileSync(`${base}.glb`);
    const fromGlb = meshes(await parse(glb.buffer.slice(glb.byteOffset, glb.byteOffset + glb.length), ''));
    const fromGltf = meshes(await parse(readFileSync(`${base}.gltf`, 'utf8'), `${folder}/`));
    assert.deepEqual(fromGltf, fromGlb, tag);
    seen += fromGlb.length;
  }
  assert.ok(seen > tags.length, `${seen} meshes`);
  assert.ok(asked.some((url) => url.endsWith('/tower%20%231%20%C3%A9.bin')), asked.join(' '));
});
