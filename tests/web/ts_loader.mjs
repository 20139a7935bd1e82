// Lets node's own test runner import the web client's TypeScript modules:
// each .ts/.tsx file is stripped of its types by sucrase (already a
// dependency of the client), and extensionless relative imports find their
// .ts or .tsx file as Vite's resolver does.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { transform } = require('sucrase');

const isTs = (url) => /\.tsx?$/.test(url);

export async function resolve(specifier, context, next) {
  const relative = specifier.startsWith('./') || specifier.startsWith('../');
  if (relative && context.parentURL && isTs(context.parentURL) && !/\.[cm]?[jt]sx?$/.test(specifier)) {
    for (const ext of ['.ts', '.tsx', '/index.ts']) {
      try {
        return await next(specifier + ext, context);
      } catch {
        // try the next form
      }
    }
  }
  return next(specifier, context);
}

export async function load(url, context, next) {
  if (!isTs(url)) return next(url, context);
  const filePath = fileURLToPath(url);
  const { code } = transform(await readFile(filePath, 'utf8'), {
    transforms: url.endsWith('.tsx') ? ['typescript', 'jsx'] : ['typescript'],
    jsxRuntime: 'automatic',
    production: true,
    filePath,
  });
  return { format: 'module', source: code, shortCircuit: true };
}
