"""The command's start-up cost: `lorimet --ephemeral put k v` from process start to exit, against
`python3 -c pass` (the floor of any launcher run by the interpreter) in the same run; and
`run_cli` called 1,000 times in one process."""
import os
import sys
import time

build = os.environ.get("LORIMET_BUILD_DIR")
if build:
    sys.path.insert(0, os.path.join(build, "python"))
import _lorimet  # noqa: E402
from timing import INTERPRETER, LORIMET, once, percentiles  # noqa: E402

RUNS = int(os.environ.get("LORIMET_BENCH_RUNS", "200"))

# Alternated in one run so both see the same machine.
floor, command = [], []
for _ in range(RUNS):
    floor.append(once([INTERPRETER, "-c", "pass"]))
    command.append(once([LORIMET, "--ephemeral", "put", "k", "v"]))
for name, samples in (("python3 -c pass", floor), ("lorimet --ephemeral put k v", command)):
    p50, p99 = percentiles(samples)
    print(f"{name:32} p50 {p50 * 1e3:7.2f} ms   p99 {p99 * 1e3:7.2f} ms   ({RUNS} runs)")

devnull = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(devnull, 1)
try:
    start = time.perf_counter()
    for _ in range(1000):
        _lorimet.run_cli(["lorimet", "--ephemeral", "put", "k", "v"])
    elapsed = time.perf_counter() - start
finally:
    os.dup2(saved, 1)
print(f"{'run_cli x1000 (in process)':32} {elapsed * 1e3:7.1f} ms in all, "
      f"{elapsed * 1e6 / 1000:7.1f} us each")
