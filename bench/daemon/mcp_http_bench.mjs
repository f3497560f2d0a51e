// Tool calls through the MCP TypeScript SDK client over streamable HTTP against a daemon with
// the production routes (lorimet_get, and lorimet_put under fsync `never` and `always`), with 1
// and 64 concurrent clients, each point a few seconds long; the same client driving the npm
// reference memory server over stdio (open_nodes, create_entities) in the same run; and this
// disk's raw fsync rate (a small append and a sync, in a loop) for the `always` figures.
//
//   LORIMET_BUILD_DIR=build node bench/daemon/mcp_http_bench.mjs [seconds per point] [entries]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import http from "node:http";
import { spawn } from "node:child_process";
import { setTimeout as delay } from "node:timers/promises";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

import { rawFsyncRate } from "../mcp/sdk_timing.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const modules = path.join(root, "tests", "node", "node_modules");
const sdk = path.join(modules, "@modelcontextprotocol", "sdk", "dist", "esm", "client");
const { Client } = await import(pathToFileURL(path.join(sdk, "index.js")));
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdk, "stdio.js")));
const { StreamableHTTPClientTransport } = await import(pathToFileURL(path.join(sdk, "streamableHttp.js")));

const build = process.env.LORIMET_BUILD_DIR ?? path.join(root, "build");
const seconds = isMainThread ? Number(process.argv[2] ?? 3) : workerData.seconds;
const entries = isMainThread ? Number(process.argv[3] ?? 3000) : workerData.entries;
// One node thread cannot keep 64 SDK clients busy: the HTTP clients are spread over threads.
const kThreads = Math.min(4, os.cpus().length);
const key = (i) => `bench:k${i % entries}`;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Every client calls `make(i)` back to back for the time given: every latency, the errors.
async function calls(clients, make, first = 0) {
  const until = performance.now() + seconds * 1000;
  const ms = [];
  let errors = 0;
  await Promise.all(
    clients.map(async (client, c) => {
      for (let i = (first + c) * 100003; performance.now() < until; i++) {
        const t0 = performance.now();
        const r = await client.callTool(make(i)).catch(() => ({ isError: true }));
        ms.push(performance.now() - t0);
        if (r.isError) errors++;
      }
    }),
  );
  return { ms, errors };
}

function summary(parts, total) {
  const ms = parts.flatMap((p) => p.ms).sort((a, b) => a - b);
  const errors = parts.reduce((n, p) => n + p.errors, 0);
  return { p50: percentile(ms, 50), p99: percentile(ms, 99), rate: ms.length / total, errors };
}

async function drive(clients, make) {
  const start = performance.now();
  const part = await calls(clients, make);
  return summary([part], (performance.now() - start) / 1000);
}

// n HTTP clients spread over threads, all calling `tool` for the time given.
async function driveHttp(d, n, tool) {
  const threads = Math.min(n, kThreads);
  const workers = Array.from({ length: threads }, (_, t) => {
    const count = Math.floor(n / threads) + (t < n % threads ? 1 : 0);
    return new Worker(fileURLToPath(import.meta.url), {
      workerData: { port: d.port, token: d.token, count, tool, first: t * 1000, seconds, entries },
    });
  });
  const ready = workers.map((w) => new Promise((resolve) => w.once("message", resolve)));
  await Promise.all(ready);
  const start = performance.now();
  const done = workers.map(
    (w) =>
      new Promise((resolve, reject) => {
        w.once("message", resolve);
        w.once("error", reject);
      }),
  );
  for (const w of workers) w.postMessage("go");
  const parts = await Promise.all(done);
  const total = (performance.now() - start) / 1000;
  await Promise.all(workers.map((w) => w.terminate()));
  return summary(parts, total);
}

// A daemon (the test driver with the standard routes) on a fresh data directory.
async function daemon(dir, fsync) {
  const data = path.join(dir, `data-${fsync}`);
  const child = spawn(path.join(build, "tests", "serve_driver"), [data, "--fsync", fsync, "--idle", "0", "--routes", "standard"], {
    stdio: "ignore",
  });
  const file = path.join(data, "lorimet.endpoint");
  for (const until = Date.now() + 20000; Date.now() < until; await delay(20)) {
    try {
      const e = JSON.parse(fs.readFileSync(file, "utf8"));
      if (e.port) return { child, data, port: e.port, token: e.token };
    } catch {}
  }
  child.kill("SIGKILL");
  throw new Error("the daemon did not start");
}

async function stopDaemon(d) {
  const exited = new Promise((resolve) => d.child.once("exit", resolve));
  await fetch(`http://127.0.0.1:${d.port}/shutdown`, {
    method: "POST",
    headers: { Authorization: `Bearer ${d.token}` },
  }).catch(() => d.child.kill("SIGKILL"));
  await exited;
}

async function httpClients(d, n) {
  return Promise.all(
    Array.from({ length: n }, async () => {
      const client = new Client({ name: "bench", version: "1.0.0" });
      await client.connect(
        new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${d.port}/mcp`), {
          requestInit: { headers: { Authorization: `Bearer ${d.token}` } },
        }),
      );
      return client;
    }),
  );
}

async function preload(client, put) {
  for (let i = 0; i < entries; i += 64) {
    const answers = await Promise.all(Array.from({ length: Math.min(64, entries - i) }, (_, j) => client.callTool(put(i + j))));
    if (answers.some((a) => a.isError)) throw new Error("a preload put failed");
  }
}

// The same get through a bare keep-alive HTTP client in one session, no SDK: how much of the
// SDK figures is the client's own time.
async function bareGets(d) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const post = (body, session) =>
    new Promise((resolve, reject) => {
      const headers = {
        Authorization: `Bearer ${d.token}`,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
      };
      if (session) headers["Mcp-Session-Id"] = session;
      const req = http.request({ host: "127.0.0.1", port: d.port, path: "/mcp", method: "POST", agent, headers }, (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ session: res.headers["mcp-session-id"], text }));
      });
      req.on("error", reject);
      req.end(JSON.stringify(body));
    });
  const { session } = await post({ jsonrpc: "2.0", id: 0, method: "initialize", params: {} });
  await post({ jsonrpc: "2.0", method: "notifications/initialized" }, session);
  const client = {
    async callTool(params) {
      const { text } = await post({ jsonrpc: "2.0", id: 1, method: "tools/call", params }, session);
      return { isError: !text.includes('"isError":false') };
    },
  };
  const result = await drive([client], lorimetGet);
  agent.destroy();
  return result;
}

const lorimetPut = (i) => ({ name: "lorimet_put", arguments: { key: key(i), value: `value ${i}` } });
const lorimetGet = (i) => ({ name: "lorimet_get", arguments: { key: key(i) } });
const memoryPut = (i) => ({
  name: "create_entities",
  arguments: { entities: [{ name: key(i), entityType: "note", observations: [`value ${i}`] }] },
});
const memoryGet = (i) => ({ name: "open_nodes", arguments: { names: [key(i)] } });

const tools = { get: (i) => lorimetGet(i), put: (i) => lorimetPut(i) };

if (!isMainThread) {
  // A thread of HTTP clients: connect, say ready, run on "go", send back the latencies.
  const clients = await httpClients(workerData, workerData.count);
  parentPort.postMessage("ready");
  await new Promise((resolve) => parentPort.once("message", resolve));
  const part = await calls(clients, tools[workerData.tool], workerData.first);
  await Promise.all(clients.map((c) => c.close()));
  parentPort.postMessage(part);
} else {
const rows = [];
const row = (label, clients, r) =>
  rows.push(
    `${label.padEnd(40)} ${String(clients).padStart(3)} client(s)  p50 ${r.p50.toFixed(3).padStart(8)} ms` +
      `  p99 ${r.p99.toFixed(3).padStart(8)} ms  ${r.rate.toFixed(0).padStart(7)} calls/s` +
      (r.errors ? `  ${r.errors} errors` : ""),
  );

// Under /work's disk rather than a tmpfs, so fsync means what it means for a real data directory.
const base = process.env.LORIMET_BENCH_DIR ?? os.tmpdir();
const dir = fs.mkdtempSync(path.join(base, "lorimet-http-bench-"));
const results = {};
try {
  const fsyncRate = rawFsyncRate(dir);
  for (const fsync of ["never", "always"]) {
    const d = await daemon(dir, fsync);
    try {
      if (fsync === "never") {
        const [loader] = await httpClients(d, 1);
        await preload(loader, lorimetPut);
        await loader.close();
      }
      for (const n of [1, 64]) {
        if (fsync === "never") {
          results[`get${n}`] = await driveHttp(d, n, "get");
          row(`lorimet HTTP get (${entries} entries)`, n, results[`get${n}`]);
        }
        results[`put-${fsync}${n}`] = await driveHttp(d, n, "put");
        row(`lorimet HTTP put, fsync ${fsync}`, n, results[`put-${fsync}${n}`]);
      }
      if (fsync === "never") row("lorimet HTTP get, bare client (no SDK)", 1, await bareGets(d));
    } finally {
      await stopDaemon(d);
    }
  }

  // The reference over stdio: one process; 64 callers share its one connection.
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [path.join(modules, "@modelcontextprotocol", "server-memory", "dist", "index.js")],
    env: { ...process.env, MEMORY_FILE_PATH: path.join(dir, "memory.jsonl") },
    stderr: "ignore",
  });
  const reference = new Client({ name: "bench", version: "1.0.0" });
  await reference.connect(transport);
  // One call at a time: the reference reads and rewrites its whole file per call, so calls in
  // parallel lose each other's entities (64 at a time left it with a few dozen of 3000), and
  // its read rate would be taken on a much smaller store than ours.
  for (let i = 0; i < entries; i += 100) {
    const batch = Array.from({ length: Math.min(100, entries - i) }, (_, j) => memoryPut(i + j).arguments.entities[0]);
    await reference.callTool({ name: "create_entities", arguments: { entities: batch } });
  }
  const held = fs.readFileSync(path.join(dir, "memory.jsonl"), "utf8").split("\n").filter((l) => l.includes('"entity"')).length;
  if (held !== entries) throw new Error(`the reference holds ${held} entries, not ${entries}`);
  for (const n of [1, 64]) {
    const callers = Array.from({ length: n }, () => reference);
    results[`refget${n}`] = await drive(callers, memoryGet);
    row(`server-memory stdio open_nodes (${entries})`, n, results[`refget${n}`]);
    results[`refput${n}`] = await drive(callers, memoryPut);
    row("server-memory stdio create_entities", n, results[`refput${n}`]);
  }
  await reference.close();

  console.log(`${seconds} s per point, SDK clients; ${os.cpus().length} cores`);
  for (const r of rows) console.log(r);
  console.log(`raw fsync rate of this disk: ${fsyncRate.toFixed(0)} syncs/s`);
  console.log(`get rate vs reference read rate, 1 client: ${(results.get1.rate / results.refget1.rate).toFixed(1)}x`);
  console.log(`put (always) vs raw fsync rate: 1 client ${(results["put-always1"].rate / fsyncRate).toFixed(2)}x, ` +
    `64 clients ${(results["put-always64"].rate / fsyncRate).toFixed(2)}x`);
  console.log(`64 clients vs 1 client: get ${(results.get64.rate / results.get1.rate).toFixed(1)}x, ` +
    `put never ${(results["put-never64"].rate / results["put-never1"].rate).toFixed(1)}x`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
}
