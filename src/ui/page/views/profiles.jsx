// Profiles: pasted configurations or share links, and subscriptions with their usage.
import { useState } from 'preact/hooks';
import { bytes, date } from '../../shared/format.js';
import {
  chooseProfile, deleteProfile, importPasted, profileText, saveOverrides, saveProfileText, subscribe, updateProfile,
} from '../state.js';
import { act, Empty } from './common.jsx';

function Usage({ u }) {
  if (!u || !u.total) return null;
  const used = (u.upload || 0) + (u.download || 0);
  const share = Math.min(100, (used / u.total) * 100);
  return (
    <div class="usage" data-test="usage" data-used={used} data-total={u.total}>
      <div class="bar"><span style={{ width: share + '%' }} /></div>
      <span>{bytes(used)} of {bytes(u.total)}</span>
      {u.expire ? <span data-test="expire">until {date(u.expire)}</span> : null}
    </div>
  );
}

function AddProfile() {
  const [tab, setTab] = useState('paste');
  const [name, setName] = useState('');
  const [text, setText] = useState('');
  const [url, setUrl] = useState('');
  const [busy, setBusy] = useState(false);
  const run = (fn) => act(async () => {
    setBusy(true);
    try {
      await fn();
      setName(''); setText(''); setUrl('');
    } finally {
      setBusy(false);
    }
  });
  return (
    <div class="card add">
      <div class="card-head">
        <h2>Add a profile</h2>
        <div class="segmented">
          <button class={tab === 'paste' ? 'on' : ''} data-test="tab-paste" onClick={() => setTab('paste')}>Paste</button>
          <button class={tab === 'sub' ? 'on' : ''} data-test="tab-subscribe" onClick={() => setTab('sub')}>Subscribe</button>
        </div>
      </div>
      <input class="field" placeholder="Name" value={name} data-test="profile-name" onInput={(e) => setName(e.currentTarget.value)} />
      {tab === 'paste' ? (
        <>
          <textarea class="field code" rows="8" data-test="profile-text" value={text}
            placeholder="A configuration in YAML, or share links (one a line)"
            onInput={(e) => setText(e.currentTarget.value)} />
          <button class="primary" data-test="profile-add" disabled={busy || !text.trim()}
            onClick={run(() => importPasted(name, text))}>{busy ? 'Checking…' : 'Add'}</button>
        </>
      ) : (
        <>
          <input class="field" placeholder="https://… subscription address" value={url} data-test="subscription-url"
            onInput={(e) => setUrl(e.currentTarget.value)} />
          <button class="primary" data-test="subscribe" disabled={busy || !url.trim()}
            onClick={run(() => subscribe(name, url))}>{busy ? 'Downloading…' : 'Subscribe'}</button>
        </>
      )}
    </div>
  );
}

function EditProfile({ p, text, onClose }) {
  const [body, setBody] = useState(text);
  const [busy, setBusy] = useState(false);
  return (
    <div class="card add" data-test="edit">
      <div class="card-head"><h2>Edit “{p.name}”</h2></div>
      <textarea class="field code" rows="16" data-test="edit-text" value={body}
        onInput={(e) => setBody(e.currentTarget.value)} />
      <div class="actions">
        <button class="primary" data-test="edit-save" disabled={busy} onClick={act(async () => {
          setBusy(true);
          try {
            await saveProfileText(p.id, body);
            onClose();
          } finally {
            setBusy(false);
          }
        })}>{busy ? 'Checking…' : 'Save'}</button>
        <button data-test="edit-cancel" onClick={onClose}>Cancel</button>
      </div>
    </div>
  );
}

// A subscription's text comes from its server and is replaced at every Update; what the user
// changes of it lives here, beside the text.
function EditOverrides({ p, onClose }) {
  const o = p.overrides || {};
  const [form, setForm] = useState({
    mixedPort: o.mixedPort ? String(o.mixedPort) : '', dns: (o.dns || []).join(', '), testUrl: o.testUrl || '',
  });
  const field = (key) => (e) => setForm({ ...form, [key]: e.currentTarget.value });
  return (
    <div class="card add" data-test="overrides">
      <div class="card-head"><h2>Overrides of “{p.name}”</h2></div>
      <p class="sub">Kept beside the subscription: an Update replaces its nodes and keeps these.</p>
      <label>Mixed port <input class="field" data-test="ov-mixed-port" placeholder="the settings' port"
        value={form.mixedPort} onInput={field('mixedPort')} /></label>
      <label>DNS servers <input class="field" data-test="ov-dns" placeholder="the profile's own, e.g. 1.1.1.1, tls://dns.example"
        value={form.dns} onInput={field('dns')} /></label>
      <label>Test address <input class="field" data-test="ov-test-url" placeholder="the settings' address"
        value={form.testUrl} onInput={field('testUrl')} /></label>
      <div class="actions">
        <button class="primary" data-test="ov-save" onClick={act(async () => { await saveOverrides(p.id, form); onClose(); })}>Save</button>
        <button data-test="ov-cancel" onClick={onClose}>Cancel</button>
      </div>
    </div>
  );
}

export function Profiles({ s }) {
  const [editing, setEditing] = useState(null);  // {p, text}
  const [overriding, setOverriding] = useState(null);  // the profile id
  const edit = (p) => act(async () => setEditing({ p, text: await profileText(p.id) }));
  return (
    <div class="profiles">
      <div class="list">
        {s.profiles.length === 0 ? <Empty>No profile yet: paste one or subscribe.</Empty> : null}
        {s.profiles.map((p) => (
          <div class={'card profile' + (p.id === s.currentId ? ' chosen' : '')} data-profile={p.name}
            onClick={act(() => chooseProfile(p.id))}>
            <div class="profile-head">
              <b>{p.name}</b>
              <span class="tag">{p.kind === 'subscription' ? 'subscription' : 'local'}</span>
              {p.id === s.currentId ? <span class="tag on">in use</span> : null}
            </div>
            <div class="sub">updated {new Date(p.updated).toLocaleString()}</div>
            <Usage u={p.usage} />
            <div class="actions">
              {p.kind === 'subscription'
                ? <button data-test="update" onClick={(e) => { e.stopPropagation(); act(() => updateProfile(p.id))(); }}>Update</button>
                : null}
              {p.kind === 'subscription'
                ? <button data-test="overrides-open" onClick={(e) => { e.stopPropagation(); setEditing(null); setOverriding(p.id); }}>Overrides</button>
                : null}
              {p.kind !== 'subscription'
                ? <button data-test="edit-open" onClick={(e) => { e.stopPropagation(); setOverriding(null); edit(p)(); }}>Edit</button>
                : null}
              <button class="danger" data-test="delete"
                onClick={(e) => { e.stopPropagation(); act(() => deleteProfile(p.id))(); }}>Delete</button>
            </div>
          </div>
        ))}
      </div>
      {editing
        ? <EditProfile key={editing.p.id} p={editing.p} text={editing.text} onClose={() => setEditing(null)} />
        : overriding && s.profiles.some((p) => p.id === overriding)
          ? <EditOverrides key={overriding} p={s.profiles.find((p) => p.id === overriding)} onClose={() => setOverriding(null)} />
          : <AddProfile />}
    </div>
  );
}
