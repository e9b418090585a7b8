// Groups and their nodes, with delay tests; before the core runs, the profile's own nodes.
import { useEffect, useState } from 'preact/hooks';
import { cancelDelays, profileNodes, selectNode, store, testAllDelays, testDelay } from '../state.js';
import { act, Delay, Empty } from './common.jsx';
import { arrangeNodes as arrange } from '../../shared/format.js';

function NodeTools({ s }) {
  return (
    <div class="node-tools">
      <input class="field" type="search" placeholder="Search nodes" data-test="node-search" value={s.nodeSearch}
        onInput={(e) => store.set({ nodeSearch: e.currentTarget.value })} />
      <select class="field" data-test="node-sort" value={s.nodeSort} onChange={(e) => store.set({ nodeSort: e.currentTarget.value })}>
        <option value="order">As listed</option>
        <option value="delay">By delay</option>
        <option value="name">By name</option>
      </select>
    </div>
  );
}

function BatchBar({ s }) {
  return (
    <div class="toolbar">
      <button class="primary" data-test="test-all" onClick={act(testAllDelays)}>Test all delays</button>
      {s.batch ? (
        <>
          <span class="sub" data-test="batch">{s.batch.total ? `${s.batch.done} of ${s.batch.total} measured` : 'measuring…'}</span>
          {!s.batch.total || s.batch.done < s.batch.total ? <button onClick={act(cancelDelays)}>Cancel</button> : null}
        </>
      ) : null}
    </div>
  );
}

export function Proxies({ s }) {
  const [nodes, setNodes] = useState([]);
  useEffect(() => { if (!s.running) profileNodes().then(setNodes); }, [s.running, s.currentId]);
  const groups = s.groups.filter((g) => g.name !== 'GLOBAL' || s.mode === 'global');
  const how = { search: s.nodeSearch, sort: s.nodeSort, delays: s.delays };
  if (!s.running) {
    const types = Object.fromEntries(nodes.map((n) => [n.name, n.type]));
    return (
      <div>
        <BatchBar s={s} />
        <NodeTools s={s} />
        {nodes.length === 0 ? <Empty>The chosen profile lists no nodes.</Empty> : null}
        <div class="nodes">
          {arrange(nodes.map((n) => n.name), how).map((name) => ({ name, type: types[name] })).map((n) => (
            <div class="node" data-node={n.name}>
              <b>{n.name}</b><span class="sub">{n.type}</span>
              <Delay d={s.delays[n.name]} onClick={act(() => testDelay(n.name))} />
            </div>
          ))}
        </div>
      </div>
    );
  }
  return (
    <div>
      <BatchBar s={s} />
      <NodeTools s={s} />
      {groups.map((g) => (
        <div class="card group" data-group={g.name}>
          <div class="card-head"><h2>{g.name}</h2><span class="tag">{g.type}</span>
            <span class="sub">now <b data-test="group-now">{g.now}</b></span>
            <Delay d={s.delays[g.name]} onClick={act(() => testDelay(g.name))} /></div>
          <div class="nodes">
            {arrange(g.all, how).map((name) => (
              <div class={'node' + (g.now === name ? ' chosen' : '')} data-node={name}
                onClick={act(() => selectNode(g.name, name))}>
                <b>{name}</b><span class="sub">{s.proxyTypes[name] || ''}</span>
                <Delay d={s.delays[name]} onClick={act(() => testDelay(name))} />
              </div>
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}
