import { describe, expect, test } from 'vitest';
import { parse } from 'yaml';
import {
  classify, readProfileText, parseUserInfo, header, dispositionName, runConfig, newSecret, checkOverrides,
} from './profile.js';
import { tokenFromHash } from './host.js';
import { arrangeNodes, bytes, delayClass } from './format.js';

describe('profile texts', () => {
  test.each([
    ['proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n', 'nodes'],
    ['proxies:\n  - {name: a, type: socks5, server: h, port: 1}\nrules: [MATCH,a]\n', 'config'],
    ['proxies:\n  - {name: a, type: socks5, server: h, port: 1}\nproxy-groups: []\n', 'config'],
    ['proxies: {}\n', 'config'],
    ['mixed-port: 7890\nrules: [MATCH,DIRECT]', 'config'],
    ['ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#a\ntrojan://p@h:443#b', 'links'],
    ['hello world', ''],
    ['name: x\nvalue: 1', ''],          // a mapping, but not a configuration
    ['', ''],
    ['proxies: [unclosed', ''],          // broken YAML is neither
  ])('%j is %j', (text, kind) => expect(classify(text)).toBe(kind));

  test('a Base64 subscription body of links is decoded; other bodies are refused', () => {
    const links = 'ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#a\nsocks://1.2.3.4:1080#b';
    expect(readProfileText(btoa(links))).toEqual({ kind: 'links', text: links });
    expect(readProfileText(btoa('just words'))).toBeNull();
    expect(readProfileText('<html>login</html>')).toBeNull();
  });

  test('usage header, headers and names', () => {
    expect(parseUserInfo('upload=10; download=20; total=1073741824; expire=1767225600'))
      .toEqual({ upload: 10, download: 20, total: 1073741824, expire: 1767225600 });
    expect(parseUserInfo('upload=x; total=5; junk')).toEqual({ total: 5 });
    expect(parseUserInfo(undefined)).toEqual({});
    expect(header({ 'Subscription-Userinfo': ['total=1'] }, 'subscription-userinfo')).toBe('total=1');
    expect(header(null, 'x')).toBe('');
    expect(dispositionName("attachment; filename*=UTF-8''My%20Nodes")).toBe('My Nodes');
    expect(dispositionName('attachment; filename="work.yaml"')).toBe('work.yaml');
  });

  test('the run text carries the page secret, not the profile controller', () => {
    const text = 'mixed-port: 7000\nexternal-controller: 0.0.0.0:9090\nsecret: old\nproxies: []\n';
    const out = parse(runConfig(text, { secret: 's3', logLevel: 'debug' }));
    expect(out.secret).toBe('s3');
    expect(out['log-level']).toBe('debug');
    expect(out['external-controller']).toBeUndefined();
    expect(out['mixed-port']).toBe(7000);
    expect(() => runConfig('- a list', { secret: 'x' })).toThrow(/not a configuration/);
  });

  test('overrides go into the run text and leave other groups alone', () => {
    const text = 'mixed-port: 7000\ndns: {enable: false, nameserver: [9.9.9.9]}\nproxy-groups:\n' +
      '  - {name: A, type: url-test, proxies: [DIRECT], url: "http://old/"}\n' +
      '  - {name: S, type: select, proxies: [DIRECT]}\n  - {name: F, type: Fallback, proxies: [DIRECT]}\n';
    const out = parse(runConfig(text, { secret: 's', overrides: { mixedPort: '7891', dns: '1.1.1.1, tls://dns.test', testUrl: 'http://t/204' } }));
    expect(out['mixed-port']).toBe(7891);
    expect(out.dns).toEqual({ enable: true, nameserver: ['1.1.1.1', 'tls://dns.test'] });
    expect(out['proxy-groups'].map((g) => g.url)).toEqual(['http://t/204', undefined, 'http://t/204']);
    // Without a dns section one is made; empty overrides change nothing.
    expect(parse(runConfig('mixed-port: 1\n', { secret: 's', overrides: { dns: ['8.8.8.8'] } })).dns)
      .toEqual({ enable: true, nameserver: ['8.8.8.8'] });
    expect(parse(runConfig(text, { secret: 's', overrides: {} })).dns.enable).toBe(false);
  });

  test.each([
    [{ mixedPort: '70000' }, /not a port/],
    [{ mixedPort: '12ab' }, /not a port/],
    [{ testUrl: 'ftp://x/' }, /http or https/],
  ])('overrides %j are refused', (o, why) => expect(() => checkOverrides(o)).toThrow(why));

  test('secrets are fresh 64-digit hex texts', () => {
    const a = newSecret();
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(newSecret()).not.toBe(a);
  });
});

describe('host and format helpers', () => {
  test.each([
    ['#token=0123456789abcdef0123', '0123456789abcdef0123'],
    ['#view=logs&token=0123456789abcdef', '0123456789abcdef'],
    ['#token=short', ''],
    ['#token=zz23456789abcdef0123', ''],
    ['', ''],
  ])('token of %j', (hash, token) => expect(tokenFromHash(hash)).toBe(token));

  test('bytes and delays', () => {
    expect(bytes(0)).toBe('0 B');
    expect(bytes(1536)).toBe('1.5 KB');
    expect(bytes(5 * 1024 ** 3)).toBe('5.0 GB');
    expect(bytes(-1)).toBe('—');
    expect(delayClass(0)).toBe('bad');
    expect(delayClass(120)).toBe('good');
    expect(delayClass(499)).toBe('good');
    expect(delayClass(500)).toBe('slow');
    expect(delayClass(4000)).toBe('slow');
  });

  test('nodes searched and sorted', () => {
    const names = ['hk-2', 'jp-1', 'HK-1', 'us-1', 'sg-1'];
    const delays = { 'hk-2': { ms: 300 }, 'jp-1': { ms: 0, error: 'timeout' }, 'HK-1': { ms: 120 }, 'sg-1': { testing: true } };
    expect(arrangeNodes(names)).toEqual(names);
    expect(arrangeNodes(names, { search: ' hk ' })).toEqual(['hk-2', 'HK-1']);
    expect(arrangeNodes(names, { sort: 'name' })).toEqual(['HK-1', 'hk-2', 'jp-1', 'sg-1', 'us-1']);
    // Fastest first, failed after the measured ones, unmeasured (or being measured) last in order.
    expect(arrangeNodes(names, { sort: 'delay', delays })).toEqual(['HK-1', 'hk-2', 'jp-1', 'us-1', 'sg-1']);
    expect(arrangeNodes(names, { search: 'zz', sort: 'delay', delays })).toEqual([]);
  });
});
