"""The data road through the shared daemon, measured from the outside:

1. `lorimet get k` end to end against a warm daemon, p50/p99, beside `python3 -c pass` and a
   `python3 -c` that reads one SQLite row (the floor of any interpreter-run command, and a
   command that reads a store of its own), alternated in one run;
2. cold start: `lorimet get k` with no daemon running, over logs of 0, 10^4 and 10^5 commits
   (the logs are written on tmpfs, where a sync costs nothing, so that building them is quick);
3. `crash-writer` commits per second under each fsync policy, beside a raw loop of appending
   one record and fsync-ing it, in the same directory and the same run.

LORIMET_BENCH_RUNS sets the runs of 1 (default 200); LORIMET_BENCH_COMMITS the commits of 3
(default 300)."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

from timing import INTERPRETER, LORIMET, once as timed, percentiles

RUNS = int(os.environ.get("LORIMET_BENCH_RUNS", "200"))
COMMITS = int(os.environ.get("LORIMET_BENCH_COMMITS", "300"))


def show(name, samples):
    p50, p99 = percentiles(samples)
    print(f"{name:44} p50 {p50 * 1e3:7.2f} ms   p99 {p99 * 1e3:7.2f} ms   ({len(samples)} runs)")


def env_for(data):
    env = {k: v for k, v in os.environ.items() if k != "LORIMET_NAMESPACE"}
    env["LORIMET_DATA_DIR"] = str(data)
    return env


def stop(env):
    subprocess.run([LORIMET, "stop"], env=env, stdout=subprocess.DEVNULL, check=True)


def warm(work):
    env = env_for(os.path.join(work, "warm"))
    subprocess.run([LORIMET, "put", "k", "v"], env=env, capture_output=True, check=True)
    db = os.path.join(work, "one.sqlite")
    with sqlite3.connect(db) as c:
        c.execute("create table kv (k text primary key, v blob)")
        c.execute("insert into kv values ('k', 'v')")
    read_row = (f"import sqlite3; print(sqlite3.connect({db!r}).execute("
                "\"select v from kv where k = 'k'\").fetchone()[0])")
    floor, sqlite_read, get = [], [], []
    try:
        for _ in range(RUNS):
            floor.append(timed([INTERPRETER, "-c", "pass"]))
            sqlite_read.append(timed([INTERPRETER, "-c", read_row]))
            get.append(timed([LORIMET, "get", "k"], env))
    finally:
        stop(env)
    show("python3 -c pass", floor)
    show("python3 -c (one SQLite row)", sqlite_read)
    show("lorimet get k (warm daemon)", get)


def cold(shm):
    for commits in (0, 10_000, 100_000):
        data = os.path.join(shm, f"cold-{commits}")
        env = env_for(data)
        progress = os.path.join(shm, f"progress-{commits}")
        subprocess.run([LORIMET, "crash-writer", "--fsync", "never", "--progress", progress,
                        "--limit", str(commits)], env=env, check=True)
        samples = []
        for _ in range(5):
            samples.append(timed([LORIMET, "get", "k"], env))
            stop(env)
        show(f"lorimet get k, no daemon, {commits} commits", samples)


def raw_fsync_rate(directory, n):
    path = os.path.join(directory, "raw.log")
    record = b"x" * 64 + b"\n"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        start = time.perf_counter()
        for _ in range(n):
            os.write(fd, record)
            os.fsync(fd)
        return n / (time.perf_counter() - start)
    finally:
        os.close(fd)
        os.unlink(path)


def writer_rate(directory, policy, n):
    """Commits per second of one run, its start-up (a run of --limit 0) taken off."""
    def once(limit):
        data = tempfile.mkdtemp(dir=directory)
        try:
            return timed([LORIMET, "crash-writer", "--fsync", policy, "--progress",
                          os.path.join(data, "progress"), "--limit", str(limit)],
                         env_for(os.path.join(data, "d")))
        finally:
            shutil.rmtree(data)
    empty = min(once(0) for _ in range(3))
    return n / max(once(n) - empty, 1e-9)


def writer(work):
    # The disk's sync rate drifts with whatever else the machine does: each writer run is paired
    # with a raw loop run just before it, and the ratio is taken within the pair.
    raw, rates, ratios = [], {}, {}
    for _ in range(5):
        for policy in ("always", "interval", "never"):
            peer = raw_fsync_rate(work, COMMITS)
            rate = writer_rate(work, policy, COMMITS)
            raw.append(peer)
            rates.setdefault(policy, []).append(rate)
            ratios.setdefault(policy, []).append(rate / peer)
    median = lambda xs: sorted(xs)[len(xs) // 2]  # noqa: E731
    print(f"{'raw append + fsync loop':44} {median(raw):9.0f} /s")
    for policy, samples in rates.items():
        print(f"{'crash-writer --fsync ' + policy:44} {median(samples):9.0f} commits/s   "
              f"({median(ratios[policy]):.2f}x the raw run beside it)")


def main():
    parts = sys.argv[1:] or ["warm", "cold", "writer"]
    with tempfile.TemporaryDirectory(dir="/var/tmp") as work, \
            tempfile.TemporaryDirectory(dir="/dev/shm") as shm:
        if "warm" in parts:
            warm(work)
        if "cold" in parts:
            cold(shm)
        if "writer" in parts:
            writer(work)


if __name__ == "__main__":
    main()
