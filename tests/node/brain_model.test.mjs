// The Brain page's model under node, without a browser: the token reader, the graph's loading,
// event rules, lenses and placement (against a real daemon's heights), keyboard movement, the
// autopilot rows, the event-stream reader and the export's answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startDaemon } from './brain/daemon.mjs';

const require = createRequire(import.meta.url);
const { Brain, boot, exportIo } = require('../../app/assets/brain/brain.js');

const hex = (n, c = 'a') => c.repeat(n);

test('readToken takes 16 to 128 lower-case hex digits after t= from the fragment only', () => {
  const good = `${hex(30)}0123456789`;
  const cases = [
    ['', null],
    ['#', null],
    [`#t=${hex(15)}`, null],
    [`#t=${hex(16)}`, hex(16)],
    [`#t=${hex(128)}`, hex(128)],
    [`#t=${hex(129)}`, null],
    [`#t=${hex(16, 'A')}`, null],
    [`#t=${hex(20)}G`, null],
    [`#t=${good}`, good],
    [`#x=1&t=${good}`, good],
    [`#t=${good}&x=1`, good],
    [`t=${good}`, good],
    [`#xt=${good}`, null],
    [`#x=t=${good}`, null],
    [`#t=${hex(8)}&t=${good}`, good],
    [undefined, null],
  ];
  for (const [fragment, want] of cases) assert.equal(Brain.readToken(fragment), want, String(fragment));
});

test('the text helpers', () => {
  assert.equal(Brain.esc(`<img src=x onerror="alert(1)">&'`), '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;&amp;&#39;');
  assert.equal(Brain.esc(null), '');
  for (const [bytes, want] of [[0, 0], [1, 1], [4, 1], [5, 2], [400, 100]]) assert.equal(Brain.tokens(bytes), want);
  assert.equal(Brain.plural(1, 'node'), '1 node');
  assert.equal(Brain.plural(0, 'node'), '0 nodes');
  assert.equal(Brain.plural(2, 'entry', 'entries'), '2 entries');
  assert.equal(Brain.short('shop:task:7', 'shop'), 'task:7');
  assert.equal(Brain.short('shopping:x', 'shop'), 'shopping:x');
  assert.equal(Brain.family('shop:decision:db'), 'decision');
  assert.equal(Brain.family('shop:plain'), 'entry');
  assert.equal(Brain.family('plain'), 'entry');
});

// 64-bit FNV-1a written plainly with BigInt: what the page's two-halves version must equal.
function fnvTop16(id) {
  let h = 0xcbf29ce484222325n;
  for (const b of new TextEncoder().encode(id)) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return Number(h >> 48n);
}

test('hashY is the top 16 bits of the id\'s 64-bit FNV-1a hash', () => {
  const ids = ['', 'a', 'shop:fact:db', 'agent:Claude Code', 'shop:decision:café', 'shop:x:😀', 'file:src/ümlaut/ß.rs', 'x'.repeat(300)];
  for (let i = 0; i < 200; i++) ids.push(`shop:fact:${i}:${String.fromCharCode(32 + (i * 37) % 9000)}`);
  for (const id of ids) assert.equal(Brain.hashY(id), fnvTop16(id), id);
  assert.equal(Brain.hashY(''), 0xcbf2);
});

test('a column spreads up to twelve nodes evenly and hashes them from the thirteenth on', () => {
  const g = Brain.makeGraph();
  for (let i = 0; i < 12; i++) Brain.addLocal(g, `shop:decision:${String.fromCharCode(108 - i)}`, 'decision', 'd', 'A', 1, 5);
  const ys = g.nodes.filter((n) => n.col === 2).sort((a, b) => Brain.byteOrder(a.id, b.id)).map((n) => n.y);
  assert.deepEqual(ys, Array.from({ length: 12 }, (_, r) => Math.floor(((2 * r + 1) * 65535) / 24)));
  Brain.addLocal(g, 'shop:handoff:0001', 'handoff', 'handoff 1', 'A', 1, 5);
  for (const n of g.nodes) assert.equal(n.y, Brain.hashY(n.id));
  Brain.removeNode(g, 'shop:handoff:0001');
  assert.equal(g.nodes.find((n) => n.id === 'shop:decision:a').y, Math.floor(65535 / 24));
  // Code point order, the daemon's byte order: U+FFFD before U+10000, though its UTF-16 unit is larger.
  assert.ok(Brain.byteOrder('\uFFFD', '\u{10000}') < 0);
  assert.ok(Brain.byteOrder('b', 'ab') > 0);
});

test('placement equals the daemon\'s heights for the same ids, at twelve and at thirteen', { timeout: 90000 }, async () => {
  const daemon = await startDaemon();
  try {
    const agent = await daemon.agent('claude-code');
    const ids = ['shop:decision:db', 'shop:decision:café', 'shop:decision:Zed', 'shop:handoff:0001', 'shop:decision:a-b',
      'shop:decision:😀', 'shop:decision:\u{10000}x', 'shop:decision:\uFFFDx', 'shop:decision:0', 'shop:decision:zz',
      'shop:decision:q.r', 'shop:decision:m'];
    const graphOf = async () => {
      const answer = await fetch(`${daemon.base}/brain/graph?ns=shop`, { headers: { authorization: `Bearer ${daemon.readToken}` } });
      assert.equal(answer.status, 200);
      return answer.json();
    };
    const compare = (json, local) => {
      const daemonY = new Map(json.nodes.filter((n) => n[3] === 2).map((n) => [n[0], n[4]]));
      const localY = new Map(local.nodes.filter((n) => n.col === 2).map((n) => [n.id, n.y]));
      assert.deepEqual(localY, daemonY);
    };
    const local = Brain.makeGraph();
    for (const id of ids) {
      await agent.call('lorimet_put', { key: id, value: 'v' });
      Brain.addLocal(local, id, Brain.family(id), 'x', 'Claude Code', 1, 0);
    }
    compare(await graphOf(), local);
    await agent.call('lorimet_put', { key: 'shop:decision:thirteenth', value: 'v' });
    Brain.addLocal(local, 'shop:decision:thirteenth', 'decision', 'x', 'Claude Code', 1, 0);
    compare(await graphOf(), local);
  } finally {
    await daemon.stop();
  }
});

// A graph as the daemon sends it: agent A (holding task t), task t, a stale fact with a source
// file, cited by a decision, and a handoff.
const BASE = {
  seq: 10, at: null, kinds: ['agent', 'brief', 'decision', 'handoff', 'lesson', 'task', 'fact', 'entry', 'file'],
  agents: ['A'], few: 12, height: 65535,
  nodes: [
    ['agent:A', 0, 'A', 0, 32767, 1, 'connected', null],
    ['shop:decision:db', 2, null, 2, 16383, 2, null, 0],
    ['shop:handoff:0001', 3, 'handoff 1', 2, 49151, 3, null, 0],
    ['shop:task:t', 5, 'Do the thing', 4, 32767, 4, 'claimed', 0],
    ['shop:fact:db', 6, null, 5, 32767, 5, null, 0],
    ['file:src/db.rs', 8, 'src/db.rs', 6, 32767, 5, null, null],
  ],
  edges: [[0, 1, 'wrote'], [0, 3, 'holds'], [0, 4, 'wrote'], [4, 1, 'cited by'], [5, 4, 'source of'], [2, 3, 'next']],
  counts: { agent: 1 },
};
const graphFrom = (json = BASE) => {
  const g = Brain.makeGraph();
  Brain.loadGraph(g, json, 0);
  return g;
};

test('loadGraph reads the compact form; the first graph is still, later ones keep birth and glow', () => {
  const g = Brain.makeGraph();
  assert.deepEqual(Brain.loadGraph(g, BASE, 1000), []);
  assert.ok(g.loaded);
  assert.equal(g.seq, 10);
  const db = g.byId.get('shop:decision:db');
  assert.deepEqual({ ...db }, {
    id: 'shop:decision:db', kind: 'decision', label: 'db', col: 2, y: 16383, seq: 2, state: null, who: 'A',
    born: 0, glow: 0, fresh: false, local: false,
  });
  assert.equal(g.byId.get('file:src/db.rs').who, null);
  assert.deepEqual(g.edges[3], { a: 'shop:fact:db', b: 'shop:decision:db', kind: 'cited by' });
  db.glow = 5000;
  db.born = 77;
  const next = structuredClone(BASE);
  next.nodes.push(['shop:lesson:0001', 4, 'no mongo', 3, 32767, 11, null, 'Codex CLI']);
  next.edges.push([99, 0, 'wrote']); // an edge to no node is dropped
  const fresh = Brain.loadGraph(g, next, 2000);
  assert.deepEqual(fresh.map((n) => n.id), ['shop:lesson:0001']);
  assert.deepEqual([fresh[0].born, fresh[0].fresh, fresh[0].who], [2000, true, 'Codex CLI']);
  const kept = g.byId.get('shop:decision:db');
  assert.deepEqual([kept.born, kept.glow, kept.fresh], [77, 5000, false]);
  assert.equal(g.edges.length, BASE.edges.length);
  // A node the page added from an event is confirmed without animating again.
  Brain.addLocal(g, 'shop:note:n', 'note', 'n', 'A', 11, 2500);
  const confirmed = structuredClone(next);
  confirmed.nodes.push(['shop:note:n', 7, null, 5, 100, 11, null, 0]);
  assert.deepEqual(Brain.loadGraph(g, confirmed, 3000), []);
  assert.deepEqual([g.byId.get('shop:note:n').born, g.byId.get('shop:note:n').local], [2500, false]);
});

test('keepLocal: a graph asked for before an event keeps the event\'s node and edges until one confirms it', () => {
  const g = graphFrom();
  // Both written from events: `early` before the next load was asked for (at 1000), `late` after.
  for (const [key, born] of [['shop:note:early', 900], ['shop:note:late', 1100]]) {
    Brain.addLocal(g, key, 'note', key.slice(10), 'A', 11, born);
    Brain.addEdge(g, 'agent:A', key, 'wrote');
  }
  const lateNode = g.byId.get('shop:note:late');
  const before = { nodes: g.nodes, edges: g.edges };
  Brain.loadGraph(g, BASE, 1200); // the answer to the load asked for at 1000 holds neither
  assert.deepEqual(Brain.keepLocal(g, before, 1000).map((n) => n.id), ['shop:note:late']);
  assert.equal(g.byId.get('shop:note:late'), lateNode);
  assert.equal(g.byId.has('shop:note:early'), false);
  assert.ok(g.nodes.includes(lateNode));
  assert.deepEqual(g.edges.filter((e) => e.b.startsWith('shop:note:')), [{ a: 'agent:A', b: 'shop:note:late', kind: 'wrote' }]);
  assert.equal(g.edges.length, BASE.edges.length + 1);
  // A later graph holding it confirms it: the daemon's node, no longer local, nothing kept.
  const confirmed = structuredClone(BASE);
  confirmed.nodes.push(['shop:note:late', 7, null, 5, 100, 11, null, 0]);
  const again = { nodes: g.nodes, edges: g.edges };
  Brain.loadGraph(g, confirmed, 2000);
  assert.deepEqual(Brain.keepLocal(g, again, 1500), []);
  assert.equal(g.byId.get('shop:note:late').local, false);
  assert.equal(g.nodes.length, BASE.nodes.length + 1);
});

test('applyEvent, one row per rule', () => {
  const view = { project: 'shop', branch: 'main' };
  const op = (operation, extra = {}) => ({ kind: 'operation', client: 'A', namespace: 'shop', branch: 'main', operation, ok: true, ...extra });
  const pulse = (a, b, color, back = false) => ({ a, b, color, back, delay: 0, t: 0 });
  const node = (g, id) => g.byId.get(id);
  const hasEdge = (g, a, b, kind) => g.edges.some((e) => e.a === a && e.b === b && e.kind === kind);
  const rows = [
    ['hello adds connected agents and nothing else', { kind: 'hello', port: 1, clients: [{ client: 'B' }] },
      { pulses: [], glows: [], refetch: false, panels: false },
      (g) => assert.deepEqual([node(g, 'agent:B').state, node(g, 'agent:B').seq, node(g, 'agent:B').label], ['connected', 0, 'B'])],
    ['connected from another project still adds the agent', { kind: 'connected', client: 'C', namespace: 'web' },
      { pulses: [], glows: ['agent:C'], refetch: false, panels: true },
      (g) => assert.equal(node(g, 'agent:C').state, 'connected')],
    ['disconnected makes the agent away', { kind: 'disconnected', client: 'A', namespace: 'shop' },
      { pulses: [], glows: [], refetch: false, panels: true },
      (g) => assert.equal(node(g, 'agent:A').state, 'away')],
    ['another kind is ignored', { kind: 'stats', client: 'A' }, null, () => {}],
    ['an operation in another project is ignored', op('put', { key: 'web:decision:x', namespace: 'web' }), null,
      (g) => assert.equal(node(g, 'web:decision:x'), undefined)],
    ['an operation on another branch is ignored', op('put', { key: 'shop:decision:x', branch: 'try' }), null,
      (g) => assert.equal(node(g, 'shop:decision:x'), undefined)],
    ['put adds the node, its writer edge and a pulse in its colour', op('put', { key: 'shop:decision:x' }),
      { pulses: [pulse('agent:A', 'shop:decision:x', '#3ddc97')], glows: ['shop:decision:x'], refetch: true, panels: true },
      (g) => {
        const n = node(g, 'shop:decision:x');
        assert.deepEqual([n.kind, n.label, n.who, n.seq, n.col, n.local, n.fresh], ['decision', 'decision:x', 'A', 11, 2, true, true]);
        assert.ok(hasEdge(g, 'agent:A', 'shop:decision:x', 'wrote'));
      }],
    ['put of an unknown family is an entry; a new client gets its agent', op('put', { key: 'shop:widget:x', client: 'D' }),
      { pulses: [pulse('agent:D', 'shop:widget:x', '#9eb3c2')], glows: ['shop:widget:x'], refetch: true, panels: true },
      (g) => assert.deepEqual([node(g, 'shop:widget:x').kind, node(g, 'agent:D').seq], ['entry', 0])],
    ['a refused put changes nothing', op('put', { key: 'shop:decision:y', ok: false }),
      { pulses: [], glows: [], refetch: false, panels: false }, (g) => assert.equal(node(g, 'shop:decision:y'), undefined)],
    ['handoff is labelled by its number without zeros', op('handoff', { key: 'shop:handoff:00000007' }),
      { pulses: [pulse('agent:A', 'shop:handoff:00000007', '#3ddc97')], glows: ['shop:handoff:00000007'], refetch: true, panels: true },
      (g) => assert.deepEqual([node(g, 'shop:handoff:00000007').kind, node(g, 'shop:handoff:00000007').label], ['handoff', 'handoff 7'])],
    ['lesson pulses amber', op('lesson', { key: 'shop:lesson:0001' }),
      { pulses: [pulse('agent:A', 'shop:lesson:0001', '#f2b866')], glows: ['shop:lesson:0001'], refetch: true, panels: true },
      (g) => assert.equal(node(g, 'shop:lesson:0001').kind, 'lesson')],
    ['plan without a key reloads', op('plan'), { pulses: [], glows: [], refetch: true, panels: true }, () => {}],
    ['add makes a task', op('add', { key: 'shop:task:new' }), { pulses: [], glows: [], refetch: true, panels: true },
      (g) => assert.equal(node(g, 'shop:task:new').kind, 'task')],
    ['claim holds the task', op('claim', { key: 'shop:task:u', client: 'B' }),
      { pulses: [pulse('agent:B', 'shop:task:u', '#7fd1e8')], glows: ['shop:task:u'], refetch: false, panels: true },
      (g) => {
        assert.equal(node(g, 'shop:task:u').state, 'claimed');
        assert.ok(hasEdge(g, 'agent:B', 'shop:task:u', 'holds'));
      }],
    ['a refused claim runs an amber pulse back and leaves the state', op('claim', { key: 'shop:task:t', client: 'B', ok: false }),
      { pulses: [pulse('agent:B', 'shop:task:t', '#f2b866', true)], glows: ['shop:task:t'], refetch: false, panels: true },
      (g) => {
        assert.equal(node(g, 'shop:task:t').state, 'claimed');
        assert.ok(!hasEdge(g, 'agent:B', 'shop:task:t', 'holds'));
      }],
    ['release opens the task and drops its holds edges', op('release', { key: 'shop:task:t' }),
      { pulses: [pulse('agent:A', 'shop:task:t', '#7fd1e8', true)], glows: [], refetch: false, panels: true },
      (g) => {
        assert.equal(node(g, 'shop:task:t').state, 'open');
        assert.ok(!hasEdge(g, 'agent:A', 'shop:task:t', 'holds'));
      }],
    ['done finishes the task', op('done', { key: 'shop:task:t' }),
      { pulses: [], glows: ['shop:task:t'], refetch: true, panels: true },
      (g) => {
        assert.equal(node(g, 'shop:task:t').state, 'done');
        assert.ok(!hasEdge(g, 'agent:A', 'shop:task:t', 'holds'));
      }],
    ['a refused done leaves the task open', op('done', { key: 'shop:task:t', ok: false }),
      { pulses: [], glows: ['shop:task:t'], refetch: true, panels: true },
      (g) => assert.equal(node(g, 'shop:task:t').state, 'open')],
    ['ready glows the task', op('ready', { key: 'shop:task:t' }), { pulses: [], glows: ['shop:task:t'], refetch: false, panels: true }, () => {}],
    ['a stale fact pulses from its sources and on to what cited it', op('fact', { key: 'shop:fact:db', detail: 'stale' }),
      { pulses: [pulse('shop:fact:db', 'shop:decision:db', '#f2b866'), pulse('file:src/db.rs', 'shop:fact:db', '#f2b866')],
        glows: ['shop:fact:db'], refetch: false, panels: true },
      (g) => assert.equal(node(g, 'shop:fact:db').state, 'stale')],
    ['a fresh fact loses its state', op('fact', { key: 'shop:fact:db', detail: 'fresh' }),
      { pulses: [], glows: [], refetch: false, panels: true }, (g) => assert.equal(node(g, 'shop:fact:db').state, null)],
    ['flag glows a node that is there', op('flag', { key: 'shop:fact:db' }), { pulses: [], glows: ['shop:fact:db'], refetch: false, panels: true }, () => {}],
    ['maintain of a missing node only refreshes panels', op('maintain', { key: 'shop:fact:gone' }),
      { pulses: [], glows: [], refetch: false, panels: true }, (g) => assert.equal(node(g, 'shop:fact:gone'), undefined)],
    ['resume reloads', op('resume'), { pulses: [], glows: [], refetch: true, panels: true }, () => {}],
    ['delete removes the node and its edges at once', op('delete', { key: 'shop:fact:db' }),
      { pulses: [], glows: [], refetch: true, panels: true },
      (g) => {
        assert.equal(node(g, 'shop:fact:db'), undefined);
        assert.ok(!g.edges.some((e) => e.a === 'shop:fact:db' || e.b === 'shop:fact:db'));
      }],
    ...['fork', 'merge', 'discard', 'checkout'].map((o) => [`${o} reloads`, op(o), { pulses: [], glows: [], refetch: true, panels: true }, () => {}]),
    ['another operation does nothing more', op('get', { key: 'shop:fact:db' }), { pulses: [], glows: [], refetch: false, panels: false },
      (g) => assert.equal(g.nodes.length, BASE.nodes.length)],
  ];
  for (const [name, event, want, check] of rows) {
    const g = graphFrom();
    const fx = Brain.applyEvent(g, event, view, 500);
    assert.deepEqual(fx, want, name);
    check(g);
  }
});

test('announce pulses into a new briefing and on to its recipient 900 ms later', () => {
  const g = graphFrom();
  const next = structuredClone(BASE);
  next.nodes.push(['brief:000000000001', 1, 'briefing · 90 B · to B', 1, 32767, 11, null, 'Lorimet'], ['agent:B', 0, 'B', 0, 100, 11, 'connected', null]);
  next.edges.push([1, 6, 'in'], [3, 6, 'in'], [6, 7, 'served to']);
  const fresh = Brain.loadGraph(g, next, 10);
  assert.deepEqual(Brain.announce(g, fresh), [
    { a: 'shop:decision:db', b: 'brief:000000000001', color: '#3ddc97', back: false, delay: 0, t: 0 },
    { a: 'shop:task:t', b: 'brief:000000000001', color: '#7fd1e8', back: false, delay: 0, t: 0 },
    { a: 'brief:000000000001', b: 'agent:B', color: '#b39dff', back: false, delay: 900, t: 0 },
  ]);
  assert.deepEqual(Brain.announce(g, []), []);
});

test('visible by lens and by the time slider', () => {
  const g = graphFrom();
  const ids = (lens, scrub = null) => g.nodes.filter((n) => Brain.visible(g, n, lens, scrub)).map((n) => n.id).sort();
  const all = g.nodes.map((n) => n.id).sort();
  assert.deepEqual(ids('all'), all);
  assert.deepEqual(ids('nonsense'), all);
  assert.deepEqual(ids('race'), []);
  assert.deepEqual(ids('plan'), ['agent:A', 'shop:task:t']);
  assert.deepEqual(ids('fact'), ['file:src/db.rs', 'shop:fact:db']);
  assert.deepEqual(ids('handoff'), ['agent:A', 'shop:handoff:0001', 'shop:task:t']);
  assert.deepEqual(ids('lesson'), ['agent:A']);
  assert.deepEqual(ids('brief'), ['agent:A']);
  assert.deepEqual(ids('all', 3), ['agent:A', 'shop:decision:db', 'shop:handoff:0001']);
  assert.deepEqual(ids('fact', 4), []);
  assert.deepEqual(ids('all', 0), []);
  // A lesson joined to a decision shows it in the dead-ends lens.
  Brain.addLocal(g, 'shop:lesson:1', 'lesson', 'l', 'A', 11, 0);
  Brain.addEdge(g, 'shop:lesson:1', 'shop:decision:db', 'about');
  assert.deepEqual(ids('lesson'), ['agent:A', 'shop:decision:db', 'shop:lesson:1']);
  Brain.addEdge(g, 'shop:lesson:1', 'shop:decision:db', 'about');
  assert.equal(g.edges.filter((e) => e.kind === 'about').length, 1);
});

test('nearest moves along a direction, weighing the distance across 2.5 times', () => {
  const at = (id, x, y) => ({ id, x, y });
  const nodes = [at('o', 100, 100), at('right-near', 150, 100), at('right-off', 130, 140), at('up', 100, 20),
    at('half', 100.4, 300), at('down', 100, 300.6), at('left-far', 0, 100)];
  const pos = (n) => ({ x: n.x, y: n.y });
  const o = nodes[0];
  const cases = [['ArrowRight', 'right-near'], ['right', 'right-near'], ['ArrowUp', 'up'], ['ArrowDown', 'right-off'],
    ['ArrowLeft', 'left-far']];
  for (const [dir, want] of cases) assert.equal(Brain.nearest(nodes, o, dir, pos)?.id, want, dir);
  assert.equal(Brain.nearest(nodes, nodes[6], 'ArrowLeft', pos), null);
  assert.equal(Brain.nearest([o, at('still', 100.3, 100)], o, 'ArrowRight', pos), null);
  assert.equal(Brain.nearest(nodes, o, 'Tab', pos), null);
});

test('autopilotRows: open, kept, orphaned, then the last eight journal entries newest first', () => {
  const journal = Array.from({ length: 10 }, (_, i) => ({ kind: `k${i}`, branch: i % 2 ? `b${i}` : null, detail: `d${i}` }));
  const rows = Brain.autopilotRows({
    open: [{ fork: 'ap-1', parent: 'main', action: 'rm -rf build', rule: 'rm', client: 'Claude Code' }, { fork: 'ap-2', parent: 'main', action: 'x', rule: 'y' }],
    kept_forks: ['ap-0'],
    orphans: [{ branch: 'feat', why: 'its git branch was deleted', merge_then_discard: ['lorimet merge feat', 'lorimet discard feat'], discard: 'lorimet discard feat --lesson "…"' },
      { branch: 'done', why: 'merged already', merge_then_discard: [], discard: 'lorimet discard done', merged: true }],
    journal,
  });
  assert.deepEqual(rows.slice(0, 5), [
    { title: 'fork open: ap-1', lines: [[{ text: 'from main before “rm -rf build” (rule: rm) · Claude Code' }]], status: 'open', tone: 'blue' },
    { title: 'fork open: ap-2', lines: [[{ text: 'from main before “x” (rule: y)' }]], status: 'open', tone: 'blue' },
    { title: 'fork kept: ap-0', lines: [[{ text: 'no check judged it · merge it, or discard it with a lesson' }]], status: 'kept', tone: null },
    { title: 'no git branch: feat', lines: [[{ text: 'its git branch was deleted' }],
      [{ text: 'lorimet merge feat', code: true }, { text: ', then ' }, { text: 'lorimet discard feat', code: true }],
      [{ text: 'or ' }, { text: 'lorimet discard feat --lesson "…"', code: true }]], status: 'orphan', tone: 'amber' },
    { title: 'no git branch: done', lines: [[{ text: 'merged already' }], [{ text: 'lorimet discard done', code: true }]],
      status: 'orphan', tone: 'amber' },
  ]);
  assert.deepEqual(rows.slice(5).map((r) => r.title), ['k9 · b9', 'k8', 'k7 · b7', 'k6', 'k5 · b5', 'k4', 'k3 · b3', 'k2']);
  assert.deepEqual(rows[5].lines, [[{ text: 'd9' }]]);
  assert.deepEqual(Brain.autopilotRows(undefined), []);
  assert.deepEqual(Brain.autopilotRows({ open: 'x', kept_forks: null, orphans: [null], journal: [7] }), []);
});

// A response whose body arrives in the given byte chunks.
function chunked(status, chunks, fail) {
  const queue = [...chunks];
  const body = new ReadableStream({
    pull(controller) {
      if (queue.length) {
        const c = queue.shift();
        controller.enqueue(typeof c === 'string' ? new TextEncoder().encode(c) : c);
      } else if (fail) controller.error(new Error('connection reset'));
      else controller.close();
    },
  });
  return new Response(body, { status });
}

test('streamEvents decodes UTF-8 across chunks, skips what is not JSON and ends exactly once', { timeout: 90000 }, async () => {
  const snow = new TextEncoder().encode('{"kind":"operation","key":"shop:note:☃"}\n');
  const cut = snow.indexOf(0xe2) + 1; // inside the three bytes of the snowman
  const cases = [
    ['a whole stream', async () => chunked(200, [snow.slice(0, cut), snow.slice(cut), '\n  \nnot json\n{"kind":"hello"', '}\n[1]\n"x"\n{"kind":"last"}']),
      ['operation:shop:note:☃', 'hello:', 'last:']],
    ['a broken connection', async () => chunked(200, ['{"kind":"a"}\n{"kind":"b'], true), ['a:']],
    ['a refused token', async () => chunked(401, ['{"kind":"a"}\n']), []],
    ['another status', async () => chunked(503, ['{"kind":"a"}\n']), []],
    ['a failed request', async () => { throw new TypeError('fetch failed'); }, []],
  ];
  for (const [name, fetchFn, want] of cases) {
    const seen = [];
    let ends = 0;
    let asked = null;
    await new Promise((resolve) => {
      Brain.streamEvents(async (url, init) => {
        asked = [url, init.headers.authorization, init.cache];
        return fetchFn();
      }, 'tok', (e) => seen.push(`${e.kind}:${e.key ?? ''}`), () => { ends++; resolve(); });
    });
    await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(seen, want, name);
    assert.equal(ends, 1, name);
    assert.deepEqual(asked, ['/events', 'Bearer tok', 'no-store'], name);
  }
  // Stopped by the page: no end is reported.
  let ends = 0;
  const stream = Brain.streamEvents(async () => new Promise(() => {}), 'tok', () => {}, () => ends++);
  stream.stop();
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(ends, 0);
});

test('the session: connecting until told, and stopped, no-token and exported are final', () => {
  const s = Brain.makeSession();
  const seen = [];
  s.on((state) => seen.push(state));
  assert.equal(s.state, 'connecting');
  s.set('connected');
  s.set('stopped');
  s.set('connected');
  assert.deepEqual(seen, ['connected', 'stopped']);
  const t = Brain.makeSession();
  t.set('no-token');
  t.set('connected');
  assert.equal(t.state, 'no-token');
});

test('exportIo answers from the file\'s data', { timeout: 90000 }, async () => {
  const data = {
    summary: { namespace: 'shop' }, graph: { seq: 3 },
    entries: {
      'shop:fact:db': { key: 'shop:fact:db', value: 'The database is Postgres 16' },
      'shop:decision:db': { key: 'shop:decision:db', value: 'use postgres' },
      'shop:note:x': { key: 'shop:note:x', value: 'unrelated' },
    },
  };
  const io = exportIo(data);
  const json = async (url) => {
    const answer = await io(url);
    return [answer.status, await answer.json()];
  };
  assert.deepEqual(await json('/brain/summary?ns=shop'), [200, { namespace: 'shop' }]);
  assert.deepEqual(await json('/brain/graph?ns=shop&at=2'), [200, { seq: 3 }]);
  assert.deepEqual(await json('/brain/entry?branch=main&key=shop%3Afact%3Adb'), [200, data.entries['shop:fact:db']]);
  assert.deepEqual(await json('/brain/entry?key=shop%3Afact%3Anone'), [404, { error: 'not in this export' }]);
  assert.deepEqual(await json('/brain/entry?key=toString'), [404, { error: 'not in this export' }]);
  const hits = async (q) => (await json(`/brain/search?ns=shop&q=${encodeURIComponent(q)}`))[1].hits.map((h) => h.key);
  assert.deepEqual(await hits('postgres'), ['shop:fact:db', 'shop:decision:db']);
  assert.deepEqual(await hits('  POSTGRES   database '), ['shop:fact:db']);
  assert.deepEqual(await hits('decision postgres'), ['shop:decision:db']);
  assert.deepEqual(await hits('   '), []);
  assert.deepEqual((await json('/brain/search?q=zzz'))[1], { hits: [] });
  assert.deepEqual((await json('/brain/search?q=db'))[1].hits[0], { key: 'shop:fact:db', score: 1, snippet: '' });
  for (const route of ['diff?a=main&b=x', 'attention', 'export?preview=1']) {
    assert.deepEqual(await json(`/brain/${route}`), [404, { error: 'not part of an export' }]);
  }
  const many = { entries: Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`k${i}`, { value: 'same word' }])) };
  assert.equal((await (await exportIo(many)('/brain/search?q=word')).json()).hits.length, 50);
});

test('boot does nothing without a document or a stage', () => {
  assert.equal(boot(undefined, undefined), null);
  assert.equal(boot({}, { getElementById: () => null }), null);
});
