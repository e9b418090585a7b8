// The core's log, filtered by level.
import { store } from '../state.js';
import { Empty } from './common.jsx';

const LEVELS = ['debug', 'info', 'warning', 'error'];

// The text with each occurrence of the searched words marked.
function Marked({ text, search }) {
  if (!search) return text;
  const parts = [];
  const lower = text.toLowerCase();
  let at = 0;
  for (let i = lower.indexOf(search); i >= 0; i = lower.indexOf(search, at)) {
    parts.push(text.slice(at, i), <mark>{text.slice(i, i + search.length)}</mark>);
    at = i + search.length;
  }
  parts.push(text.slice(at));
  return parts;
}

export function Logs({ s }) {
  const min = LEVELS.indexOf(s.logFilter);
  const search = s.logSearch.trim().toLowerCase();
  const lines = s.logs.filter((l) => LEVELS.indexOf(l.level) >= min &&
    (!search || l.text.toLowerCase().includes(search))).slice(-500);
  return (
    <div class="logs">
      <div class="toolbar">
        <div class="segmented" data-test="log-level">
          {LEVELS.map((l) => (
            <button class={s.logFilter === l ? 'on' : ''} data-level={l} onClick={() => store.set({ logFilter: l })}>{l}</button>
          ))}
        </div>
        <input class="field" type="search" placeholder="Search the log" data-test="log-search" value={s.logSearch}
          onInput={(e) => store.set({ logSearch: e.currentTarget.value })} />
        <button onClick={() => store.set({ logPaused: !s.logPaused })}>{s.logPaused ? 'Resume' : 'Pause'}</button>
        <button onClick={() => store.set({ logs: [] })}>Clear</button>
        <span class="sub" data-test="log-count">{lines.length} lines</span>
      </div>
      {lines.length === 0 ? <Empty>{search ? 'No log line holds that text.' : 'No log lines at this level yet.'}</Empty> : null}
      <div class="logbox" data-test="logbox">
        {lines.map((l) => (
          <div class={'line ' + l.level} data-level={l.level}>
            <span class="time">{new Date(l.time).toLocaleTimeString([], { hour12: false })}</span>
            <span class="lvl">{l.level}</span>
            <span class="msg"><Marked text={l.text} search={search} /></span>
          </div>
        ))}
      </div>
    </div>
  );
}
