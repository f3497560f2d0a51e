"""What the command-line benchmarks share: the `lorimet` command under test, the interpreter its
launcher names (the floor of any command it runs), a timed run of a program, percentiles."""
import shutil
import subprocess
import time

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"
with open(LORIMET) as f:
    INTERPRETER = f.readline()[2:].strip()


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, (len(s) * 99) // 100)]


def once(argv, env=None):
    """Seconds from starting `argv` to its exit; its output is dropped."""
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                   check=True)
    return time.perf_counter() - start
