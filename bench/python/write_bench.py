"""Database.put and Database.fork against sqlite3's in-memory autocommit insert, measured in the
same process, for one or more builds of the module alternated round by round.

    write_bench.py [BUILD_DIR ...]

Each BUILD_DIR holds python/_lorimet*.so (default: LORIMET_BUILD_DIR, else the module the
interpreter finds). Every measurement runs in a fresh process, so one build's heap never
warms the next; pin the whole run to one core (`taskset -c N`) for steadier figures.
LORIMET_BENCH_SIZES (keys, comma-separated; default 1000,20000,100000) and
LORIMET_BENCH_ROUNDS (default 5) set the work; each figure is the median over the rounds,
with the range beside it.
"""
import gc
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time

VALUE = b"x" * 64
FORKS = 1000


def keys(n):
    return [f"key:{i:08d}" for i in range(n)]


def timed(fn):
    # As timeit does: no collection pauses inside the timed loop, for either store.
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start
    finally:
        gc.enable()


def lorimet_puts(lorimet, ks):
    db = lorimet.Database()
    put = db.put

    def run():
        for k in ks:
            put(k, VALUE)

    return db, timed(run)


def lorimet_forks(db):
    """The first fork after the puts (the one a program makes, its code and data still cold),
    then the mean of as many more."""
    names = [f"fork-{i}" for i in range(FORKS)]
    fork = db.fork
    first = timed(lambda: fork("first"))

    def run():
        for name in names:
            fork(name)

    return first, timed(run) / FORKS


def sqlite_puts(ks):
    con = sqlite3.connect(":memory:", isolation_level=None)
    con.execute("create table kv (k text primary key, v blob)")
    execute = con.execute
    sql = "insert or replace into kv values (?, ?)"

    def run():
        # Each insert is its own transaction, as each put is its own commit.
        for k in ks:
            execute(sql, (k, VALUE))

    took = timed(run)
    con.close()
    return took


def child(build, n):
    if build:
        sys.path.insert(0, os.path.join(build, "python"))
    import _lorimet  # noqa: PLC0415 (the build is chosen at run time)

    ks = keys(n)
    # Both stores once untimed, then each timed, SQLite first and last around the Database.
    lorimet_puts(_lorimet, ks[: min(n, 1000)])
    sqlite_puts(ks[: min(n, 1000)])
    sq1 = sqlite_puts(ks)
    db, put = lorimet_puts(_lorimet, ks)
    sq2 = sqlite_puts(ks)
    first, fork = lorimet_forks(db)
    json.dump({"put": n / put, "sqlite": 2 * n / (sq1 + sq2), "first_fork_ms": first * 1e3,
               "fork_ms": fork * 1e3}, sys.stdout)


def spread(values, fmt):
    return f"{fmt(statistics.median(values))} [{fmt(min(values))}-{fmt(max(values))}]"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    builds = sys.argv[1:] or [os.environ.get("LORIMET_BUILD_DIR", "")]
    sizes = [int(s) for s in os.environ.get("LORIMET_BENCH_SIZES", "1000,20000,100000").split(",")]
    rounds = int(os.environ.get("LORIMET_BENCH_ROUNDS", "5"))
    results = {(b, n): [] for b in builds for n in sizes}
    for r in range(rounds):
        # The builds take turns, each round starting with the next one.
        order = builds[r % len(builds):] + builds[: r % len(builds)]
        for n in sizes:
            for b in order:
                out = subprocess.run([sys.executable, __file__, "--child", b, str(n)],
                                     capture_output=True, check=True, text=True)
                results[(b, n)].append(json.loads(out.stdout))
    print(f"Database.put and fork against sqlite3 :memory: autocommit inserts, 64-byte values, "
          f"{rounds} rounds; median [range]")
    print(f"{'build':<28}{'keys':>7}  {'puts/s':<26}{'x sqlite':<20}{'sqlite/s':<26}"
          f"{'first fork ms':<20}{'fork ms':<20}")
    for n in sizes:
        for b in builds:
            rows = results[(b, n)]
            name = (b or "(installed)")[-28:]
            print(f"{name:<28}{n:>7}  "
                  f"{spread([x['put'] for x in rows], lambda v: f'{v / 1e3:,.1f}k'):<26}"
                  f"{spread([x['put'] / x['sqlite'] for x in rows], lambda v: f'{v:.2f}'):<20}"
                  f"{spread([x['sqlite'] for x in rows], lambda v: f'{v / 1e3:,.1f}k'):<26}"
                  f"{spread([x['first_fork_ms'] for x in rows], lambda v: f'{v:.3f}'):<20}"
                  f"{spread([x['fork_ms'] for x in rows], lambda v: f'{v:.4f}'):<20}")
    print(f"x sqlite = puts/s over the same process's sqlite3 inserts/s; first fork ms = the "
          f"first fork of the default branch after the puts; fork ms = the mean of the "
          f"{FORKS} after it")


if __name__ == "__main__":
    main()
