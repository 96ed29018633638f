// Runs the Khronos glTF validator over each GLB named and passes only when it reports no error
// and no warning. Every issue is asked for (maxIssues 0): with a cap the report stops early and
// a file can look cleaner than it is.
'use strict';
const fs = require('fs');
const validator = require('gltf-validator');

async function main(files) {
  if (files.length === 0) throw new Error('usage: node validate.js FILE.glb...');
  let failed = false;
  for (const file of files) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {
      uri: file,
      maxIssues: 0,
      format: 'glb',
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
