// A small stand-in for the daemon's Brain surface: the three documents read from
// app/assets/brain/ with the daemon's page headers, canned JSON answers for the data routes, and an
// event stream the test writes to. It records every request it gets.
import { createServer } from 'node:http';
import { EventEmitter, once } from 'node:events';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const assets = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'app', 'assets', 'brain');
export const PAGE_HEADERS = {
  'content-security-policy': "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    + "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'cache-control': 'no-store',
};
const DOCUMENTS = {
  '/brain': ['index.html', 'text/html; charset=utf-8'],
  '/brain/app.css': ['brain.css', 'text/css; charset=utf-8'],
  '/brain/app.js': ['brain.js', 'text/javascript; charset=utf-8'],
};

// A summary with every member the page reads, empty; `port` is filled in by the fake.
export function emptySummary(extra = {}) {
  return {
    version: '0.3.0', page_build: '000000000000', port: 0, read_only: true, namespace: 'shop', branch: 'main',
    seq: 0, entries: 0, branches: ['main'], namespaces: ['shop'], clients: [], policy: 'none',
    headline: { twice: 0, counts: {} }, handoffs: [], tasks: [], facts: [], lessons: [], briefings: [],
    autopilot: { namespace: 'shop', open: [], kept_forks: [], orphans: [], journal: [] },
    footer: { store_bytes: 0, commits_retained: 0, history_from_seq: 0, branch_entries: 0 },
    ...extra,
  };
}

export function emptyGraph(extra = {}) {
  return {
    seq: 0, at: null, columns: ['agents', 'briefings', 'decisions · handoffs', 'lessons', 'plan', 'facts', 'files'],
    kinds: ['agent', 'brief', 'decision', 'handoff', 'lesson', 'task', 'fact', 'entry', 'file'],
    agents: [], few: 12, height: 65535, nodes: [], edges: [], counts: {}, ...extra,
  };
}

// routes: name -> (query, fake) => JSON value, or { status, body }.
export async function startFake({ token = 'ab'.repeat(32), routes = {} } = {}) {
  const requests = [];
  const arrivals = new EventEmitter();
  const streams = new Set();
  let held = [];
  const fake = {
    token, requests, port: 0, helloPort: null,
    routes: {
      summary: () => emptySummary({ port: fake.port }),
      graph: () => emptyGraph(),
      attention: () => ({ namespace: 'shop', branch: 'main', attention: [] }),
      ...routes,
    },
    url(fragment = `#t=${token}`, path = '/brain') {
      return `http://127.0.0.1:${fake.port}${path}${fragment}`;
    },
    // Sends one event line to every open stream (or to the next one to open).
    push(event) {
      const line = `${typeof event === 'string' ? event : JSON.stringify(event)}\n`;
      if (!streams.size) held.push(line);
      for (const s of streams) s.write(line);
    },
    // Waits until a request for `path` has come, at index `from` or later; rejects after `timeout` ms.
    async waitFor(path, from = 0, timeout = 60000) {
      const signal = AbortSignal.timeout(timeout);
      while (!requests.slice(from).some((r) => r.path === path)) await once(arrivals, 'request', { signal });
    },
    endEvents() {
      for (const s of streams) s.end();
      streams.clear();
    },
    close() {
      for (const s of streams) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, at: Date.now() });
    arrivals.emit('request');
    const doc = DOCUMENTS[url.pathname];
    if (doc && req.method === 'GET') {
      res.writeHead(200, { 'content-type': doc[1], ...PAGE_HEADERS });
      res.end(readFileSync(join(assets, doc[0])));
      return;
    }
    if (req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401, { 'content-type': 'text/plain; charset=utf-8' });
      res.end('this Lorimet daemon needs the token from its endpoint file\n');
      return;
    }
    if (url.pathname === '/events') {
      res.writeHead(200, { 'content-type': 'application/x-ndjson' });
      res.write(`${JSON.stringify({ kind: 'hello', port: fake.helloPort ?? fake.port, clients: [] })}\n`);
      for (const line of held) res.write(line);
      held = [];
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    const route = url.pathname.startsWith('/brain/') ? fake.routes[url.pathname.slice(7)] : undefined;
    if (!route) {
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8', ...PAGE_HEADERS });
      res.end('no such route\n');
      return;
    }
    const answer = route(Object.fromEntries(url.searchParams), fake);
    const { status, body } = answer && answer.status && 'body' in answer ? answer : { status: 200, body: answer };
    res.writeHead(status, { 'content-type': 'application/json', ...PAGE_HEADERS });
    res.end(JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.port = server.address().port;
  return fake;
}
