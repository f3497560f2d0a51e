// The Brain page in headless Chromium against a real daemon (`lorimet serve --fsync never`, the
// `lorimet` on PATH) holding 10^2, 10^3 and 10^4 entries of project shop: the page's own first-paint
// figure and the time from navigation to filled panels, each the median of LORIMET_BENCH_RUNS
// fresh pages (default 5); then, at 10^4, the frames per second the page reports while 100 events a
// second arrive (puts of new keys through an MCP client) for LORIMET_BENCH_SECONDS (default 8).
// Targets: first paint <= 1,500 ms at 10^4 and within 10x of 10^2; at least 30 frames per second.
// Run after `bash scripts/node_deps.sh`: node bench/brain/page_bench.mjs
import { setTimeout as delay } from 'node:timers/promises';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage } from '../../tests/node/brain/browser.mjs';
import { lorimetPath } from '../../tests/node/brain/daemon.mjs';
import { Client } from '../../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StreamableHTTPClientTransport } from '../../tests/node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js';

const RUNS = Number(process.env.LORIMET_BENCH_RUNS ?? 5);
const SECONDS = Number(process.env.LORIMET_BENCH_SECONDS ?? 8);
// LORIMET_BENCH_TRACE=file: a Chromium trace of the frames-per-second window, for finding its cost.
const TRACE = process.env.LORIMET_BENCH_TRACE ?? '';
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'viz',
  'toplevel', 'disabled-by-default-devtools.timeline.frame', 'benchmark', 'gpu'];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function daemon() {
  const root = mkdtempSync(join(tmpdir(), 'lorimet-page-bench-'));
  const data = join(root, 'data');
  const env = { ...process.env, HOME: root, XDG_DATA_HOME: join(root, 'xdg'), LORIMET_DATA_DIR: data };
  const child = spawn(lorimetPath(), ['serve', '--data-dir', data, '--port', '0', '--idle-timeout', '0', '--fsync', 'never'],
    { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let endpoint = null;
  for (const until = Date.now() + 30000; !endpoint && Date.now() < until; await delay(20)) {
    try {
      const e = JSON.parse(readFileSync(join(data, 'lorimet.endpoint'), 'utf8'));
      if (e.port && e.read_token) endpoint = e;
    } catch { /* not yet */ }
  }
  if (!endpoint) throw new Error('the daemon did not start');
  const base = `http://127.0.0.1:${endpoint.port}`;
  const clients = [];
  return {
    endpoint, base,
    async client(name) {
      const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
        requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } },
      });
      const client = new Client({ name, version: '1' }, { capabilities: { experimental: { 'lorimet/session': { client: name, namespace: 'shop' } } } });
      await client.connect(transport);
      clients.push(client);
      return client;
    },
    async stop() {
      for (const c of clients) await c.close().catch(() => {});
      await fetch(`${base}/shutdown`, { method: 'POST', headers: { Authorization: `Bearer ${endpoint.token}` } }).catch(() => {});
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Entry i of the bench's project: notes, facts citing one of 200 files, decisions, tasks.
function entry(i) {
  switch (i % 10) {
    case 0: return { key: `shop:task:t${i}`, value: JSON.stringify({ title: `Task number ${i}`, status: 'open' }) };
    case 1: case 2: return { key: `shop:decision:d${i}`, value: `Decision ${i}: see fact:f${i - 1}` };
    case 3: case 4: case 5: return { key: `shop:fact:f${i}`, value: `Fact ${i} about the system`, sources: [`src/m${i % 200}.rs`] };
    default: return { key: `shop:note:n${i}`, value: `Note ${i}: some words about the project` };
  }
}

async function fill(d, from, to) {
  const writers = await Promise.all(['claude-code', 'codex-mcp-client', 'cursor', 'gemini-cli'].map((n) => d.client(n)));
  let next = from;
  await Promise.all(writers.map(async (w) => {
    while (next < to) {
      const i = next++;
      const r = await w.callTool({ name: 'lorimet_put', arguments: entry(i) });
      if (r.isError) throw new Error(JSON.stringify(r.content));
    }
  }));
  for (const w of writers) await w.close();
}

async function load(browser, d) {
  const p = await openPage(browser);
  await p.page.goto(`${d.base}/brain#t=${d.endpoint.read_token}`);
  await p.page.waitForFunction(() => /^first paint \d+ ms/.test(document.getElementById('perf').textContent), null, { timeout: 60000 });
  await p.page.waitForFunction(() => document.getElementById('p-attention').children.length > 0
    && document.getElementById('p-facts').children.length > 0, null, { timeout: 60000 });
  const panels = await p.page.evaluate(() => performance.now());
  const paint = Number((await p.page.textContent('#perf')).match(/first paint (\d+) ms/)[1]);
  return { p, paint, panels };
}

const browser = await launchBrowser();
const d = await daemon();
const results = {};
try {
  let have = 0;
  for (const n of [100, 1000, 10000]) {
    await fill(d, have, n);
    have = n;
    const paints = [], panels = [];
    for (let r = 0; r < RUNS; r++) {
      const run = await load(browser, d);
      paints.push(run.paint);
      panels.push(run.panels);
      await run.p.close();
    }
    results[n] = { paint: median(paints), panels: Math.round(median(panels)) };
    console.log(`${n} entries: first paint ${results[n].paint} ms (runs ${paints.join(', ')}), filled panels ${results[n].panels} ms`);
  }

  // Frames per second at 10^4 entries while 100 events a second arrive.
  const { p, page } = await load(browser, d).then((run) => ({ p: run.p, page: run.p.page }));
  const writer = await d.client('claude-code');
  const nodes = (await page.textContent('#perf')).match(/· (\d+) nodes/)[1];
  // A put every 10 ms, each awaited on its own, at most 20 in flight: a slow daemon gets fewer,
  // never a burst, and the rate printed is the one that was sent.
  let stop = false, sent = 0, inFlight = 0;
  const events = (async () => {
    let due = Date.now();
    const calls = new Set();
    while (!stop) {
      if (Date.now() < due) await delay(due - Date.now());
      if (inFlight >= 20) {
        await Promise.race(calls);
        continue;
      }
      // behind by more than a tenth of a second: the time lost is not made up in a burst
      due = Math.max(due + 10, Date.now() - 100);
      inFlight++;
      const call = writer.callTool({ name: 'lorimet_put', arguments: { key: `shop:note:live${sent}`, value: 'live' } })
        .catch(() => {}).finally(() => { inFlight--; calls.delete(call); });
      calls.add(call);
      sent++;
    }
    await Promise.all(calls);
  })();
  const fps = [];
  await delay(1500);
  const from = { at: Date.now(), sent };
  if (TRACE) await browser.startTracing(page, { path: TRACE, categories: TRACE_CATEGORIES });
  for (let s = 0; s < SECONDS; s++) {
    await delay(1000);
    fps.push(Number((await page.textContent('#perf')).match(/(\d+) fps/)[1]));
  }
  if (TRACE) await browser.stopTracing();
  const rate = Math.round(((sent - from.sent) * 1000) / (Date.now() - from.at));
  stop = true;
  await events;
  await p.close();
  console.log(`${nodes} nodes, ${rate} events/s: ${fps.join(', ')} fps (median ${median(fps)}, least ${Math.min(...fps)})`);
  const ratio = results[10000].paint / results[100].paint;
  console.log(`first paint at 10^4: ${results[10000].paint} ms (target <= 1500): ${results[10000].paint <= 1500 ? 'met' : 'NOT met'}`);
  console.log(`10^4 over 10^2: ${ratio.toFixed(1)}x (target <= 10): ${ratio <= 10 ? 'met' : 'NOT met'}`);
  console.log(`frames per second at 10^4: median ${median(fps)} (target >= 30): ${median(fps) >= 30 ? 'met' : 'NOT met'}`);
} finally {
  await browser.close();
  await d.stop();
}
