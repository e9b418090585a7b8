// Profile texts: telling a configuration from share links, subscription answers, the usage
// header, and the text the page starts the core with.
import { parseDocument, isMap, isSeq } from 'yaml';

const CONFIG_KEYS = ['proxies', 'proxy-providers', 'proxy-groups', 'rules', 'mixed-port', 'port',
  'socks-port', 'mode', 'dns', 'listeners', 'rule-providers'];

function parseMap(text) {
  try {
    const doc = parseDocument(text, { uniqueKeys: false });
    if (doc.errors.length || !isMap(doc.contents)) return null;
    return doc;
  } catch {
    return null;
  }
}

// "config" for a configuration text, "nodes" for a bare YAML node list (a "proxies" list with
// neither groups nor rules, which would route everything DIRECT: the core puts the generated
// groups and rules around it, as around share links), "links" for share links (one a line), ""
// for neither.
export function classify(text) {
  const t = (text || '').trim();
  if (!t) return '';
  const doc = parseMap(t);
  if (doc && isSeq(doc.get('proxies')) && !doc.has('proxy-groups') && !doc.has('rules')) return 'nodes';
  if (doc && CONFIG_KEYS.some((k) => doc.has(k))) return 'config';
  const lines = t.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  if (lines.length && lines.every((l) => /^[a-z][a-z0-9+.-]*:\/\/\S+$/i.test(l))) return 'links';
  return '';
}

function decodeBase64(text) {
  const clean = text.replace(/\s+/g, '').replace(/-/g, '+').replace(/_/g, '/');
  if (!clean || !/^[A-Za-z0-9+/]*={0,2}$/.test(clean)) return null;
  try {
    const bin = atob(clean + '='.repeat((4 - (clean.length % 4)) % 4));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

// What a pasted text or a subscription body holds: {kind: "config"|"links", text}, with a
// Base64 body of share links decoded; null when it is neither.
export function readProfileText(body) {
  const kind = classify(body);
  if (kind) return { kind, text: body.trim() };
  const decoded = decodeBase64(body || '');
  if (decoded && classify(decoded) === 'links') return { kind: 'links', text: decoded.trim() };
  return null;
}

// The usage header of a subscription: "upload=1; download=2; total=3; expire=1700000000".
export function parseUserInfo(value) {
  const out = {};
  for (const part of String(value || '').split(';')) {
    const m = /^\s*(upload|download|total|expire)\s*=\s*(\d+(?:\.\d+)?)\s*$/i.exec(part);
    if (m) out[m[1].toLowerCase()] = Number(m[2]);
  }
  return out;
}

// A header of an HTTP result ({Name: [values]}), looked up without regard to case.
export function header(headers, name) {
  if (!headers) return '';
  const want = name.toLowerCase();
  for (const [k, v] of Object.entries(headers)) {
    if (k.toLowerCase() === want) return Array.isArray(v) ? v[0] || '' : String(v);
  }
  return '';
}

// A subscription's own name from "Content-Disposition: attachment; filename=NAME".
export function dispositionName(value) {
  const star = /filename\*\s*=\s*(?:UTF-8'')?([^;]+)/i.exec(value || '');
  if (star) {
    try { return decodeURIComponent(star[1].trim().replace(/^"|"$/g, '')); } catch { /* plain */ }
  }
  const plain = /filename\s*=\s*("?)([^";]+)\1/i.exec(value || '');
  return plain ? plain[2].trim() : '';
}

// A profile's own overrides ({mixedPort, dns, testUrl}) checked and cleaned: a port from 1 to
// 65535 or none, DNS servers as a list of addresses or URLs, an http or https test address.
// They are kept beside the profile, not in its text, so that an Update keeps them.
export function checkOverrides(o = {}) {
  const out = {};
  const port = String(o.mixedPort ?? '').trim();
  if (port) {
    if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) throw new Error(`mixed port ${port} is not a port (1 to 65535)`);
    out.mixedPort = Number(port);
  }
  const dns = (Array.isArray(o.dns) ? o.dns : String(o.dns || '').split(/[\s,]+/)).map((x) => String(x).trim()).filter(Boolean);
  if (dns.length) out.dns = dns;
  const url = String(o.testUrl || '').trim();
  if (url) {
    if (!/^https?:\/\/\S+$/i.test(url)) throw new Error('the test address must be an http or https URL');
    out.testUrl = url;
  }
  return out;
}

const TESTED_GROUPS = new Set(['url-test', 'fallback', 'load-balance']);

// The overrides put into a configuration document: the mixed port, the resolver's servers and
// the test address of every health-checked group.
function applyOverrides(doc, o) {
  if (o.mixedPort) doc.set('mixed-port', o.mixedPort);
  if (o.dns && o.dns.length) {
    doc.setIn(['dns', 'enable'], true);
    doc.setIn(['dns', 'nameserver'], doc.createNode(o.dns));
  }
  if (o.testUrl) {
    const groups = doc.get('proxy-groups');
    if (isSeq(groups)) {
      for (const g of groups.items) {
        if (isMap(g) && TESTED_GROUPS.has(String(g.get('type') || '').toLowerCase())) g.set('url', o.testUrl);
      }
    }
  }
}

// The text the core starts with: the profile with its overrides and the page's own control
// secret and log level. The profile on disk keeps the user's text as it was.
export function runConfig(text, { secret, logLevel = 'info', overrides = null }) {
  const doc = parseMap(text);
  if (!doc) throw new Error('the profile is not a configuration mapping');
  if (overrides) applyOverrides(doc, checkOverrides(overrides));
  doc.set('secret', secret);
  doc.set('log-level', logLevel);
  doc.delete('external-controller');
  doc.delete('external-ui');
  return doc.toString();
}

// A fresh control secret: 32 random bytes in hexadecimal.
export function newSecret(crypto = globalThis.crypto) {
  const b = new Uint8Array(32);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

export function newId() {
  return newSecret().slice(0, 12);
}
