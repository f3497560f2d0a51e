// Tool-call latency through the MCP TypeScript SDK client over stdio: `lorimet --ephemeral mcp`
// (the stdio server on an in-memory store, run by the test stand-in for `lorimet`) with
// lorimet_put / lorimet_get, against the npm reference
// memory server with create_entities / open_nodes, driven by the same client in the same run.
// Calls are sequential, so the rate is one over the mean latency.
//
//   LORIMET_BUILD_DIR=build node bench/mcp/stdio_bench.mjs [calls] [keys]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { connect, modules, root, timeCalls } from "./sdk_timing.mjs";

const build = process.env.LORIMET_BUILD_DIR ?? path.join(root, "build");
const calls = Number(process.argv[2] ?? 10000);
const keyCount = Number(process.argv[3] ?? 1000);
const warmup = 500;

function peakRssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}

async function measure(label, params, write, read) {
  const { client, transport } = await connect(params);
  const writes = await timeCalls(client, calls, write, warmup);
  const reads = await timeCalls(client, calls, read, warmup);
  const rss = peakRssKiB(transport.pid);
  await client.close();
  return { label, writes, reads, rss };
}

const key = (i) => `bench:k${i % keyCount}`;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "lorimet-bench-"));
try {
  const lorimet = await measure(
    "lorimet stdio (in memory)",
    { command: path.join(build, "tests", "mcp_driver"), args: ["--ephemeral", "mcp", "--namespace", "bench"] },
    (i) => ({ name: "lorimet_put", arguments: { key: key(i), value: `value ${i}` } }),
    (i) => ({ name: "lorimet_get", arguments: { key: key(i) } }),
  );
  const reference = await measure(
    "npm server-memory",
    {
      command: process.execPath,
      args: [path.join(modules, "@modelcontextprotocol", "server-memory", "dist", "index.js")],
      env: { ...process.env, MEMORY_FILE_PATH: path.join(dir, "memory.jsonl") },
    },
    (i) => ({
      name: "create_entities",
      arguments: { entities: [{ name: key(i), entityType: "note", observations: [`value ${i}`] }] },
    }),
    (i) => ({ name: "open_nodes", arguments: { names: [key(i)] } }),
  );

  const row = (r, kind) =>
    `${r.label.padEnd(28)} ${kind.padEnd(6)} p50 ${r[kind].p50.toFixed(3).padStart(8)} ms` +
    `  p99 ${r[kind].p99.toFixed(3).padStart(8)} ms  ${r[kind].rate.toFixed(0).padStart(7)} calls/s`;
  console.log(`${calls} sequential calls each way over ${keyCount} keys, SDK client over stdio`);
  for (const r of [lorimet, reference]) {
    console.log(row(r, "writes"));
    console.log(row(r, "reads"));
    console.log(`${r.label.padEnd(28)} peak RSS ${(r.rss / 1024).toFixed(1)} MiB`);
  }
  for (const kind of ["writes", "reads"])
    console.log(`rate ratio (${kind}): ${(lorimet[kind].rate / reference[kind].rate).toFixed(1)}x`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
