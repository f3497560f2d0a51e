// The cost of the stdio hop every agent's tool call crosses: the MCP TypeScript SDK client over
// stdio calling `lorimet_get` through `lorimet mcp` (a warm daemon holding 3,000 entries),
// beside the same client calling an SDK server whose one tool answers a constant
// (constant_server.mjs), measured in the same run, in alternating rounds so that drift of a
// shared machine falls on both. Then the same two with 64 calls kept in flight from one client,
// with the proxy's peak thread count.
//
//   LORIMET_BUILD_DIR=build node bench/proxy/hop_bench.mjs [calls per round] [rounds] [in-flight calls]
//
// The `lorimet` command on PATH runs the module of LORIMET_BUILD_DIR (PYTHONPATH);
// LORIMET_COMMAND names another.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { connect, percentile, root, serving } from "../mcp/sdk_timing.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.LORIMET_BUILD_DIR ?? path.join(root, "build");
const command = process.env.LORIMET_COMMAND ?? "lorimet";
const perRound = Number(process.argv[2] ?? 2000);
const rounds = Number(process.argv[3] ?? 5);
const inFlightCalls = Number(process.argv[4] ?? 20000);
const kInFlight = 64;
const kEntries = 3000;
const env = { ...process.env, PYTHONPATH: path.join(build, "python") };
delete env.LORIMET_DATA_DIR;

const key = (i) => `bench:k${(i * 7919 + 13) % kEntries}`;

// Latencies (ms) of `count` sequential calls, appended to `into`.
async function sequential(client, count, make, into) {
  for (let i = 0; i < count; i++) {
    const t0 = process.hrtime.bigint();
    const r = await client.callTool(make(i));
    into.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (r.isError) throw new Error(`call failed: ${JSON.stringify(r)}`);
  }
}

// `count` calls with `width` of them in flight at every moment: per-call latencies and the
// rate; `sample` is asked every 10 ms meanwhile.
async function inFlight(client, count, width, make, sample) {
  const ms = [];
  let next = 0;
  const timer = setInterval(sample, 10);
  const start = process.hrtime.bigint();
  async function lane() {
    while (next < count) {
      const i = next++;
      const t0 = process.hrtime.bigint();
      const r = await client.callTool(make(i));
      ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (r.isError) throw new Error(`call failed: ${JSON.stringify(r)}`);
    }
  }
  await Promise.all(Array.from({ length: width }, lane));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  clearInterval(timer);
  return { ...summary(ms), rate: count / seconds };
}

function summary(ms) {
  const sorted = Float64Array.from(ms).sort();
  return { p50: percentile(sorted, 50), p99: percentile(sorted, 99), count: sorted.length };
}

function threadsOf(pid) {
  try {
    return Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
  } catch {
    return 0;
  }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "lorimet-hop-bench-"));
const data = path.join(dir, "data");
const daemon = spawn(command, ["--data-dir", data, "serve", "--idle-timeout", "0"], { env, stdio: "ignore" });
try {
  await serving(data);
  const proxy = await connect({ command, args: ["--data-dir", data, "mcp", "--namespace", "bench"], env, cwd: dir });
  const floor = await connect({ command: process.execPath, args: [path.join(here, "constant_server.mjs")] });
  for (let filled = 0; filled < kEntries; filled += 256) {
    const batch = [];
    for (let i = filled; i < Math.min(kEntries, filled + 256); i++)
      batch.push(proxy.client.callTool({ name: "lorimet_put", arguments: { key: `bench:k${i}`, value: `value ${i}` } }));
    await Promise.all(batch);
  }
  const get = (i) => ({ name: "lorimet_get", arguments: { key: key(i) } });
  const constant = () => ({ name: "constant", arguments: {} });
  await sequential(proxy.client, 500, get, []);
  await sequential(floor.client, 500, constant, []);

  const through = [];
  const direct = [];
  for (let r = 0; r < rounds; r++) {
    await sequential(proxy.client, perRound, get, through);
    await sequential(floor.client, perRound, constant, direct);
  }
  const a = summary(through);
  const b = summary(direct);

  let peak = 0;
  const pid = proxy.transport.pid;
  const watch = () => { peak = Math.max(peak, threadsOf(pid)); };
  const idleThreads = threadsOf(pid);
  const wideThrough = await inFlight(proxy.client, inFlightCalls, kInFlight, get, watch);
  const wideDirect = await inFlight(floor.client, inFlightCalls, kInFlight, constant, () => {});

  const row = (label, m) =>
    `${label.padEnd(34)} p50 ${m.p50.toFixed(3).padStart(7)} ms  p99 ${m.p99.toFixed(3).padStart(7)} ms` +
    (m.rate ? `  ${m.rate.toFixed(0).padStart(6)} calls/s` : "") + `  (${m.count})`;
  console.log(`SDK client over stdio, ${rounds} alternating rounds of ${perRound} sequential calls; ${kEntries} entries`);
  console.log(row("lorimet_get through lorimet mcp", a));
  console.log(row("SDK server answering a constant", b));
  console.log(`ratio: p50 ${(a.p50 / b.p50).toFixed(2)}x, p99 ${(a.p99 / b.p99).toFixed(2)}x`);
  console.log(`${kInFlight} calls in flight from one client, ${inFlightCalls} calls each`);
  console.log(row("lorimet_get through lorimet mcp", wideThrough));
  console.log(row("SDK server answering a constant", wideDirect));
  console.log(`proxy threads: ${idleThreads} idle, peak ${peak} with ${kInFlight} in flight`);
  await proxy.client.close();
  await floor.client.close();
} finally {
  spawnSync(command, ["--data-dir", data, "stop"], { env, stdio: "ignore" });
  daemon.kill("SIGKILL");
  fs.rmSync(dir, { recursive: true, force: true });
}
