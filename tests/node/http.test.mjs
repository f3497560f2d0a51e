// The official MCP TypeScript SDK client drives the daemon's MCP service over streamable HTTP:
// the Bearer token from the endpoint file, the tool and prompt lists, a put and a get, two
// clients in namespaces of their own keeping their own current branch, and a terminated
// session that is announced as "disconnected" once and then forgotten.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const build = process.env.LORIMET_BUILD_DIR;
// The daemon test driver, serving the production routes the way `lorimet serve` does.
const program = join(build ?? '', 'tests', 'serve_driver');

// The endpoint record once it names a port, polled with a deadline.
async function serving(data, child) {
  const file = join(data, 'lorimet.endpoint');
  for (const until = Date.now() + 20000; Date.now() < until; await delay(20)) {
    if (child.exitCode !== null) throw new Error(`the daemon ended with status ${child.exitCode}`);
    if (!existsSync(file)) continue;
    try {
      const endpoint = JSON.parse(readFileSync(file, 'utf8'));
      if (endpoint.port) return endpoint;
    } catch {
      // written atomically, but read again on a torn view all the same
    }
  }
  throw new Error('the daemon did not publish its port');
}

// The daemon's event stream, one JSON object per line; `next(pred)` waits for a matching event.
function watchEvents(base, token) {
  const seen = [];
  const waiters = [];
  const controller = new AbortController();
  const done = (async () => {
    const answer = await fetch(`${base}/events`, {
      headers: { Authorization: `Bearer ${token}` },
      signal: controller.signal,
    });
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for await (const chunk of answer.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
          const line = JSON.parse(buffer.slice(0, nl));
          buffer = buffer.slice(nl + 1);
          seen.push(line);
          for (const w of [...waiters]) if (w.pred(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
        }
      }
    } catch (e) {
      if (e.name !== 'AbortError') throw e;
    }
  })();
  return {
    seen,
    next(pred, ms = 10000) {
      const hit = seen.find(pred);
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error('no such event in time')), ms).unref();
      });
    },
    async close() {
      controller.abort();
      await done.catch(() => {});
    },
  };
}

async function connect(url, token, name, namespace) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client(
    { name, version: '1.0.0' },
    { capabilities: { experimental: { 'lorimet/session': { namespace } } } },
  );
  await client.connect(transport);
  return { client, transport };
}

const structured = (result) => {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
};

test('the SDK client talks to the daemon over streamable HTTP', { skip: !build && 'LORIMET_BUILD_DIR is not set' }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'lorimet-http-'));
  const data = join(root, 'data');
  const child = spawn(program, [data, '--idle', '0', '--routes', 'standard'], { stdio: ['ignore', 'ignore', 'pipe'] });
  const stderr = [];
  child.stderr.on('data', (c) => stderr.push(c.toString()));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  let events;
  const open = [];
  try {
    const { port, token } = await serving(data, child);
    const base = `http://127.0.0.1:${port}`;
    events = watchEvents(base, token);
    await events.next(() => true); // the hello line: the subscription is in place

    const a = await connect(`${base}/mcp`, token, 'agent-a', 'a');
    open.push(a);
    const b = await connect(`${base}/mcp`, token, 'agent-b', 'b');
    open.push(b);
    assert.equal(a.client.getServerVersion()?.name, 'lorimet');
    assert.match(a.transport.sessionId ?? '', /^[0-9a-f]{32}$/);
    assert.notEqual(a.transport.sessionId, b.transport.sessionId);
    await events.next((e) => e.kind === 'connected' && e.namespace === 'a');
    await events.next((e) => e.kind === 'connected' && e.namespace === 'b');

    const { tools } = await a.client.listTools();
    assert.equal(tools.length, 16);
    const { prompts } = await a.client.listPrompts();
    assert.equal(prompts.length, 5);

    const put = structured(await a.client.callTool({ name: 'lorimet_put', arguments: { key: 'colour', value: 'teal' } }));
    assert.equal(put.stored, true);
    const got = structured(await a.client.callTool({ name: 'lorimet_get', arguments: { key: 'colour' } }));
    assert.equal(got.value, 'teal');

    // A checkout in one session leaves the other's current branch alone.
    structured(await a.client.callTool({ name: 'lorimet_fork', arguments: { name: 'trial' } }));
    structured(await a.client.callTool({ name: 'lorimet_checkout', arguments: { name: 'main' } }));
    const back = structured(await a.client.callTool({ name: 'lorimet_checkout', arguments: { name: 'trial' } }));
    assert.equal(back.current_branch, 'trial');
    const onA = structured(await a.client.callTool({ name: 'lorimet_get', arguments: { key: 'colour' } }));
    assert.equal(onA.current_branch, 'trial');
    const onB = structured(await b.client.callTool({ name: 'lorimet_get', arguments: { key: 'colour' } }));
    assert.equal(onB.current_branch, 'main');

    // Ending a session announces its departure once, and its id is forgotten.
    const id = a.transport.sessionId;
    await a.transport.terminateSession();
    const left = await events.next((e) => e.kind === 'disconnected');
    assert.equal(left.namespace, 'a');
    const again = await fetch(`${base}/mcp`, {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${token}`,
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        'Mcp-Session-Id': id,
      },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    });
    assert.equal(again.status, 404);
    assert.equal(await again.text(), 'Not Found: Session not found');
    // One more round trip in the other session: anything published by now has arrived.
    structured(await b.client.callTool({ name: 'lorimet_get', arguments: { key: 'colour' } }));
    await events.next((e) => e.kind === 'operation' && e.namespace === 'b' && e.operation === 'get');
    assert.equal(events.seen.filter((e) => e.kind === 'disconnected').length, 1);
  } finally {
    for (const { client } of open) await client.close().catch(() => {});
    await events?.close();
    const endpoint = existsSync(join(data, 'lorimet.endpoint')) ? JSON.parse(readFileSync(join(data, 'lorimet.endpoint'), 'utf8')) : null;
    if (endpoint?.port) {
      await fetch(`http://127.0.0.1:${endpoint.port}/shutdown`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${endpoint.token}` },
      }).catch(() => {});
    } else {
      child.kill('SIGKILL');
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    const code = await exited;
    clearTimeout(timer);
    assert.equal(code, 0, stderr.join(''));
    rmSync(root, { recursive: true, force: true });
  }
});
