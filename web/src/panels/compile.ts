// Turns a panel's JSX source into plain script text. The page only transforms
// the text (one compile per distinct source, shared by every panel that
// uses it); the result runs inside the sandboxed frame of the panel's source.
import { transform } from 'sucrase';

const cache = new Map<string, string>();

export function compilePanel(source: string): string {
  let code = cache.get(source);
  if (code === undefined) {
    code = transform(source, { transforms: ['jsx'], jsxRuntime: 'classic', production: true }).code;
    if (cache.size > 500) cache.clear();
    cache.set(source, code);
  }
  return code;
}
