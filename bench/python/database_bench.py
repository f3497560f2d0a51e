"""Puts and gets through the Python Database, against sqlite3 and dict in the same run."""
import os
import sqlite3
import sys
import tempfile
import time

build = os.environ.get("LORIMET_BUILD_DIR")
if build:
    sys.path.insert(0, os.path.join(build, "python"))
import _lorimet  # noqa: E402

N = int(os.environ.get("LORIMET_BENCH_N", "100000"))
KEYS = [f"key:{i:08d}" for i in range(N)]
VALUE = b"x" * 64


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def lorimet_run():
    db = _lorimet.Database()
    put = timed(lambda: [db.put(k, VALUE) for k in KEYS])
    get = timed(lambda: [db.get(k) for k in KEYS])
    return put, get


def sqlite_run(path, wal):
    con = sqlite3.connect(path, isolation_level=None)
    if wal:
        con.execute("pragma journal_mode=wal")
        con.execute("pragma synchronous=normal")
    con.execute("create table kv (k text primary key, v blob)")
    # Each put is its own transaction, as each Database.put is its own commit.
    put = timed(lambda: [con.execute("insert or replace into kv values (?, ?)", (k, VALUE))
                         for k in KEYS])
    get = timed(lambda: [con.execute("select v from kv where k = ?", (k,)).fetchone()
                         for k in KEYS])
    con.close()
    return put, get


def dict_run():
    d = {}

    def puts():
        for k in KEYS:
            d[k] = VALUE

    put = timed(puts)
    get = timed(lambda: [d.get(k) for k in KEYS])
    return put, get


def main():
    with tempfile.TemporaryDirectory() as tmp:
        rows = [
            ("lorimet Database", lorimet_run()),
            ("sqlite3 :memory:", sqlite_run(":memory:", False)),
            ("sqlite3 file WAL", sqlite_run(os.path.join(tmp, "kv.db"), True)),
            ("dict", dict_run()),
        ]
    base_put, base_get = rows[0][1]
    print(f"{N} puts and gets, 64-byte values")
    print(f"{'store':<18}{'puts/s':>12}{'gets/s':>12}{'put ratio':>11}{'get ratio':>11}")
    for name, (put, get) in rows:
        print(f"{name:<18}{N / put:>12,.0f}{N / get:>12,.0f}"
              f"{base_put / put:>11.2f}{base_get / get:>11.2f}")
    print("ratio = that store's rate / the Database's rate")


if __name__ == "__main__":
    main()
