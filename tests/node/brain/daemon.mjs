// A real daemon for the Brain's tests: `lorimet serve` (the `lorimet` on PATH, or $LORIMET) on a
// fresh data directory, and MCP SDK clients that announce their `lorimet/session` names to it.
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export function lorimetPath() {
  if (process.env.LORIMET) return process.env.LORIMET;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (dir && existsSync(join(dir, 'lorimet'))) return join(dir, 'lorimet');
  }
  throw new Error('no `lorimet` on PATH');
}

// The user's environment without the variables that would steer a command elsewhere.
function environment(root, data) {
  const env = { ...process.env };
  for (const name of ['NO_COLOR', 'CI', 'TERM', 'LORIMET_POLICY_FILE', 'LORIMET_NAMESPACE', 'LORIMET_BROWSER']) delete env[name];
  return { ...env, HOME: join(root, 'home'), XDG_DATA_HOME: join(root, 'xdg'), XDG_CONFIG_HOME: join(root, 'config'), LORIMET_DATA_DIR: data };
}

// Runs one `lorimet` command against the daemon's data directory.
export function run(daemon, ...args) {
  return new Promise((resolve) => {
    execFile(lorimetPath(), args, { env: daemon.env, cwd: daemon.root, timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code ?? 1 : 0, stdout, stderr });
    });
  });
}

export async function startDaemon() {
  const root = mkdtempSync(join(tmpdir(), 'lorimet-brain-'));
  const data = join(root, 'data');
  mkdirSync(join(root, 'home'), { recursive: true });
  const env = environment(root, data);
  const child = spawn(lorimetPath(), ['serve', '--data-dir', data, '--port', '0', '--idle-timeout', '0'], {
    env, cwd: root, stdio: ['ignore', 'ignore', 'pipe'],
  });
  const stderr = [];
  child.stderr.on('data', (c) => stderr.push(c.toString()));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const file = join(data, 'lorimet.endpoint');
  let endpoint = null;
  for (const until = Date.now() + 30000; !endpoint && Date.now() < until; await delay(20)) {
    if (child.exitCode !== null) break;
    try {
      const record = JSON.parse(readFileSync(file, 'utf8'));
      if (record.port && record.read_token) endpoint = record;
    } catch {
      // not written yet, or a torn view
    }
  }
  if (!endpoint) {
    child.kill('SIGKILL');
    await exited;
    throw new Error(`the daemon did not publish its port: ${stderr.join('')}`);
  }
  const agents = [];
  const daemon = {
    root, data, env, child, endpoint, stderr, exited, agents,
    port: endpoint.port, token: endpoint.token, readToken: endpoint.read_token,
    base: `http://127.0.0.1:${endpoint.port}`,
    url(fragment = `#t=${endpoint.read_token}`) {
      return `http://127.0.0.1:${endpoint.port}/brain${fragment}`;
    },
    // An MCP client named `name` working in project `namespace`.
    async agent(name, namespace = 'shop') {
      const transport = new StreamableHTTPClientTransport(new URL(`${daemon.base}/mcp`), {
        requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } },
      });
      const client = new Client({ name, version: '1.0.0' }, {
        capabilities: { experimental: { 'lorimet/session': { client: name, namespace, session: `brain-test-${name}-${agents.length}` } } },
      });
      await client.connect(transport);
      const agent = {
        client, transport,
        // A tool call that must succeed; answers its structured content.
        async call(tool, args = {}) {
          const result = await client.callTool({ name: tool, arguments: args });
          if (result.isError) throw new Error(`${tool} failed: ${JSON.stringify(result.content)}`);
          return result.structuredContent;
        },
        // A tool call that may fail; answers the whole result.
        async attempt(tool, args = {}) {
          return client.callTool({ name: tool, arguments: args });
        },
        async leave() {
          await transport.terminateSession().catch(() => {});
          await client.close().catch(() => {});
        },
      };
      agents.push(agent);
      return agent;
    },
    // The daemon's own log: its standard error, and the log file when a client started it.
    log() {
      const path = join(data, 'lorimet-daemon.log');
      return stderr.join('') + (existsSync(path) ? readFileSync(path, 'utf8') : '');
    },
    async stop() {
      for (const a of agents) await a.leave();
      if (child.exitCode === null && child.signalCode === null) {
        await fetch(`${daemon.base}/shutdown`, { method: 'POST', headers: { Authorization: `Bearer ${endpoint.token}` } }).catch(() => {});
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  return daemon;
}
