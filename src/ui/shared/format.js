// Figures as people read them.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

export function bytes(n) {
  if (!Number.isFinite(n) || n < 0) return '—';
  let i = 0;
  while (n >= 1024 && i < UNITS.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(Math.round(n)) : n.toFixed(n >= 100 ? 0 : 1)) + ' ' + UNITS[i];
}

export const speed = (n) => bytes(n) + '/s';

// Three steps: fast (under 500 ms), slow, failed (no delay).
export function delayClass(ms) {
  if (!ms) return 'bad';
  return ms < 500 ? 'good' : 'slow';
}

export function date(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString().slice(0, 10);
}

export function since(iso, now = Date.now()) {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return '';
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min';
  return Math.floor(s / 3600) + ' h';
}

// The names that pass the search, in the chosen order: as listed, by delay (measured ones first,
// fastest first, failed ones after them, unmeasured last) or by name.
export function arrangeNodes(names, { search = '', sort = 'order', delays = {} } = {}) {
  const want = search.trim().toLowerCase();
  const kept = names.filter((n) => !want || n.toLowerCase().includes(want));
  if (sort === 'name') return [...kept].sort((a, b) => a.localeCompare(b));
  if (sort !== 'delay') return kept;
  const rank = (n) => {
    const d = delays[n];
    if (!d || d.testing || (!d.ms && !d.error)) return [2, 0];
    return d.ms ? [0, d.ms] : [1, 0];
  };
  return kept.map((n, i) => [n, rank(n), i])
    .sort((a, b) => a[1][0] - b[1][0] || a[1][1] - b[1][1] || a[2] - b[2]).map((x) => x[0]);
}
