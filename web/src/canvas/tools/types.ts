// What a tool is to the canvas: a handler for a press of the main button on
// the canvas, which begins a gesture that takes the pointer's moves and its
// release.
import type { ShapeRecord } from '../records';
import type { Editing } from '../TextEditor';
import type { ToolState } from './state';

/** One pointer event as a tool sees it. */
export interface PointerContext {
  e: React.PointerEvent;
  /** The pointer in canvas units. */
  x: number;
  y: number;
  /** The tool, colour and size as the canvas last rendered them. */
  tools: ToolState;
  sel: Set<string>;
  setSel(s: Set<string>): void;
  /** The shape being drawn, shown until the gesture ends. */
  draft: ShapeRecord | null;
  setDraft(r: ShapeRecord | null): void;
  edit(ed: Editing): void;
}

export interface Gesture {
  move?(c: PointerContext): void;
  up?(c: PointerContext): void;
}

export interface ToolHandler {
  /** The press it takes: of the main button on the canvas, not over a panel, unless it takes every press. */
  down(c: PointerContext): Gesture | null;
  /** Presses of any button, over panels too, are the tool's (the hand's). */
  takesEveryPress?: boolean;
}
