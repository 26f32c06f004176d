// Validates many .gltf and .glb files in one run of node (one process per
// file would spend most of its time starting). Prints one line per file:
// "<errors> <file>", then the first error of each file that has any.
// Exit status: 0 when it could validate every file, 2 otherwise.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import validator from 'gltf-validator';

let failed = false;
for (const file of process.argv.slice(2)) {
  try {
    const folder = path.dirname(path.resolve(file));
    const report = await validator.validateBytes(new Uint8Array(await readFile(file)), {
      uri: path.basename(file),
      maxIssues: 0,
      externalResourceFunction: async (uri) =>
        new Uint8Array(await readFile(path.join(folder, decodeURIComponent(uri)))),
    });
    console.log(`${report.issues.numErrors} ${file}`);
    const first = report.issues.messages.find((m) => m.severity === 0);
    if (first) console.log(`  ${first.code} ${first.pointer ?? ''}: ${first.message}`);
  } catch (error) {
    console.log(`unvalidated ${file}: ${error.message ?? error}`);
    failed = true;
  }
}
process.exit(failed ? 2 : 0);
