// Small pieces the views share.
import { notify } from '../state.js';
import { delayClass } from '../../shared/format.js';

// A click handler that reports a failure instead of dropping it.
export const act = (fn) => (e) => {
  Promise.resolve().then(() => fn(e)).catch((err) => notify('error', err.message || String(err)));
};

export function Toggle({ on, onChange, label, test, disabled }) {
  return (
    <label class={'toggle' + (disabled ? ' disabled' : '')}>
      <input type="checkbox" checked={!!on} disabled={disabled} data-test={test}
        onChange={(e) => {
          // The store decides: a refused switch (no rights, say) springs back.
          const want = e.currentTarget.checked;
          e.currentTarget.checked = !!on;
          onChange(want);
        }} />
      <span class="track"><span class="knob" /></span>
      {label}
    </label>
  );
}

export function Delay({ d, onClick }) {
  const cls = !d ? 'none' : d.testing ? 'testing' : delayClass(d.ms);
  const text = !d ? 'test' : d.testing ? '…' : d.ms ? `${d.ms} ms` : 'failed';
  return (
    <button class={'delay ' + cls} title={d && d.error ? d.error : 'Measure the delay'} data-delay={d ? d.ms || 0 : ''}
      data-error={d && d.error ? d.error : ''} onClick={(e) => { e.stopPropagation(); onClick(); }}>{text}</button>
  );
}

export function Empty({ children }) {
  return <div class="empty">{children}</div>;
}
