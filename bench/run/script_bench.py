"""Batch scripts: `lorimet run -` of 100,000 `put` lines (one commit each, results written to
/dev/null), against Python's sqlite3 in memory running the same inserts as one autocommitted
statement each, in the same run. Reports lines per second; the best of a few rounds."""
import os
import shutil
import sqlite3
import subprocess
import time

LINES = int(os.environ.get("LORIMET_BENCH_LINES", "100000"))
ROUNDS = int(os.environ.get("LORIMET_BENCH_ROUNDS", "3"))
LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"

pairs = [(f"key-{i:06d}", f"value number {i}") for i in range(LINES)]
script = "".join(f"put {k} '{v}'\n" for k, v in pairs).encode()


def lorimet_once():
    start = time.perf_counter()
    subprocess.run([LORIMET, "run", "-"], input=script, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def sqlite_once():
    start = time.perf_counter()
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL)")
    for k, v in pairs:
        db.execute("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", (k, v))
    db.close()
    return time.perf_counter() - start


# Alternated so both see the same machine.
best = {"lorimet run - (whole process)": float("inf"), "python sqlite3 :memory:": float("inf")}
for _ in range(ROUNDS):
    best["lorimet run - (whole process)"] = min(best["lorimet run - (whole process)"],
                                                lorimet_once())
    best["python sqlite3 :memory:"] = min(best["python sqlite3 :memory:"], sqlite_once())
for name, seconds in best.items():
    print(f"{name:32} {LINES / seconds:12,.0f} lines/s   ({seconds * 1e3:8.1f} ms for {LINES:,}"
          f" lines, best of {ROUNDS})")
