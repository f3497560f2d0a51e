// What the SDK benchmarks share: the MCP TypeScript SDK client over stdio (from the test
// dependencies), sequential timing of tool calls, waiting for a daemon to serve, and the
// disk's raw sync rate.
import fs from "node:fs";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { fileURLToPath, pathToFileURL } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const modules = path.join(root, "tests", "node", "node_modules");
const sdk = path.join(modules, "@modelcontextprotocol", "sdk", "dist", "esm", "client");
const { Client } = await import(pathToFileURL(path.join(sdk, "index.js")));
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdk, "stdio.js")));

export function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// An SDK client connected to the program `params` start; its transport beside it.
export async function connect(params) {
  const transport = new StdioClientTransport({ ...params, stderr: "ignore" });
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

// Times `count` sequential calls of `make(i)` after `warmup` untimed ones; latencies in
// milliseconds, the rate one over the mean.
export async function timeCalls(client, count, make, warmup = 0) {
  for (let i = 0; i < warmup; i++) await client.callTool(make(i));
  const ms = new Float64Array(count);
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const t0 = process.hrtime.bigint();
    const r = await client.callTool(make(i));
    ms[i] = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r.isError) throw new Error(`call ${i} failed: ${JSON.stringify(r)}`);
  }
  const total = Number(process.hrtime.bigint() - start) / 1e9;
  ms.sort();
  return { p50: percentile(ms, 50), p99: percentile(ms, 99), rate: count / total, count };
}

// The endpoint of the daemon of `data` once it serves (polled every 20 ms, for a minute).
export async function serving(data) {
  const file = path.join(data, "lorimet.endpoint");
  for (const until = Date.now() + 60000; Date.now() < until; await delay(20)) {
    try {
      const endpoint = JSON.parse(fs.readFileSync(file, "utf8"));
      if (endpoint.port) return endpoint;
    } catch {
      // not there yet
    }
  }
  throw new Error("the daemon did not start");
}

// The disk's raw sync rate in `dir`: appends of 100 bytes, each followed by fdatasync, for
// `seconds`; syncs per second.
export function rawFsyncRate(dir, seconds = 1) {
  const file = path.join(dir, "fsync-probe");
  const fd = fs.openSync(file, "a");
  const line = Buffer.alloc(100, 120);
  let n = 0;
  const start = performance.now();
  const until = start + seconds * 1000;
  while (performance.now() < until) {
    fs.writeSync(fd, line);
    fs.fdatasyncSync(fd);
    n++;
  }
  const rate = n / ((performance.now() - start) / 1000);
  fs.closeSync(fd);
  fs.rmSync(file);
  return rate;
}
