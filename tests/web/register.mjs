// node --import ./tests/web/register.mjs: TypeScript modules of web/src.
import { register } from 'node:module';

register('./ts_loader.mjs', import.meta.url);
