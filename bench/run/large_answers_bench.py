"""The daemon's memory while it sends large answers, measured from the outside.

A store with many small keys beside values of 100 KB and 1 MB is served by one daemon; then 1, 8
and 16 clients at once ask it for the whole of main, as MCP `lorimet_list {}` calls (stateless
HTTP) and as `lorimet ls` commands. For each round: the sum of the answers' sizes, the daemon's
peak resident memory during the round (its high-water mark, reset before the round) and its
resident memory a moment after the round (what it kept), beside what it held before.

The `lorimet` first on PATH is measured (set PATH to compare two builds in one sitting).
LORIMET_BENCH_SMALL sets the small keys (default 2000), LORIMET_BENCH_100K and LORIMET_BENCH_1M
the values of 100 KB and 1 MB (default 100 and 10), LORIMET_BENCH_ROUNDS the client counts
(default "1 8 16")."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from timing import LORIMET

SMALL = int(os.environ.get("LORIMET_BENCH_SMALL", "2000"))
KB100 = int(os.environ.get("LORIMET_BENCH_100K", "100"))
MB1 = int(os.environ.get("LORIMET_BENCH_1M", "10"))
ROUNDS = [int(n) for n in os.environ.get("LORIMET_BENCH_ROUNDS", "1 8 16").split()]
SETTLE = 2.0  # seconds after a round before its after-RSS is read


def endpoint(data):
    with open(os.path.join(data, "lorimet.endpoint")) as f:
        return json.load(f)


def mcp_call(ep, name, arguments):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}).encode()
    req = urllib.request.Request(
        f"http://127.0.0.1:{ep['port']}/mcp", data=body, method="POST",
        headers={"authorization": f"Bearer {ep['token']}", "content-type": "application/json",
                 "accept": "application/json, text/event-stream"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.read()


def rss_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def fill(ep):
    def put(key, value):
        mcp_call(ep, "lorimet_put", {"key": key, "value": value})

    jobs = [(f"note:{i:06}", f"small note {i} " + "x" * 80) for i in range(SMALL)]
    jobs += [(f"blob:100k:{i:04}", chr(97 + i % 26) * 100_000) for i in range(KB100)]
    jobs += [(f"blob:1m:{i:03}", chr(65 + i % 26) * 1_000_000) for i in range(MB1)]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not jobs:
                    return
                key, value = jobs.pop()
            put(key, value)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def round_of(kind, n, ep, env, pid):
    sizes = [0] * n
    reset_peak(pid)

    def one(i):
        if kind == "mcp":
            sizes[i] = len(mcp_call(ep, "lorimet_list", {}))
        else:
            r = subprocess.run([LORIMET, "ls"], env=env, capture_output=True)
            sizes[i] = len(r.stdout) if r.returncode == 0 else -1

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - start
    peak = rss_kb(pid, "VmHWM")
    time.sleep(SETTLE)
    after = rss_kb(pid, "VmRSS")
    failed = sum(1 for s in sizes if s < 0)
    total = sum(s for s in sizes if s > 0)
    print(f"{kind:4} x{n:<3} answers {total / 1e6:8.1f} MB   peak {peak / 1e3:8.1f} MB   "
          f"after {after / 1e3:8.1f} MB   {took:6.1f} s" + (f"   {failed} failed" if failed else ""))
    sys.stdout.flush()


def main():
    work = tempfile.mkdtemp(prefix="lorimet-large-answers-")
    data = os.path.join(work, "data")
    env = {k: v for k, v in os.environ.items() if k != "LORIMET_NAMESPACE"}
    env["LORIMET_DATA_DIR"] = data
    try:
        subprocess.run([LORIMET, "put", "warm", "1"], env=env, capture_output=True, check=True)
        ep = endpoint(data)
        pid = ep["pid"]
        fill(ep)
        print(f"lorimet: {LORIMET}; store: {SMALL} small keys, {KB100} of 100 KB, {MB1} of 1 MB; "
              f"daemon {rss_kb(pid, 'VmRSS') / 1e3:.1f} MB before")
        for kind in ("mcp", "ls"):
            for n in ROUNDS:
                round_of(kind, n, ep, env, pid)
    finally:
        subprocess.run([LORIMET, "stop"], env=env, capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
