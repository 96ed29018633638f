// Runs the Khronos glTF validator over each GLB or .gltf named and passes only when it reports no
// error and no warning. Every issue is asked for (maxIssues 0): with a cap the report stops early
// and a file can look cleaner than it is. A .gltf's buffer is loaded from the file its uri names,
// so a uri that does not lead to that file is an error.
'use strict';
const fs = require('fs');
const path = require('path');
const validator = require('gltf-validator');

// A relative uri's percent-encoded bytes as the file name they stand for, whatever the bytes.
function fileOfUri(file, uri) {
  const bytes = [];
  for (let i = 0; i < uri.length; ++i) {
    if (uri[i] === '%') {
      bytes.push(parseInt(uri.substr(i + 1, 2), 16));
      i += 2;
    } else {
      bytes.push(...Buffer.from(uri[i], 'utf8'));
    }
  }
  return Buffer.concat([Buffer.from(path.dirname(file) + '/'), Buffer.from(bytes)]);
}

async function main(files) {
  if (files.length === 0) throw new Error('usage: node validate.js FILE.glb|FILE.gltf...');
  let failed = false;
  for (const file of files) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {
      uri: file,
      maxIssues: 0,
      format: file.endsWith('.gltf') ? 'gltf' : 'glb',
      externalResourceFunction: async (uri) => new Uint8Array(fs.readFileSync(fileOfUri(file, uri))),
    });
    const { numErrors, numWarnings, messages } = report.issues;
    for (const m of messages)
      if (m.severity <= 1) console.log(`${file}: ${m.code} ${m.pointer || ''}: ${m.message}`);
    console.log(`${file}: ${numErrors} errors, ${numWarnings} warnings, ` +
                `${report.issues.numInfos} infos, ${report.issues.numHints} hints`);
    if (numErrors || numWarnings) failed = true;
  }
  return failed ? 1 : 0;
}

main(process.argv.slice(2)).then((status) => process.exit(status), (e) => {
  console.error(e.message);
  process.exit(2);
});
