// The live traffic chart: upload and download of the last seconds on a canvas.
import { useEffect, useRef } from 'preact/hooks';
import { speed } from './format.js';

const COLORS = { down: '#3fd0c9', up: '#f6b94d' };

function draw(canvas, points, capacity) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (!w || !h) return;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  const top = Math.max(1024, ...points.map((p) => Math.max(p.up, p.down)));
  const pad = 22;
  g.strokeStyle = 'rgba(255,255,255,0.08)';
  g.fillStyle = 'rgba(255,255,255,0.45)';
  g.font = '11px system-ui, sans-serif';
  for (let i = 0; i <= 3; i++) {
    const y = pad + ((h - 2 * pad) * i) / 3;
    g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke();
    g.fillText(speed((top * (3 - i)) / 3), 6, y - 4);
  }
  const x = (i) => w - ((points.length - 1 - i) * w) / (capacity - 1);
  const y = (v) => h - pad - ((h - 2 * pad) * v) / top;
  for (const key of ['down', 'up']) {
    if (points.length < 2) break;
    g.beginPath();
    points.forEach((p, i) => (i ? g.lineTo(x(i), y(p[key])) : g.moveTo(x(i), y(p[key]))));
    g.strokeStyle = COLORS[key];
    g.lineWidth = 2;
    g.stroke();
    g.lineTo(x(points.length - 1), h - pad);
    g.lineTo(x(0), h - pad);
    g.closePath();
    const grad = g.createLinearGradient(0, pad, 0, h - pad);
    grad.addColorStop(0, COLORS[key] + '55');
    grad.addColorStop(1, COLORS[key] + '00');
    g.fillStyle = grad;
    g.fill();
  }
}

export function TrafficChart({ points, capacity = 60 }) {
  const ref = useRef(null);
  const latest = useRef({ points, capacity });
  latest.current = { points, capacity };
  useEffect(() => { if (ref.current) draw(ref.current, points, capacity); }, [points, capacity]);
  // A resize is drawn at once at the new size: the old bitmap stretched with the canvas
  // (labels too) until the next point arrived, for ever while no traffic flowed.
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas || typeof ResizeObserver === 'undefined') return undefined;
    const watch = new ResizeObserver(() => draw(canvas, latest.current.points, latest.current.capacity));
    watch.observe(canvas);
    return () => watch.disconnect();
  }, []);
  const last = points[points.length - 1] || { up: 0, down: 0 };
  return (
    <div class="chart">
      <div class="chart-legend">
        <span class="dot down" /> Download <b data-test="rate-down">{speed(last.down)}</b>
        <span class="dot up" /> Upload <b data-test="rate-up">{speed(last.up)}</b>
      </div>
      <canvas ref={ref} data-test="traffic-chart" data-points={points.length}
        data-last-down={last.down} />
    </div>
  );
}
