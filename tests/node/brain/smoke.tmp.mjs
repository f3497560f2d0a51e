import { launchBrowser, openPage } from './browser.mjs';
import { startFake, emptySummary, emptyGraph } from './fake.mjs';
const fake = await startFake({ routes: {
  summary: (q, f) => emptySummary({ port: f.port, seq: 5, headline: { twice: 3, counts: { briefings: 2 } },
    tasks: [{ key: 'shop:task:a', id: 'a', title: 'Do <b>it</b>', status: 'claimed', held_by: 'Claude Code', seconds_left: 65, accept: 'make test', ready: true }],
    handoffs: [{ key: 'shop:handoff:0001', by: 'Codex CLI', summary: 'did things', blockers: ['x'], picked_up: { to: 'Claude Code', bytes: 400, next: ['a'] } }] }),
  graph: () => emptyGraph({ seq: 5, agents: ['Claude Code'], nodes: [
    ['agent:Claude Code', 0, 'Claude Code', 0, 32767, 1, 'connected', null],
    ['shop:task:a', 5, 'Do it', 4, 32767, 2, 'claimed', 0],
    ['shop:fact:db', 6, null, 5, 20000, 3, 'stale', 0],
    ['file:src/db.rs', 8, 'src/db.rs', 6, 32767, 3, null, null]],
    edges: [[0, 1, 'wrote'], [0, 1, 'holds'], [3, 2, 'source of'], [0,2,'wrote']] }),
} });
const browser = await launchBrowser();
const p = await openPage(browser);
await p.page.goto(fake.url());
await p.page.waitForTimeout(1500);
fake.push({ kind: 'operation', client: 'Claude Code', namespace: 'shop', branch: 'main', operation: 'put', key: 'shop:decision:x', ok: true });
await p.page.waitForTimeout(300);
await p.page.screenshot({ path: '/tmp/bp/smoke.png' });
console.log(await p.page.textContent('#status-word'), await p.page.textContent('#perf'));
console.log(JSON.stringify(p.problems), fake.requests.map(r => r.path + r.query).join(' '));
await p.page.setViewportSize({width: 600, height: 900});
await p.page.waitForTimeout(300);
await p.page.screenshot({ path: '/tmp/bp/narrow.png', fullPage: true });
await browser.close(); await fake.close();
