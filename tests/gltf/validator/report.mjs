// The official Khronos validator's report on one .gltf or .glb file, with
// external buffers and images read beside the file, as a viewer would.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import validator from 'gltf-validator';

export async function validateFile(file) {
  const folder = path.dirname(path.resolve(file));
  return validator.validateBytes(new Uint8Array(await readFile(file)), {
    uri: path.basename(file),
    maxIssues: 0,
    externalResourceFunction: async (uri) =>
      new Uint8Array(await readFile(path.join(folder, decodeURIComponent(uri)))),
  });
}
