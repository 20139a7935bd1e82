// Draws one shape record as SVG, in canvas units.
import { memo } from 'react';
import { endsOf, pointsOf, shapeBox, type OutlineOf, type ShapeRecord } from './records';
import { num } from '../protocol';

const DEFAULT_STROKE = '#e4e4e7';

export function pathOf(pts: [number, number][]) {
  if (!pts.length) return '';
  if (pts.length < 3) return 'M' + pts.map((p) => p.join(' ')).join(' L');
  // Smooth freehand strokes through the midpoints.
  let d = `M${pts[0][0]} ${pts[0][1]}`;
  for (let i = 1; i < pts.length - 1; i++) {
    const mx = (pts[i][0] + pts[i + 1][0]) / 2, my = (pts[i][1] + pts[i + 1][1]) / 2;
    d += ` Q${pts[i][0]} ${pts[i][1]} ${mx} ${my}`;
  }
  const last = pts[pts.length - 1];
  return d + ` L${last[0]} ${last[1]}`;
}

interface Props {
  r: ShapeRecord;
  outlineOf: OutlineOf;
  version: number; // re-render bound arrows when anything moves
}

export const ShapeView = memo(function ShapeView({ r, outlineOf }: Props) {
  const color = typeof r.props.color === 'string' ? r.props.color : DEFAULT_STROKE;
  const fill = typeof r.props.fill === 'string' ? r.props.fill : 'none';
  const size = num(r.props.size, 2);
  const common = { 'data-shape-id': r.id, opacity: r.opacity, className: 'kv-shape' } as const;
  const b = shapeBox(r);
  const rot = r.rotation ? `rotate(${(r.rotation * 180) / Math.PI} ${b.x + b.w / 2} ${b.y + b.h / 2})` : undefined;
  switch (r.type) {
    case 'ellipse':
      return <ellipse {...common} transform={rot} cx={b.x + b.w / 2} cy={b.y + b.h / 2} rx={Math.abs(b.w / 2)} ry={Math.abs(b.h / 2)}
        stroke={color} strokeWidth={size} fill={fill} />;
    case 'draw':
      return <path {...common} transform={rot} d={pathOf(pointsOf(r).map(([x, y]) => [r.x + x, r.y + y]))} stroke={color}
        strokeWidth={size} fill="none" strokeLinecap="round" strokeLinejoin="round" />;
    case 'text': {
      const fs = num(r.props.size, 20);
      const lines = String(r.props.text ?? '').split('\n');
      return (
        <text {...common} transform={rot} x={r.x} y={r.y} fill={color} fontSize={fs} dominantBaseline="hanging">
          {lines.map((l, i) => <tspan key={i} x={r.x} dy={i ? fs * 1.25 : 0}>{l || ' '}</tspan>)}
        </text>
      );
    }
    case 'line':
    case 'arrow': {
      const [a, e] = endsOf(r, outlineOf);
      const ang = Math.atan2(e[1] - a[1], e[0] - a[0]);
      const head = Math.max(10, size * 4);
      const h1 = [e[0] - head * Math.cos(ang - 0.45), e[1] - head * Math.sin(ang - 0.45)];
      const h2 = [e[0] - head * Math.cos(ang + 0.45), e[1] - head * Math.sin(ang + 0.45)];
      return (
        <g {...common}>
          <path d={`M${a[0]} ${a[1]} L${e[0]} ${e[1]}`} stroke="transparent" strokeWidth={Math.max(12, size * 4)} fill="none" />
          <path className="kv-arrow-line" d={`M${a[0]} ${a[1]} L${e[0]} ${e[1]}`} stroke={color} strokeWidth={size} fill="none" strokeLinecap="round" />
          {r.type === 'arrow' && <path d={`M${h1[0]} ${h1[1]} L${e[0]} ${e[1]} L${h2[0]} ${h2[1]}`} stroke={color}
            strokeWidth={size} fill="none" strokeLinecap="round" strokeLinejoin="round" />}
          {typeof r.props.label === 'string' && r.props.label && (
            <text x={(a[0] + e[0]) / 2} y={(a[1] + e[1]) / 2 - 6} fill={color} fontSize={13} textAnchor="middle">{r.props.label}</text>
          )}
        </g>
      );
    }
    case 'image':
      return <image {...common} transform={rot} href={String(r.props.src ?? '')} x={b.x} y={b.y} width={b.w} height={b.h} preserveAspectRatio="xMidYMid meet" />;
    default:
      return <rect {...common} transform={rot} x={Math.min(b.x, b.x + b.w)} y={Math.min(b.y, b.y + b.h)} width={Math.abs(b.w)} height={Math.abs(b.h)}
        rx={num(r.props.radius, 6)} stroke={color} strokeWidth={size} fill={fill} />;
  }
});
