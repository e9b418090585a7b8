// The running core's rules in order, with the proxy each sends to and how often it matched.
import { useEffect } from 'preact/hooks';
import { refreshRules } from '../state.js';
import { act, Empty } from './common.jsx';

export function Rules({ s }) {
  useEffect(() => {
    if (!s.running) return undefined;
    refreshRules().catch(() => {});
    const timer = setInterval(() => refreshRules().catch(() => {}), 2000);
    return () => clearInterval(timer);
  }, [s.running, s.controller]);
  if (!s.running) return <Empty>The rules show while the core runs.</Empty>;
  return (
    <div class="rules">
      <div class="toolbar">
        <button data-test="rules-refresh" onClick={act(refreshRules)}>Refresh</button>
        <span class="sub" data-test="rule-count">{s.rules.length} rules</span>
      </div>
      <table data-test="rule-table">
        <thead><tr><th>#</th><th>Type</th><th>Payload</th><th>Proxy</th><th class="num">Hits</th></tr></thead>
        <tbody>
          {s.rules.map((r) => (
            <tr data-rule={r.index}>
              <td class="num">{r.index}</td><td>{r.type}</td><td>{r.payload}</td><td>{r.proxy}</td>
              <td class="num" data-test="rule-hits">{r.hits == null ? '' : r.hits}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
