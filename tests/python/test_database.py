import gc
import inspect
import os
import resource
import subprocess
import sys

import pytest

import _lorimet
from _lorimet import Database


def test_module_surface():
    assert _lorimet.version() == "0.3.0"
    assert _lorimet.__version__ == "0.3.0"
    assert Database.__doc__ == "Branchable memory, in this process."
    assert str(inspect.signature(Database)) == "(branch='main')"
    assert str(inspect.signature(Database.put)) == (
        "(self, /, key, value, *, branch=None, embedding=None, importance=None, "
        "ttl_commits=None, meta=None)")
    assert str(inspect.signature(Database.merge)) == "(self, /, source, target=None, *, policy='fail')"
    assert Database.log.__doc__ == "A branch's history, newest first."
    assert Database.put.__doc__ == (
        "Store a value, returning the new commit id.\n\n`ttl_commits` is a number of commits, "
        "stored with the entry (and part of its hash);\nLorimet expires nothing on its account.")


@pytest.mark.parametrize("cls", [_lorimet.Entry, _lorimet.Hit, _lorimet.Commit, _lorimet.Merge])
def test_result_classes_cannot_be_made(cls):
    with pytest.raises(TypeError):
        cls()


def test_reprs_and_values():
    db = Database()
    assert repr(db) == 'Database(default_branch="main", branches=1)'
    db.put("k", b"\x00\xff", embedding=[0.1, 0.2, 1.0], meta={"who": "me"})
    e = db.get("k")
    assert e.value == b"\x00\xff"
    assert repr(e) == "Entry(value=2 bytes, importance=0.5)"
    assert e.embedding[0] == 0.10000000149011612
    assert len(e.embedding) == 3
    m = e.meta
    m["who"] = "changed"
    assert e.meta == {"who": "me"}
    db.put("plain", b"", importance=1.0)
    plain = db.get("plain")
    assert plain.embedding is None and plain.value == b""
    assert repr(plain) == "Entry(value=0 bytes, importance=1)"
    hits = db.search([0.1, 0.2, 1.0])
    assert [h.key for h in hits] == ["k"]
    assert repr(hits[0]) == 'Hit(key="k", score=1.0000)'
    log = db.log()
    assert [c.seq for c in log] == [2, 1, 0]
    assert log[-1].message == "genesis"
    assert repr(log[0]) == f"Commit(seq=2, id={log[0].id[:12]})"
    assert len(log[0].id) == 64


def test_default_branch_name_is_used():
    db = Database(branch="trunk")
    assert db.default_branch == "trunk"
    db.put("a", b"1")
    assert db.branches() == [("trunk", 1)]
    assert db.get("a", branch="trunk").value == b"1"


@pytest.mark.parametrize("call, exc, text", [
    (lambda db: Database(branch=""), ValueError, None),
    (lambda db: db.put("k", "str"), TypeError, "value"),
    (lambda db: db.put("k", bytearray(b"x")), TypeError, "value"),
    (lambda db: db.put("k", b"x", importance=2.0), ValueError, None),
    (lambda db: db.get("k", branch="nope"), KeyError, "no such branch: nope"),
    (lambda db: db.merge("main", policy="mine"), ValueError, "unknown merge policy `mine`"),
    (lambda db: db.put("k", b"x", meta={"a": 1}), TypeError, "meta"),
    (lambda db: db.put(1, b"x"), TypeError, "key"),
    (lambda db: db.log(limit="3"), TypeError, "limit"),
    (lambda db: db.search("abc"), TypeError, "query"),
])
def test_errors(call, exc, text):
    db = Database()
    head = db.log()[0].id
    with pytest.raises(exc) as info:
        call(db)
    if text is not None:
        assert text in str(info.value.args[0])
    assert db.log()[0].id == head


def test_importance_default_and_refusal_writes_nothing():
    db = Database()
    db.put("k", b"v")
    assert db.get("k").importance == 0.5
    with pytest.raises(ValueError):
        db.put("k2", b"v", importance=2.0)
    assert db.get("k2") is None


def test_policy_text_is_case_insensitive():
    db = Database()
    db.fork("f")
    db.put("k", b"main")
    db.put("k", b"fork", branch="f")
    db.put("j", b"fork", branch="f")
    head = db.log()[0].id
    with pytest.raises(ValueError) as info:
        db.merge("f")
    assert "k" in info.value.args[0]
    assert db.log()[0].id == head
    m = db.merge("f", policy="OURS")
    assert m.kind == "merged" and m.conflicts == ["k"] and m.changed == ["j"]
    assert db.get("k").value == b"main"
    assert repr(m) == 'Merge(kind="merged", changed=1, conflicts=1)'


def test_a_merge_after_another_keeps_what_the_target_replaced():
    # main takes in A, then B, each forked at a different point: B's changes are only `y`.
    db = Database()
    db.put("k", b"1")
    db.fork("A")
    db.put("x", b"x", branch="A")
    db.put("k", b"2")
    db.fork("B")
    db.put("y", b"y", branch="B")
    db.put("k", b"3")
    db.merge("A")
    m = db.merge("B")
    assert m.kind == "merged" and m.changed == ["y"] and m.conflicts == []
    assert db.get("k").value == b"3"


def test_full_session():
    db = Database()
    for i in range(5):
        db.put(f"note:{i}", str(i).encode(), embedding=[1.0, float(i)])
    head = db.delete("absent")
    assert head == db.log()[0].id
    db.delete("note:4")
    assert [k for k, _ in db.list("note:")] == ["note:0", "note:1", "note:2", "note:3"]
    assert len(db.list(limit=2)) == 2
    fork_head = db.fork("try")
    assert fork_head == db.log()[0].id
    db.put("note:9", b"9", branch="try")
    assert db.diff("main", "try") == [("note:9", "+")]
    assert db.diff("try", "main") == [("note:9", "-")]
    assert db.diff("main", "main") == []
    m = db.merge("try")
    assert m.kind == "fast-forward" and m.changed == ["note:9"]
    assert db.merge("try").kind == "up-to-date"
    old = db.fork("old", at_seq=1)
    assert db.get("note:1", branch="old") is None
    assert db.get("note:0", branch="old").value == b"0"
    assert old == db.log(branch="main")[-2].id
    db.put("note:0", b"zero", branch="old")
    assert db.at("note:0", 1).value == b"0"
    assert db.diff("main", "old")[0] == ("note:0", "~")
    m = db.merge("old", policy="theirs")
    assert m.kind == "merged" and m.changed == ["note:0"] and m.conflicts == []
    assert db.get("note:0").value == b"zero"
    db.discard("try")
    assert [name for name, _ in db.branches()] == ["main", "old"]
    with pytest.raises(ValueError):
        db.discard("main")
    hits = db.search([1.0, 3.0], k=2)
    assert [h.key for h in hits][0] == "note:3"
    with pytest.raises(KeyError):
        db.at("note:0", 1, branch="try")


def test_reference_counts_do_not_grow():
    db = Database()
    db.put("k", b"v" * 64, embedding=[1.0, 2.0], meta={"a": "b"})

    def round_trip(n):
        for _ in range(n):
            e = db.get("k")
            e.value, e.embedding, e.meta, repr(e)
            db.list()
            db.log(limit=2)
            db.search([1.0, 2.0], k=1)

    round_trip(2_000)
    gc.collect()
    objects = len(gc.get_objects())
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    round_trip(25_000)
    gc.collect()
    assert len(gc.get_objects()) - objects < 100
    # ru_maxrss is in KiB; 100,000 leaked objects would cost several MiB. Under AddressSanitizer
    # freed memory sits in quarantine and the figure says nothing.
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss < 4096


# Each script runs in a fresh interpreter: it tampers with the module, or a fault in what it
# checks would abort the whole process.
@pytest.mark.parametrize("script, expected", [
    # A result class dropped from the module must stay usable by the databases that make it.
    ("import gc, _lorimet\ndb = _lorimet.Database()\ndb.put('k', b'v')\n"
     "del _lorimet.Entry, _lorimet.Hit, _lorimet.Commit, _lorimet.Merge\ngc.collect()\n"
     "junk = [type(f'T{i}', (), {}) for i in range(500)]\n"
     "print(type(db.get('k')).__name__, db.get('k').value, type(db.log()[0]).__name__)",
     "Entry b'v' Commit"),
    # A second import makes a second module; each database keeps to its own module's classes.
    ("import gc, sys, _lorimet as m1\ndb = m1.Database()\ndb.put('k', b'v')\n"
     "del sys.modules['_lorimet']\nimport _lorimet as m2\nassert m2 is not m1\n"
     "db2 = m2.Database()\ndb2.put('k', b'w')\ndel m2, sys.modules['_lorimet']\ngc.collect()\n"
     "junk = [type(f'T{i}', (), {}) for i in range(500)]\n"
     "print(type(db.get('k')) is m1.Entry, db.get('k').value, db2.get('k').value)",
     "True b'v' b'w'"),
    # A sequence too long to hold is refused with MemoryError, not an abort.
    ("import _lorimet\ndb = _lorimet.Database()\n"
     "for call in (lambda: db.put('k', b'v', embedding=range(2**62)),\n"
     "             lambda: db.search(range(2**62))):\n"
     "    try:\n        call()\n    except MemoryError:\n        print('refused', end=' ')\n"
     "print(db.get('k'))",
     "refused refused None"),
], ids=["dropped-classes", "second-import", "huge-sequence"])
def test_module_survives_in_a_fresh_interpreter(script, expected):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_lorimet.__file__))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, timeout=60, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == expected


def test_unknown_policy_text_is_shown_whole():
    db = Database()
    with pytest.raises(ValueError) as info:
        db.merge("main", policy="a\x00b")
    assert info.value.args[0] == "unknown merge policy `a\x00b`"


@pytest.mark.parametrize("given, stored", [
    (1e300, float("inf")),
    (-1e300, float("-inf")),
    (3.4028235e38, 3.4028234663852886e38),   # above the largest float, rounds down to it
    (3.4028235677973366e38, float("inf")),   # half an ulp above it: the tie goes to infinity
    (1e-50, 0.0),
])
def test_floats_narrow_to_32_bits(given, stored):
    db = Database()
    db.put("k", b"", embedding=[given, 1.0])
    assert db.get("k").embedding[0] == stored


# Out of memory inside the engine is MemoryError, and the database stays usable. Run in a
# child whose address space is capped just above what it already uses.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any cap allows")
def test_engine_out_of_memory_is_memory_error():
    script = (
        "import resource, _lorimet\n"
        "db = _lorimet.Database()\n"
        "db.put('e', b'v', embedding=[0.5] * (24 << 20))\n"
        "big = b'x' * (256 << 20)\n"
        "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + (48 << 20), resource.RLIM_INFINITY))\n"
        "for call in (lambda: db.put('k', big), lambda: db.get('e')):\n"
        "    try:\n        call()\n    except MemoryError:\n        print('refused', end=' ')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)\n"
        "del big\n"
        "db.put('k', b'small')\n"
        "print(db.get('k').value, len(db.log()))\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_lorimet.__file__))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, timeout=120, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "refused refused b'small' 3"


# Every method with its 1st, 2nd, 3rd ... C++ allocation failing in turn: MemoryError and the
# database unchanged, or success; never an abort, never a change reported as a failure.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer owns the allocator")
def test_failed_allocations_in_every_method(tmp_path):
    here = os.path.join(os.path.dirname(__file__), "support")
    shim = tmp_path / "failing_new.so"
    try:
        subprocess.run(["g++", "-std=c++20", "-O1", "-shared", "-fPIC", "-o", str(shim),
                        os.path.join(here, "failing_new.cpp")], check=True, timeout=120)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"cannot build the failing allocator: {e}")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_lorimet.__file__), LD_PRELOAD=str(shim))
    out = subprocess.run([sys.executable, os.path.join(here, "failing_calls.py")],
                         capture_output=True, text=True, env=env, timeout=300, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    counts = dict(item.split(":") for item in out.stdout.split())
    assert int(counts["put"]) > 0 and int(counts["merge"]) > 0
