"""`lorimet call lorimet_get '{"key":"k"}'` end to end against `lorimet get k`, alternated in one
run against one warm daemon of a fresh data directory: from process start to exit, and `run_cli`
in process (which leaves out the interpreter's start)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

build = os.environ.get("LORIMET_BUILD_DIR")
if build:
    sys.path.insert(0, os.path.join(build, "python"))
import _lorimet  # noqa: E402

RUNS = int(os.environ.get("LORIMET_BENCH_RUNS", "100"))
LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, (len(s) * 99) // 100)]


def once(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, env=env, check=True)
    return time.perf_counter() - start


CALL = ["call", "lorimet_get", '{"key":"k"}']
GET = ["get", "k"]

with tempfile.TemporaryDirectory() as tmp:
    env = dict(os.environ, LORIMET_DATA_DIR=os.path.join(tmp, "data"), LORIMET_NAMESPACE="bench")
    os.environ.update(LORIMET_DATA_DIR=env["LORIMET_DATA_DIR"], LORIMET_NAMESPACE="bench")
    try:
        # The first command starts the daemon; both then find it warm.
        subprocess.run([LORIMET, "put", "k", "v"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        for argv in (CALL, GET):
            once([LORIMET, *argv], env)
        call, get = [], []
        for _ in range(RUNS):
            call.append(once([LORIMET, *CALL], env))
            get.append(once([LORIMET, *GET], env))
        for name, samples in (("lorimet call lorimet_get", call), ("lorimet get k", get)):
            p50, p99 = percentiles(samples)
            print(f"{name:34} p50 {p50 * 1e3:7.2f} ms   p99 {p99 * 1e3:7.2f} ms   ({RUNS} runs)")

        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        inproc = {"call": [], "get": []}
        os.dup2(devnull, 1)
        try:
            for _ in range(RUNS):
                for name, argv in (("call", CALL), ("get", GET)):
                    start = time.perf_counter()
                    _lorimet.run_cli(["lorimet", *argv])
                    inproc[name].append(time.perf_counter() - start)
        finally:
            os.dup2(saved, 1)
        for name, samples in inproc.items():
            p50, p99 = percentiles(samples)
            print(f"{'run_cli ' + name + ' (in process)':34} p50 {p50 * 1e3:7.2f} ms   "
                  f"p99 {p99 * 1e3:7.2f} ms")
    finally:
        subprocess.run([LORIMET, "stop"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
