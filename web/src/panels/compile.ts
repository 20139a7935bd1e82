// Turns a panel's JSX source into a component function.
import { transform } from 'sucrase';
import * as React from 'react';

const cache = new Map<string, (globals: Record<string, unknown>) => React.ComponentType<never>>();

const HOOKS = ['useState', 'useEffect', 'useRef', 'useMemo', 'useCallback', 'useLayoutEffect', 'useReducer', 'useContext', 'useId'] as const;

export function compilePanel(source: string, globals: Record<string, unknown>): React.ComponentType<never> {
  let factory = cache.get(source);
  if (!factory) {
    const code = transform(source, { transforms: ['jsx'], jsxRuntime: 'classic', production: true }).code;
    const names = ['React', ...HOOKS, '__globals'];
    // The source defines `Component`; a default export or a last expression is not supported.
    const body = `"use strict";\nconst { ${'${__keys}'} } = __globals;\n${code}\n;return typeof Component === "function" ? Component : undefined;`;
    factory = (g: Record<string, unknown>) => {
      const keys = Object.keys(g).filter((k) => /^[A-Za-z_$][\w$]*$/.test(k));
      const fn = new Function(...names, body.replace('${__keys}', keys.join(', ') || '__none'));
      const comp = fn(React, ...HOOKS.map((h) => (React as unknown as Record<string, unknown>)[h]), { __none: undefined, ...g });
      if (typeof comp !== 'function') throw new Error('the panel source defines no function Component');
      return comp as React.ComponentType<never>;
    };
    cache.set(source, factory);
  }
  return factory(globals);
}
