// Live connections, closed one by one or all at once.
import { useState } from 'preact/hooks';
import { bytes, since } from '../../shared/format.js';
import { closeAllConnections, closeConnection } from '../state.js';
import { act, Empty } from './common.jsx';

const hostOf = (m) => `${m.host || m.destinationIP || ''}:${m.destinationPort || ''}`;

export function Connections({ s }) {
  const [filter, setFilter] = useState('');
  const f = filter.toLowerCase();
  const rows = s.connections.filter((c) => !f || JSON.stringify(c).toLowerCase().includes(f));
  return (
    <div>
      <div class="toolbar">
        <input class="field" placeholder="Filter" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
        <span class="sub" data-test="connection-count">{s.connections.length} open</span>
        <button class="danger" data-test="close-all" disabled={!s.connections.length}
          onClick={act(closeAllConnections)}>Close all</button>
      </div>
      {!s.running ? <Empty>The core is not running.</Empty> : null}
      <table class="table">
        <thead><tr><th>Host</th><th>Network</th><th>Chain</th><th>Rule</th><th>↓</th><th>↑</th><th>Age</th><th /></tr></thead>
        <tbody>
          {rows.map((c) => {
            const m = c.metadata || {};
            return (
              <tr data-connection={c.id} data-host={hostOf(m)}>
                <td>{hostOf(m)}</td>
                <td>{m.network}</td>
                <td>{(c.chains || []).slice().reverse().join(' → ')}</td>
                <td>{c.rule}{c.rulePayload ? ` (${c.rulePayload})` : ''}</td>
                <td>{bytes(c.download || 0)}</td>
                <td>{bytes(c.upload || 0)}</td>
                <td>{since(c.start)}</td>
                <td><button class="small" data-test="close" onClick={act(() => closeConnection(c.id))}>Close</button></td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
