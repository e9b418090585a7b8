// The core's log, filtered by level.
import { store } from '../state.js';
import { Empty } from './common.jsx';

const LEVELS = ['debug', 'info', 'warning', 'error'];

export function Logs({ s }) {
  const min = LEVELS.indexOf(s.logFilter);
  const lines = s.logs.filter((l) => LEVELS.indexOf(l.level) >= min).slice(-500);
  return (
    <div class="logs">
      <div class="toolbar">
        <div class="segmented" data-test="log-level">
          {LEVELS.map((l) => (
            <button class={s.logFilter === l ? 'on' : ''} data-level={l} onClick={() => store.set({ logFilter: l })}>{l}</button>
          ))}
        </div>
        <button onClick={() => store.set({ logPaused: !s.logPaused })}>{s.logPaused ? 'Resume' : 'Pause'}</button>
        <button onClick={() => store.set({ logs: [] })}>Clear</button>
        <span class="sub" data-test="log-count">{lines.length} lines</span>
      </div>
      {lines.length === 0 ? <Empty>No log lines at this level yet.</Empty> : null}
      <div class="logbox" data-test="logbox">
        {lines.map((l) => (
          <div class={'line ' + l.level} data-level={l.level}>
            <span class="time">{new Date(l.time).toLocaleTimeString([], { hour12: false })}</span>
            <span class="lvl">{l.level}</span>
            <span class="msg">{l.text}</span>
          </div>
        ))}
      </div>
    </div>
  );
}
