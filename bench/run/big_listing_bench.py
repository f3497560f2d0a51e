"""A listing of a big store: how long each road takes to answer or refuse it, and the daemon's
peak resident memory meanwhile, for each build named, in one run.

The store holds LORIMET_BENCH_1M values of 1 MB (default 300) beside 2000 small notes; it is
filled once, with the first build, and each build's daemon serves a copy of it. For each build,
one after another: `lorimet ls` (its output a pipe: the whole listing, over the 64 MiB a command
reads), `lorimet --json ls`, `lorimet ls` on a terminal 80 columns wide (each value cut to what
it shows), and an MCP `lorimet_list {}` over HTTP. Each line gives the seconds to the answer, how
it ended, and the daemon's peak resident memory during that request (its high-water mark, reset
before it) beside what it held before.

  python3 bench/run/big_listing_bench.py BUILD_DIR [BUILD_DIR ...]

A BUILD_DIR is a build of the project (its python/ holds the module the `lorimet` launcher
imports). Run it beside the build before: `... build /work/peer/build`."""
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error

# The store: values of 1 MB (300 unless LORIMET_BENCH_1M says otherwise) beside 2000 small notes,
# filled as large_answers_bench fills its own.
os.environ.setdefault("LORIMET_BENCH_1M", "300")
os.environ.setdefault("LORIMET_BENCH_100K", "0")
from large_answers_bench import MB1, SMALL, endpoint, fill, mcp_call, reset_peak, rss_kb  # noqa: E402
from timing import LORIMET  # noqa: E402

TIMEOUT = 600


def env_for(build, data, home):
    env = {k: v for k, v in os.environ.items() if k not in ("LORIMET_NAMESPACE", "PYTHONPATH")}
    env.update(PYTHONPATH=os.path.join(build, "python"), LORIMET_BUILD_DIR=build,
               LORIMET_DATA_DIR=data, HOME=home, XDG_DATA_HOME=os.path.join(home, "xdg"))
    return env


def on_terminal(argv, env):
    """Status and output bytes of a command whose standard output is an 80-column terminal."""
    import fcntl
    import struct
    import termios
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    proc = subprocess.Popen(argv, stdout=follower, stderr=subprocess.PIPE, env=env)
    os.close(follower)
    size = 0
    while True:
        try:
            piece = os.read(leader, 1 << 16)
        except OSError:
            break
        if not piece:
            break
        size += len(piece)
    os.close(leader)
    err = proc.stderr.read().decode()
    return proc.wait(timeout=TIMEOUT), size, err


def first_line(text, width=90):
    line = text.strip().splitlines()[0] if text.strip() else ""
    return line if len(line) <= width else line[: width - 3] + "..."


def measure(build, data, home):
    env = env_for(build, data, home)
    subprocess.run([LORIMET, "put", "warm", "1"], env=env, capture_output=True, check=True)
    ep = endpoint(data)
    pid = ep["pid"]
    print(f"{build}: daemon {rss_kb(pid, 'VmRSS') / 1e3:.0f} MB before")

    def road(name, run):
        reset_peak(pid)
        start = time.perf_counter()
        outcome = run()
        took = time.perf_counter() - start
        peak = rss_kb(pid, "VmHWM") / 1e3
        print(f"  {name:18} {took:7.2f} s   peak {peak:7.0f} MB   {outcome}")
        sys.stdout.flush()

    def command(*args):
        r = subprocess.run([LORIMET, *args], env=env, capture_output=True, timeout=TIMEOUT)
        if r.returncode == 0:
            return f"listed, {len(r.stdout) / 1e6:.1f} MB printed"
        return f"status {r.returncode}: {first_line(r.stderr.decode())}"

    def terminal():
        status, size, err = on_terminal([LORIMET, "--color", "never", "ls"], env)
        return f"listed, {size / 1e6:.1f} MB shown" if status == 0 else f"status {status}: {first_line(err)}"

    def tool():
        try:
            answer = json.loads(mcp_call(ep, "lorimet_list", {}))
        except urllib.error.URLError as e:
            return f"failed: {e}"
        if "error" in answer:
            return f"error {answer['error']['code']}: {first_line(answer['error']['message'])}"
        return f"listed, {answer['result']['structuredContent']['count']} entries"

    road("ls", lambda: command("ls"))
    road("--json ls", lambda: command("--json", "ls"))
    road("ls on a terminal", terminal)
    road("lorimet_list", tool)
    subprocess.run([LORIMET, "stop"], env=env, capture_output=True)


def main():
    builds = [os.path.abspath(b) for b in sys.argv[1:]] or [os.path.abspath("build")]
    work = tempfile.mkdtemp(prefix="lorimet-big-listing-")
    try:
        filled = os.path.join(work, "filled")
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = env_for(builds[0], filled, home)
        subprocess.run([LORIMET, "put", "warm", "1"], env=env, capture_output=True, check=True)
        fill(endpoint(filled))
        subprocess.run([LORIMET, "stop"], env=env, capture_output=True, check=True)
        print(f"store: {MB1} values of 1 MB and {SMALL} small notes")
        for i, build in enumerate(builds):
            data = os.path.join(work, f"data-{i}")
            shutil.copytree(filled, data)
            measure(build, data, home)
            shutil.rmtree(data, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
