// The official MCP TypeScript SDK client drives `lorimet mcp` over stdio against a real
// daemon, which the first tool call starts: memory, branches and tasks through the proxy, a
// refused credential as a failed tool result, and after `close` a proxy that has ended while
// the daemon lives on until `lorimet stop`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const build = process.env.LORIMET_BUILD_DIR;
// The `lorimet` command, running the module of the build under test (the daemon it starts
// inherits the same environment).
const command = process.env.LORIMET_COMMAND ?? 'lorimet';

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('the SDK client works through lorimet mcp with a real daemon', { skip: !build && 'LORIMET_BUILD_DIR is not set' }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'lorimet-forward-'));
  const work = join(root, 'widget');
  mkdirSync(work);
  const data = join(root, 'data');
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'xdg'),
    PYTHONPATH: join(build ?? '', 'python'),
  };
  const stop = () => spawnSync(command, ['--data-dir', data, 'stop'], { env, cwd: work, encoding: 'utf8' });
  try {
    const transport = new StdioClientTransport({
      command,
      args: ['--data-dir', data, 'mcp', '--namespace', 'shop'],
      cwd: work,
      env,
      stderr: 'pipe',
    });
    const client = new Client({ name: 'interop', version: '1.0.0' });
    await client.connect(transport);
    const child = transport._process;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    const outputEnded = new Promise((resolve) => child.stdout.once('end', resolve));

    const call = async (name, args) => {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, false, `${name}: ${JSON.stringify(result)}`);
      return result.structuredContent;
    };
    assert.equal(existsSync(join(data, 'lorimet.endpoint')), false);
    assert.equal((await call('lorimet_put', { key: 'lang', value: 'rust, then C++' })).stored, true);
    const endpoint = JSON.parse(readFileSync(join(data, 'lorimet.endpoint'), 'utf8'));
    assert.equal((await call('lorimet_get', { key: 'lang' })).value, 'rust, then C++');
    const found = await call('lorimet_search', { text: 'rust' });
    assert.match(JSON.stringify(found), /lang/);

    await call('lorimet_fork', { name: 'try' });
    await call('lorimet_put', { key: 'idea', value: 'kept', branch: 'try' });
    await call('lorimet_merge', { source: 'try', target: 'main' });
    assert.equal((await call('lorimet_get', { key: 'idea', branch: 'main' })).value, 'kept');
    await call('lorimet_fork', { name: 'dead-end' });
    await call('lorimet_discard', { name: 'dead-end', lesson: 'it went nowhere' });

    const added = await call('lorimet_task', { action: 'add', id: 'build', title: 'Build it' });
    assert.match(JSON.stringify(added), /build/);
    const claimed = await call('lorimet_task', { action: 'claim', id: 'build' });
    assert.equal(claimed.claimed, true, JSON.stringify(claimed));

    // A credential in a value is refused inside the daemon: a tool result, not an error.
    const refused = await client.callTool({
      name: 'lorimet_put',
      arguments: { key: 'token', value: 'ghp_' + 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8' },
    });
    assert.equal(refused.isError, true, JSON.stringify(refused));
    assert.equal(refused.structuredContent.tool, 'lorimet_put');

    await client.close();
    assert.deepEqual(await exited, { code: 0, signal: null });
    await outputEnded;
    assert.equal(alive(endpoint.pid), true, 'the daemon outlives the proxy');

    const stopped = stop();
    assert.equal(stopped.status, 0, stopped.stderr);
    for (const until = Date.now() + 20000; alive(endpoint.pid) && Date.now() < until; await delay(20));
    assert.equal(alive(endpoint.pid), false, 'lorimet stop ended the daemon');
  } finally {
    stop();
    rmSync(root, { recursive: true, force: true });
  }
});
