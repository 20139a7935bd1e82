// The drawing tools and the current style, shared by the toolbar and canvas.
import { createStore } from '../../store/external';

export type Tool = 'select' | 'hand' | 'draw' | 'rect' | 'ellipse' | 'text' | 'line' | 'arrow';

export const TOOLS: { tool: Tool; key: string; label: string; icon: string }[] = [
  { tool: 'select', key: 'v', label: 'Select', icon: '↖' },
  { tool: 'hand', key: 'h', label: 'Pan', icon: '✥' },
  { tool: 'draw', key: 'p', label: 'Draw', icon: '✎' },
  { tool: 'rect', key: 'r', label: 'Rectangle', icon: '▭' },
  { tool: 'ellipse', key: 'o', label: 'Ellipse', icon: '◯' },
  { tool: 'text', key: 't', label: 'Text', icon: 'T' },
  { tool: 'line', key: 'l', label: 'Line', icon: '╱' },
  { tool: 'arrow', key: 'a', label: 'Arrow', icon: '→' },
];

export const COLORS = ['#e4e4e7', '#f87171', '#fbbf24', '#34d399', '#60a5fa', '#a78bfa', '#f472b6'];

export interface ToolState {
  tool: Tool;
  color: string;
  size: number;
}

const tools = createStore<ToolState>({ tool: 'select', color: COLORS[0], size: 2 });

export const getTools = tools.get;
export function setTools(p: Partial<ToolState>) {
  tools.set({ ...tools.get(), ...p });
}
export const useTools = () => tools.use();
