// Every tool's handler, by the tool's name.
import { arrow, line } from './line';
import { draw } from './draw';
import { ellipse, rect } from './box';
import { hand } from './pan';
import { select } from './select';
import { text } from './text';
import type { Tool } from './state';
import type { ToolHandler } from './types';

export const TOOL_HANDLERS: Record<Tool, ToolHandler> = { select, hand, draw, rect, ellipse, text, line, arrow };
