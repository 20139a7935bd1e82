// Writes a Brotli (.br) and a gzip (.gz) copy of every HTML, JavaScript and
// CSS file of the built client. Fonts are already compressed and get none.
import { readdirSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const out = fileURLToPath(new URL('../../web-client', import.meta.url));

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

let count = 0;
for (const file of walk(out)) {
  if (!/\.(html|js|css)$/.test(file)) continue;
  const bytes = readFileSync(file);
  writeFileSync(file + '.br', brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }));
  writeFileSync(file + '.gz', gzipSync(bytes, { level: 9 }));
  count += 1;
}
console.log(`precompressed ${count} files`);
