// Tool calls through the stdio proxy to a shared daemon, against the npm reference memory
// server, both driven by the MCP TypeScript SDK client over stdio in the same run: writes and
// reads at 10^3, 10^4 and 10^5 entries (filled outside the timing), with the daemon started
// beforehand under `--fsync interval` and then `--fsync always`; under `always` beside a
// plain write-and-fsync loop in the same directory. Calls are sequential.
//
//   LORIMET_BUILD_DIR=build node bench/proxy/forward_bench.mjs [ops] [peer ops at 10^3,10^4,10^5]
//
// The `lorimet` command on PATH runs the module of LORIMET_BUILD_DIR (PYTHONPATH). The peer
// rewrites its whole file on every call, so it gets fewer timed calls at the larger sizes
// (default 1000,200,30) to keep the run short.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { connect as connectTo, modules, root, serving, timeCalls } from "../mcp/sdk_timing.mjs";

const build = process.env.LORIMET_BUILD_DIR ?? path.join(root, "build");
const command = process.env.LORIMET_COMMAND ?? "lorimet";
const ops = Number(process.argv[2] ?? 1000);
const peerOps = (process.argv[3] ?? "1000,200,30").split(",").map(Number);
const sizes = [1e3, 1e4, 1e5];
const env = { ...process.env, PYTHONPATH: path.join(build, "python") };
delete env.LORIMET_DATA_DIR;

async function connect(params) {
  return (await connectTo(params)).client;
}

// A deterministic spread of indices below n.
const spread = (i, n) => (i * 7919 + 13) % n;
const key = (i) => `bench:k${i}`;

async function lorimet(fsync, dir) {
  const data = path.join(dir, `data-${fsync}`);
  const daemon = spawn(command, ["--data-dir", data, "serve", "--fsync", fsync, "--idle-timeout", "0"],
    { env, stdio: "ignore" });
  const rows = [];
  try {
    await serving(data);
    const client = await connect({ command, args: ["--data-dir", data, "mcp", "--namespace", "bench"], env, cwd: dir });
    let filled = 0;
    for (const size of sizes) {
      // Filled outside the timing, many calls at once.
      for (; filled < size; filled += 256) {
        const batch = [];
        for (let i = filled; i < Math.min(size, filled + 256); i++)
          batch.push(client.callTool({ name: "lorimet_put", arguments: { key: key(i), value: `value ${i}` } }));
        await Promise.all(batch);
      }
      for (let i = 0; i < 50; i++) await client.callTool({ name: "lorimet_get", arguments: { key: key(i) } });
      const writes = await timeCalls(client, ops, (i) => ({
        name: "lorimet_put", arguments: { key: key(spread(i, size)), value: `changed ${i}` },
      }));
      const reads = await timeCalls(client, ops, (i) => ({
        name: "lorimet_get", arguments: { key: key(spread(i + 1, size)) },
      }));
      rows.push({ label: `lorimet (${fsync})`, size, writes, reads });
    }
    await client.close();
  } finally {
    spawnSync(command, ["--data-dir", data, "stop"], { env, stdio: "ignore" });
    daemon.kill("SIGKILL");
  }
  return { rows, data };
}

// The reference server's graph file with `size` entities, written directly.
async function peer(dir) {
  const rows = [];
  for (const [n, size] of sizes.entries()) {
    const file = path.join(dir, `memory-${size}.jsonl`);
    const lines = [];
    for (let i = 0; i < size; i++)
      lines.push(JSON.stringify({ type: "entity", name: key(i), entityType: "note", observations: [`value ${i}`] }));
    fs.writeFileSync(file, lines.join("\n"));
    const client = await connect({
      command: process.execPath,
      args: [path.join(modules, "@modelcontextprotocol", "server-memory", "dist", "index.js")],
      env: { ...process.env, MEMORY_FILE_PATH: file },
    });
    const writes = await timeCalls(client, peerOps[n], (i) => ({
      name: "create_entities",
      arguments: { entities: [{ name: `bench:new${i}`, entityType: "note", observations: [`value ${i}`] }] },
    }));
    const reads = await timeCalls(client, peerOps[n], (i) => ({
      name: "open_nodes", arguments: { names: [key(spread(i, size))] },
    }));
    rows.push({ label: "npm server-memory", size, writes, reads });
    await client.close();
  }
  return rows;
}

// Plain 100-byte appends each followed by fsync, in the directory the daemon logs to.
function fsyncLoop(dir, count) {
  const file = path.join(dir, "fsync-loop.bin");
  const fd = fs.openSync(file, "w");
  const bytes = Buffer.alloc(100, 1);
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.closeSync(fd);
  fs.rmSync(file);
  return count / seconds;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "lorimet-forward-bench-"));
try {
  const interval = await lorimet("interval", dir);
  const always = await lorimet("always", dir);
  const raw = fsyncLoop(always.data, ops);
  const reference = await peer(dir);

  const cell = (m) =>
    `p50 ${m.p50.toFixed(3).padStart(8)} ms  p99 ${m.p99.toFixed(3).padStart(8)} ms  ` +
    `${m.rate.toFixed(1).padStart(8)}/s (${m.count})`;
  console.log("SDK client over stdio, sequential calls; writes replace an existing entry");
  for (const r of [...interval.rows, ...always.rows, ...reference]) {
    console.log(`${r.label.padEnd(20)} ${String(r.size).padStart(6)} entries  writes ${cell(r.writes)}`);
    console.log(`${"".padEnd(20)} ${"".padStart(6)}          reads  ${cell(r.reads)}`);
  }
  const at = (rows, size) => rows.find((r) => r.size === size);
  for (const size of sizes)
    console.log(`write rate ratio at ${size}: interval ${(at(interval.rows, size).writes.rate / at(reference, size).writes.rate).toFixed(1)}x, ` +
      `always ${(at(always.rows, size).writes.rate / at(reference, size).writes.rate).toFixed(1)}x`);
  console.log(`raw write+fsync loop in the same directory: ${raw.toFixed(1)}/s; ` +
    `lorimet (always) writes at 10^4: ${(at(always.rows, 1e4).writes.rate / raw).toFixed(2)} of it`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
