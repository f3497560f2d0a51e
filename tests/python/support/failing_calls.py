# Run as a child by test_database.py with support/failing_new.cpp preloaded: every Database
# method runs with its 1st, 2nd, 3rd ... C++ allocation failing until a run completes without
# reaching the failure. Each failed run must raise MemoryError and leave the database as it
# was; afterwards the database must still work.
import ctypes
import sys

import _lorimet

hook = ctypes.CDLL(None)
hook.lorimet_fail_after.argtypes = [ctypes.c_long]


def names(db):
    return [row[0] for row in db.branches()]


def state(db):
    logs = tuple(tuple((c.id, c.seq) for c in db.log(branch=b)) for b in names(db))
    return repr(db), tuple(names(db)), logs


def sweep(db, name, setup, call):
    failures = 0
    for n in range(100000):
        setup()
        before = state(db)
        hook.lorimet_fail_after(n)
        try:
            call(n)
        except MemoryError:
            hook.lorimet_disarm()
            failures += 1
            after = state(db)
            assert after == before, (name, n, before, after)
            continue
        except BaseException:
            hook.lorimet_disarm()
            raise
        if not hook.lorimet_disarm():
            return failures
    raise AssertionError(f"{name} never completed")


def main():
    db = _lorimet.Database()
    db.put("seed", b"s" * 100, embedding=[0.25, 0.5], meta={"lorimet.by": "me"})
    db.put("gone", b"g")
    db.fork("side")
    db.put("other", b"o", branch="side")
    none = lambda: None
    def need(branch):
        return lambda: None if branch in names(db) else db.fork(branch)
    calls = [
        ("put", none, lambda n: db.put("k", b"v" * 50, embedding=[0.5, 0.5], meta={"a": "b"})),
        ("get", none, lambda n: db.get("seed")),
        ("list", none, lambda n: db.list("")),
        ("search", none, lambda n: db.search([0.5, 0.5], k=3)),
        ("fork", none, lambda n: db.fork(f"f{n}")),
        ("fork_at", none, lambda n: db.fork(f"g{n}", at_seq=1)),
        ("merge", none, lambda n: db.merge("side", policy="theirs")),
        ("log", none, lambda n: db.log()),
        ("at", none, lambda n: db.at("seed", 1)),
        ("diff", none, lambda n: db.diff("main", "side")),
        ("branches", none, lambda n: db.branches()),
        ("delete", lambda: None if db.get("gone") else db.put("gone", b"g"),
         lambda n: db.delete("gone")),
        ("discard", need("d"), lambda n: db.discard("d")),
        ("repr", none, lambda n: repr(db.get("seed"))),
    ]
    counts = []
    for name, setup, call in calls:
        counts.append(f"{name}:{sweep(db, name, setup, call)}")
    db.put("after", b"small")
    assert db.get("after").value == b"small"
    print(" ".join(counts))


main()
