"""A daemon's stop, and its first fold after a start, as the live branches grow: this build beside
the build before, in one run.

For 30, 100 and 300 live branches, each build makes a store of 10^4 commits through its own
daemon (`lorimet serve --retention 1000`, folding in the background as it grows): `main` takes
10^4 puts, a branch is forked from it every 10^4/N of them, and each branch takes 3 puts of its
own. Then, with that build's `lorimet`, in the build's own copy of the store:

1. stop, nothing due: a daemon started with a retention of 20,000 (no branch is past its
   window), one `get`, then `lorimet stop`: seconds from the stop's request to the daemon's exit;
2. stop, a fold due: a daemon with the store's retention of 1,000, 3 puts on every tenth branch
   and one on `main` (each past its window, not yet by the margin that starts a fold in the
   background), then `lorimet stop`: the same;
3. first fold after a start: 1,100 puts on `main` and 3 on every tenth branch through a daemon
   that folds nothing (retention 0), stopped; then a daemon with a retention of 1,000, whose
   background fold is due at once: seconds from its start until that fold has put its snapshot
   in place, and then its stop's.

A daemon still there 600 s after its stop was asked is killed, and the figure is given as ">600".

LORIMET_BENCH_BEFORE names the build before's folder (its `python/` holds its module; default
/work/peer-fold/build), LORIMET_BUILD_DIR this build's (default the `build` beside this file's
repository); LORIMET_BENCH_BRANCHES the branch counts (default "30 100 300"), LORIMET_BENCH_COMMITS
the puts on main (default 10000). Run as `python3 bench/persist/stop_fold_bench.py`."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"
THIS = os.environ.get("LORIMET_BUILD_DIR", os.path.join(ROOT, "build"))
BEFORE = os.environ.get("LORIMET_BENCH_BEFORE", "/work/peer-fold/build")
BRANCHES = [int(n) for n in os.environ.get("LORIMET_BENCH_BRANCHES", "30 100 300").split()]
COMMITS = int(os.environ.get("LORIMET_BENCH_COMMITS", "10000"))
LIMIT = 600.0  # seconds a stop or a fold is given
WRITERS = 4


class Build:
    def __init__(self, name, folder, work):
        self.name = name
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("LORIMET_")}
        self.env["PYTHONPATH"] = os.path.join(folder, "python")
        self.env["LORIMET_BUILD_DIR"] = folder
        self.env["HOME"] = os.path.join(work, name + "-home")
        self.env["LORIMET_NAMESPACE"] = "bench"
        os.makedirs(self.env["HOME"], exist_ok=True)

    def lorimet(self, data, *argv, check=True):
        env = dict(self.env, LORIMET_DATA_DIR=data)
        return subprocess.run([LORIMET, *argv], env=env, capture_output=True, text=True, check=check)


class Daemon:
    """`lorimet serve` of one build on one directory, its endpoint once it serves."""

    def __init__(self, build, data, retention):
        self.build, self.data = build, data
        self.log = open(os.path.join(data + ".log"), "a")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen(
            [LORIMET, "serve", "--data-dir", data, "--port", "0", "--idle-timeout", "0",
             "--fsync", "never", "--retention", str(retention)],
            env=build.env, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + LIMIT
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{build.name}: the daemon on {data} exited with {self.proc.returncode}")
            try:
                with open(os.path.join(data, "lorimet.endpoint")) as f:
                    ep = json.load(f)
                if ep.get("port") and ep.get("pid") == self.proc.pid:
                    self.ep = ep
                    break
            except (OSError, ValueError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"{build.name}: the daemon on {data} did not serve")
            time.sleep(0.02)

    def call(self, name, arguments):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}}).encode()
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.ep['port']}/mcp", data=body, method="POST",
            headers={"authorization": f"Bearer {self.ep['token']}", "content-type": "application/json",
                     "accept": "application/json, text/event-stream"})
        with urllib.request.urlopen(req, timeout=LIMIT) as r:
            text = r.read().decode()
        if '"isError":true' in text.replace(" ", ""):
            raise RuntimeError(f"{name} {arguments}: {text[:300]}")

    def puts(self, branch, count, tag):
        """`count` puts on `branch`, WRITERS at a time, each value its own."""
        def run(w):
            for i in range(w, count, WRITERS):
                self.call("lorimet_put", {"key": f"k{i % 32}", "value": f"{tag} {i}", "branch": branch})
        threads = [threading.Thread(target=run, args=(w,)) for w in range(WRITERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def stop(self):
        """Seconds from asking the daemon to stop until its process has exited."""
        t0 = time.perf_counter()
        self.build.lorimet(self.data, "stop", check=False)
        try:
            self.proc.wait(timeout=max(0.0, LIMIT - (time.perf_counter() - t0)))
            took = time.perf_counter() - t0
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            took = None
        self.log.close()
        return took


def snapshot_mark(data):
    try:
        st = os.stat(os.path.join(data, "lorimet.snapshot"))
        return (st.st_ino, st.st_mtime_ns)
    except OSError:
        return None


def make_store(build, data, branches):
    d = Daemon(build, data, 1000)
    step = COMMITS // branches
    made = 0
    for b in range(branches):
        d.puts("main", step, f"main {made}")
        made += step
        d.call("lorimet_fork", {"name": f"b{b}", "from": "main"})
    d.puts("main", COMMITS - made, "main rest")
    for b in range(branches):
        d.puts(f"b{b}", 3, f"b{b}")
    d.stop()


def shown(seconds):
    return f"{'>' + str(int(LIMIT)):>8}" if seconds is None else f"{seconds:8.2f}"


def main():
    work = tempfile.mkdtemp(prefix="lorimet-stop-fold-")
    builds = [Build("before", BEFORE, work), Build("this", THIS, work)]
    for b in builds:
        if not os.path.isdir(os.path.join(b.env["LORIMET_BUILD_DIR"], "python")):
            sys.exit(f"no module under {b.env['LORIMET_BUILD_DIR']}/python")
    rows = []
    try:
        for n in BRANCHES:
            for b in builds:
                data = os.path.join(work, f"{b.name}-{n}")
                t0 = time.perf_counter()
                make_store(b, data, n)
                made = time.perf_counter() - t0
                every_tenth = [f"b{i}" for i in range(0, n, 10)]

                # 1. Nothing due.
                d = Daemon(b, data, 20000)
                b.lorimet(data, "get", "k1")
                quiet = d.stop()

                # 2. A fold due at the stop.
                d = Daemon(b, data, 1000)
                for name in every_tenth:
                    d.puts(name, 3, f"due {name}")
                d.puts("main", 1, "due main")
                due = d.stop()

                # 3. The first fold after a start.
                d = Daemon(b, data, 0)
                d.puts("main", 1100, "later main")
                for name in every_tenth:
                    d.puts(name, 3, f"later {name}")
                d.stop()
                mark = snapshot_mark(data)
                d = Daemon(b, data, 1000)
                first = None
                while time.perf_counter() - d.started < LIMIT:
                    if snapshot_mark(data) != mark:
                        first = time.perf_counter() - d.started
                        break
                    time.sleep(0.02)
                after = d.stop()
                rows.append((n, b.name, made, quiet, due, first, after))
                print(f"{n:4} branches  {b.name:6}  store made in {made:6.1f} s  stop (nothing due) {shown(quiet)} s"
                      f"  stop (a fold due) {shown(due)} s  first fold after a start {shown(first)} s"
                      f"  its stop {shown(after)} s", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
