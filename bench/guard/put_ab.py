#!/usr/bin/python3
"""What a put costs through two builds, side by side in one run.

    put_ab.py --a BUILD_DIR --b BUILD_DIR [--half tune] [--small 300] [--notes 300] [--large 12]

The same real values, cut from the corpus (corpus.py), are put through `lorimet_put` of each build:
a `lorimet mcp` per build, each talking to the daemon of its own throwaway data directory (the
daemon a registered client reaches). Puts alternate value by value between the builds, the build
that goes first swapping each time, so a slow moment of the machine falls on both. Three classes:
single lines under 200 bytes, notes of 1-2 KB, and values of 1 MiB made of corpus text put one
after another. Only values both builds store are timed (each is tried first on each build's
in-memory store). Reports the median time of one put per class and build, and the ratio b/a.
"""
import argparse
import json
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import corpus  # noqa: E402
import measure  # noqa: E402


class Daemon:
    """`lorimet mcp` of one build, on its own data directory (its daemon starts at the first call)."""

    def __init__(self, build):
        self.build = build
        self.mcp = measure.Mcp(build, ephemeral=False)
        self.mcp.tool("lorimet_put", {"key": "bench:ab:warm", "value": "warm up"})

    def put(self, key, value):
        start = time.perf_counter()
        status = self.mcp.tool("lorimet_put", {"key": key, "value": value})
        elapsed = time.perf_counter() - start
        if status[0] != "stored":
            raise SystemExit(f"{self.build.commit} did not store `{key}`: {status}")
        return elapsed

    def close(self):
        self.mcp.close()
        # The daemon outlives the proxy; stop it and wait for it.
        subprocess.run(["/usr/bin/python3", "-c",
                        "import sys, _lorimet; sys.exit(_lorimet.run_cli(['lorimet', 'stop']))"],
                       env=self.build.env(), cwd=self.build.scratch / "work", capture_output=True, timeout=60)


def stored_by_both(builds, values):
    """The values both builds store, tried on each build's in-memory store (through `lorimet mcp
    --ephemeral`: a command line could not carry a value of 1 MiB)."""
    tries = [measure.Mcp(b) for b in builds]
    try:
        return [v for v in values
                if all(t.tool("lorimet_put", {"key": "bench:ab:try", "value": v})[0] == "stored" for t in tries)]
    finally:
        for t in tries:
            t.close()


def classes(half, counts, rng):
    values = corpus.load_values(half)
    plain = [v["text"] for v in values if "mixed" not in v]
    small = [t for t in plain if len(t.encode()) < 200]
    notes = [t for t in plain if 1000 <= len(t.encode()) <= 2000]
    rng.shuffle(small)
    rng.shuffle(notes)
    return {"< 200 B": small[: counts["small"] * 2], "1-2 KB": notes[: counts["notes"] * 2]}


def large_values(pool, count, rng):
    """Values of 1 MiB made of notes both builds store, put one after another."""
    out = []
    for _ in range(count * 2):
        parts, size = [], 0
        while size < 1 << 20:
            t = rng.choice(pool)
            parts.append(t)
            size += len(t.encode()) + 2
        out.append("\n\n".join(parts).encode()[: 1 << 20].decode("utf-8", "ignore"))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--a", required=True, help="the first build directory (the peer)")
    parser.add_argument("--b", required=True, help="the second build directory")
    parser.add_argument("--half", choices=corpus.HALVES, default="tune")
    parser.add_argument("--small", type=int, default=300)
    parser.add_argument("--notes", type=int, default=300)
    parser.add_argument("--large", type=int, default=12)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--out", help="a JSON file for the figures")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    builds = [measure.Build(args.a), measure.Build(args.b)]
    daemons = []
    try:
        counts = {"small": args.small, "notes": args.notes, "large": args.large}
        chosen = {}
        tried = classes(args.half, counts, rng)
        stored = {name: stored_by_both(builds, values) for name, values in tried.items()}
        tried["1 MiB"] = large_values(stored["1-2 KB"], args.large, rng)
        stored["1 MiB"] = stored_by_both(builds, tried["1 MiB"])
        for name, values in tried.items():
            want = {"< 200 B": args.small, "1-2 KB": args.notes, "1 MiB": args.large}[name]
            chosen[name] = stored[name][:want]
            print(f"{name}: {len(chosen[name])} values both builds store (of {len(values)} tried)", file=sys.stderr)
        daemons = [Daemon(b) for b in builds]
        times = {name: ([], []) for name in chosen}
        n = 0
        for name, values in chosen.items():
            for i, value in enumerate(values):
                order = [0, 1] if n % 2 == 0 else [1, 0]
                n += 1
                for which in order:
                    times[name][which].append(daemons[which].put(f"bench:ab:{name}:{i}", value))
        report = {"a": builds[0].commit, "b": builds[1].commit, "classes": {}}
        print(f"| class | values | {builds[0].commit} median | {builds[1].commit} median | b/a |")
        print("|---|---|---|---|---|")
        for name, (ta, tb) in times.items():
            if not ta:
                continue
            ma, mb = statistics.median(ta), statistics.median(tb)
            report["classes"][name] = {"values": len(ta), "a_ms": round(ma * 1e3, 3), "b_ms": round(mb * 1e3, 3),
                                       "ratio": round(mb / ma, 3)}
            print(f"| {name} | {len(ta)} | {ma * 1e3:.3f} ms | {mb * 1e3:.3f} ms | {mb / ma:.2f} |")
        if args.out:
            Path(args.out).write_text(json.dumps(report, indent=1) + "\n")
    finally:
        for d in daemons:
            d.close()
        for b in builds:
            b.close()


if __name__ == "__main__":
    main()
