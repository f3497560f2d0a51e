// Many `lorimet mcp` proxies writing to one branch of a shared daemon under fsync `always`: N
// MCP SDK clients (1, 8 and 64), each over stdio to a `lorimet mcp` proxy of its own, all
// calling lorimet_put on `main` at once for a few seconds. Reports puts per second, syncs per put
// (the daemon's fsync and fdatasync calls, counted by strace on the daemon, less those of a
// daemon that starts and stops without a call), p50 and p99, and the ratio to the disk's raw
// sync rate (appends each followed by a sync, in the same directory) measured just before each
// point. Compare within one run only: the disk's sync rate varies a lot between runs.
//
//   LORIMET_BUILD_DIR=build node bench/proxy/group_commit_proxies_bench.mjs [seconds per point]
//
// The `lorimet` command on PATH runs the module of LORIMET_BUILD_DIR (PYTHONPATH).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { connect, percentile, rawFsyncRate, root, serving } from "../mcp/sdk_timing.mjs";

const build = process.env.LORIMET_BUILD_DIR ?? path.join(root, "build");
const command = process.env.LORIMET_COMMAND ?? "lorimet";
const seconds = Number(process.argv[2] ?? 4);
const env = { ...process.env, PYTHONPATH: path.join(build, "python") };
delete env.LORIMET_DATA_DIR;

// A daemon under strace that counts its syncs; stop() ends it and gives the count.
async function daemon(data) {
  const counts = `${data}.syncs`;
  const child = spawn("strace", ["-f", "--seccomp-bpf", "-e", "trace=fsync,fdatasync", "-c", "-o", counts,
    command, "--data-dir", data, "serve", "--fsync", "always", "--idle-timeout", "0"], { env, stdio: "ignore" });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  await serving(data).catch((e) => {
    child.kill("SIGKILL");
    throw e;
  });
  return {
    async stop() {
      spawnSync(command, ["--data-dir", data, "stop"], { env, stdio: "ignore" });
      await exited;
      let syncs = 0;
      for (const line of fs.readFileSync(counts, "utf8").split("\n")) {
        const cols = line.trim().split(/\s+/);
        if (cols.at(-1) === "fsync" || cols.at(-1) === "fdatasync") syncs += Number(cols[3]);
      }
      return syncs;
    },
  };
}

async function point(dir, n, idleSyncs) {
  const data = path.join(dir, `data-${n}`);
  const raw = rawFsyncRate(dir);
  const d = await daemon(data);
  const clients = await Promise.all(Array.from({ length: n }, () =>
    connect({ command, args: ["--data-dir", data, "mcp", "--namespace", "bench"], env, cwd: dir })));
  for (const [c, { client }] of clients.entries())
    await client.callTool({ name: "lorimet_put", arguments: { key: `warm${c}`, value: "w" } });
  const ms = [];
  const start = performance.now();
  const until = start + seconds * 1000;
  await Promise.all(clients.map(async ({ client }, c) => {
    for (let i = 0; performance.now() < until; i++) {
      const t0 = performance.now();
      const r = await client.callTool({ name: "lorimet_put", arguments: { key: `c${c}/${i}`, value: `value ${i}` } });
      ms.push(performance.now() - t0);
      if (r.isError) throw new Error(`put failed: ${JSON.stringify(r)}`);
    }
  }));
  const total = (performance.now() - start) / 1000;
  await Promise.all(clients.map(({ client }) => client.close()));
  const syncs = (await d.stop()) - idleSyncs;
  ms.sort((a, b) => a - b);
  const puts = ms.length + n;  // the warm-up puts synced too
  return { n, raw, rate: ms.length / total, perPut: syncs / puts, p50: percentile(ms, 50), p99: percentile(ms, 99), puts: ms.length };
}

const base = process.env.LORIMET_BENCH_DIR ?? os.tmpdir();
const dir = fs.mkdtempSync(path.join(base, "lorimet-proxies-bench-"));
try {
  const idle = await daemon(path.join(dir, "data-idle"));
  const idleSyncs = await idle.stop();
  console.log(`lorimet_put through N \`lorimet mcp\` proxies to one daemon, fsync always, ${seconds} s a point`);
  for (const n of [1, 8, 64]) {
    const r = await point(dir, n, idleSyncs);
    console.log(`${String(r.n).padStart(3)} proxies  ${r.rate.toFixed(0).padStart(6)} puts/s  ` +
      `${(r.rate / r.raw).toFixed(2).padStart(6)}x raw (${r.raw.toFixed(0)} syncs/s)  ` +
      `${r.perPut.toFixed(3)} syncs/put  p50 ${r.p50.toFixed(2)} ms  p99 ${r.p99.toFixed(2)} ms  (${r.puts} puts)`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
