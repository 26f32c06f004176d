// Validates many .gltf and .glb files in one run of node (one process per
// file would spend most of its time starting). Prints one line per file:
// "<errors> <file>", then the first error of each file that has any.
// Exit status: 0 when it could validate every file, 2 otherwise.
import { validateFile } from './report.mjs';

let failed = false;
for (const file of process.argv.slice(2)) {
  try {
    const report = await validateFile(file);
    console.log(`${report.issues.numErrors} ${file}`);
    const first = report.issues.messages.find((m) => m.severity === 0);
    if (first) console.log(`  ${first.code} ${first.pointer ?? ''}: ${first.message}`);
  } catch (error) {
    console.log(`unvalidated ${file}: ${error.message ?? error}`);
    failed = true;
  }
}
process.exit(failed ? 2 : 0);
