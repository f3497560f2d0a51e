// The official MCP TypeScript SDK client drives `lorimet mcp` over stdio: it connects, lists
// the tools and prompts, gets a prompt, pings and closes, and no daemon is started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const build = process.env.LORIMET_BUILD_DIR;
// The program under test: the stand-in that runs the `mcp` command as `lorimet` would.
const program = join(build ?? '', 'tests', 'mcp_driver');

test('the SDK client talks to lorimet mcp without any daemon', { skip: !build && 'LORIMET_BUILD_DIR is not set' }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'lorimet-proxy-'));
  const work = join(root, 'widget');
  mkdirSync(work);
  const data = join(root, 'data');
  const stderr = [];
  try {
    const transport = new StdioClientTransport({
      command: program,
      args: ['--data-dir', data, 'mcp', '--namespace', 'shop'],
      cwd: work,
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: join(root, 'home'), XDG_DATA_HOME: join(root, 'xdg') },
      stderr: 'pipe',
    });
    transport.stderr?.on('data', (chunk) => stderr.push(chunk.toString()));
    const client = new Client({ name: 'interop', version: '1.0.0' });
    await client.connect(transport);
    // The SDK shows no exit status; its child process is watched for it.
    const child = transport._process;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

    assert.equal(client.getServerVersion()?.name, 'lorimet');
    assert.equal(client.getServerVersion()?.title, 'Lorimet — branchable agent memory');
    assert.deepEqual(Object.keys(client.getServerCapabilities() ?? {}).sort(), ['prompts', 'tools']);
    assert.match(client.getInstructions() ?? '', /shop/);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 16);
    assert.equal(tools[0].name, 'lorimet_put');
    assert.equal(tools.at(-1).name, 'lorimet_diff');

    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => p.name), ['resume', 'handoff', 'review-decisions', 'tidy-memory', 'next-task']);
    const handoff = await client.getPrompt({ name: 'handoff' });
    assert.equal(handoff.messages[0].role, 'user');
    assert.match(handoff.messages[0].content.text, /`shop:decision:/);
    await assert.rejects(client.getPrompt({ name: 'x' }), /there is no prompt `x`/);

    assert.deepEqual(await client.ping(), {});
    await client.close();
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.equal(
      stderr.join(''),
      `lorimet: sharing the memory in ${data}; the daemon starts when a tool is called; project namespace \`shop\` (from --namespace)\n`,
    );
    assert.equal(existsSync(data), false, 'nothing was started in the data directory');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
