// profile with CDP while events arrive
import { createRequire } from 'node:module';
import { setTimeout as delay } from 'node:timers/promises';
import { writeFileSync } from 'node:fs';
import { launchBrowser, openPage } from './browser.mjs';
import { startFake, emptySummary, emptyGraph } from './fake.mjs';
const { Brain } = createRequire(import.meta.url)('../../../app/assets/brain/brain.js');
const N = 10000;
const kinds = ['agent', 'brief', 'decision', 'handoff', 'lesson', 'task', 'fact', 'entry', 'file'];
const nodes = [], edges = [];
const agents = ['A', 'B', 'C', 'D'];
for (const a of agents) nodes.push([`agent:${a}`, 0, a, 0, 0, 0, 'connected', null]);
for (let i = 0; i < 200; i++) nodes.push([`file:src/m${i}.rs`, 8, `src/m${i}.rs`, 6, 0, 1, null, null]);
for (let i = 0; i < N; i++) { const k = i % 10 === 0 ? 5 : i % 10 < 3 ? 2 : i % 10 < 6 ? 6 : 7; nodes.push([`shop:${kinds[k]}:n${i}`, k, null, Brain.columnOf(kinds[k]), 0, i, null, i % 4]); }
nodes.sort((a, b) => a[3] - b[3] || Brain.byteOrder(a[0], b[0]));
const cols = new Map();
for (const n of nodes) { if (!cols.has(n[3])) cols.set(n[3], []); cols.get(n[3]).push(n); }
for (const [, m] of cols) m.forEach((n, r) => { n[4] = m.length > 12 ? Brain.hashY(n[0]) : Math.floor((2 * r + 1) * 65535 / (2 * m.length)); });
const idx = new Map(nodes.map((n, i) => [n[0], i]));
for (const n of nodes) if (n[7] !== null) edges.push([idx.get(`agent:${agents[n[7]]}`), idx.get(n[0]), 'wrote']);
for (const n of nodes) if (n[1] === 6) edges.push([idx.get(`file:src/m${n[5] % 200}.rs`), idx.get(n[0]), 'source of']);
const graph = emptyGraph({ seq: N, agents, nodes, edges });
const fake = await startFake({ routes: { summary: (q, f) => emptySummary({ port: f.port, seq: N }), graph: () => graph } });
const browser = await launchBrowser();
const p = await openPage(browser); const gaps = [];
p.page.on('console', m => { if (/gap/.test(m.text())) gaps.push(m.text()); });
await p.page.goto(fake.url());
await p.page.waitForFunction(() => /^first paint/.test(document.getElementById('perf').textContent), null, { timeout: 60000 });
await delay(2500);
console.log('idle', await p.page.textContent('#perf'));
const cdp = await p.context.newCDPSession(p.page);
await cdp.send('Profiler.enable'); await cdp.send('Profiler.start');
let stop = false, i = 0;
(async () => { while (!stop) { fake.push({ kind: 'operation', client: 'A', namespace: 'shop', branch: 'main', operation: 'put', key: `shop:note:live${i++}`, ok: true }); await delay(10); } })();
for (let s = 0; s < 4; s++) { await delay(1000); console.log(await p.page.textContent('#perf')); }
stop = true; console.log(gaps.slice(0, 30).join(' / '));
const { profile } = await cdp.send('Profiler.stop');
const self = new Map(); const byId = new Map(profile.nodes.map(n => [n.id, n]));
const dt = profile.timeDeltas; 
for (let k = 0; k < profile.samples.length; k++) { const n = byId.get(profile.samples[k]); const key = `${n.callFrame.functionName || '(anon)'}:${n.callFrame.lineNumber}`; self.set(key, (self.get(key) ?? 0) + (dt[k] ?? 0)); }
console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${(v / 1000).toFixed(0)}ms ${k}`).join('\n'));
await browser.close(); await fake.close();
