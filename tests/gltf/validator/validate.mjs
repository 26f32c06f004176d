// Validates one .gltf or .glb file with the official Khronos validator and
// prints "errors: N" (and each error) on stdout. Exit status: 0 when the
// file has no errors, 1 when it has some, 2 when it could not be validated.
import { validateFile } from './report.mjs';

const file = process.argv[2];
if (!file) {
  console.error('usage: node validate.mjs <file.gltf|file.glb>');
  process.exit(2);
}

try {
  const report = await validateFile(file);
  const errors = report.issues.messages.filter((m) => m.severity === 0);
  console.log(`errors: ${report.issues.numErrors}`);
  for (const e of errors) console.log(`${e.code} ${e.pointer ?? ''}: ${e.message}`);
  console.log(`warnings: ${report.issues.numWarnings}`);
  process.exit(report.issues.numErrors === 0 ? 0 : 1);
} catch (error) {
  console.error(`cannot validate ${file}: ${error.message ?? error}`);
  process.exit(2);
}
