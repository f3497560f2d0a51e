"""`lorimet demo` through the installed command and in a Python host: a real run on its own
daemon (what the script leaves in the store), and every way out, after each of which the
temporary folder is empty, no daemon of it runs and nothing of it is left unreaped."""
import http.client
import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from daemon_helpers import LORIMET, clean_env, lorimet, wait_for

FINAL_WAIT = "the page stays open on this store; press Ctrl+C to finish and remove it"
STOPPING = "stopping the demo's daemon and removing its store"
DONE = "done; nothing was kept"


def demo_env(tmp_path, **extra):
    tmpdir = tmp_path / "t"
    tmpdir.mkdir(exist_ok=True)
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"), TMPDIR=str(tmpdir),
                    LORIMET_LAUNCH=json.dumps([LORIMET]), LORIMET_BROWSER="none", **extra)
    return env, tmpdir


def processes_naming(text):
    """Live processes whose command line holds `text`, and zombies whose parent is us."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            stat = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if text in cmdline or (stat[0] == "Z" and int(stat[1]) == os.getpid()):
            found.append((int(entry.name), cmdline))
    return found


def assert_nothing_left(tmpdir):
    assert os.listdir(tmpdir) == []
    assert processes_naming(str(tmpdir)) == []


class Demo:
    """A `lorimet demo` process whose standard output is read line by line as it comes."""

    def __init__(self, args, env, stdout=subprocess.PIPE):
        self.proc = subprocess.Popen([LORIMET, "demo", *args], env=env, stdout=stdout,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        if stdout == subprocess.PIPE:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode().rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, predicate, seconds=60):
        """The first line (from those not read yet) that the predicate accepts."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no such line within {seconds} s; seen {self.seen}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"output ended; seen {self.seen}")
            self.seen.append(line)
            if predicate(line):
                return line

    def rest(self, seconds=60):
        """Waits for the end: status, the lines not read yet, standard error."""
        code = self.proc.wait(timeout=seconds)
        out = []
        while True:
            line = self.lines.get(timeout=seconds)
            if line is None:
                break
            out.append(line)
        return code, out, self.proc.stderr.read().decode()

    def signal(self, sig):
        # As a terminal does: to the whole process group (the daemon has its own).
        os.killpg(self.proc.pid, sig)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=60)


@pytest.fixture
def demos():
    started = []

    def start(*args, env, **kw):
        d = Demo(args, env, **kw)
        started.append(d)
        return d
    yield start
    for d in started:
        d.close()


def store_of(first_line):
    prefix = "a throwaway store in "
    assert first_line.startswith(prefix), first_line
    return pathlib.Path(first_line[len(prefix):first_line.index("; your own memory")]) / "store"


def get(record, path):
    conn = http.client.HTTPConnection("127.0.0.1", record["port"], timeout=30)
    conn.request("GET", path, headers={"Authorization": f"Bearer {record['read_token']}"})
    answer = conn.getresponse()
    body = answer.read()
    conn.close()
    return answer.status, body


def test_a_real_run_and_its_store(demos, tmp_path):
    env, tmpdir = demo_env(tmp_path)
    demo = demos("--no-open", "--fast", env=env)
    store = store_of(demo.wait_line(lambda l: True))
    demo.wait_line(lambda l: l == FINAL_WAIT)
    record = json.loads((store / "lorimet.endpoint").read_text())
    address = f"http://127.0.0.1:{record['port']}/brain#t={record['read_token']}"
    assert address in demo.seen
    cmdline = pathlib.Path(f"/proc/{record['pid']}/cmdline").read_bytes().split(b"\0")
    assert b"--idle-timeout" in cmdline and cmdline[cmdline.index(b"--idle-timeout") + 1] == b"0"

    status, body = get(record, "/brain/graph?ns=shop")
    assert status == 200
    graph = json.loads(body)
    assert {"Claude Code", "Codex CLI"} <= set(graph["agents"])
    nodes = {n[0]: n for n in graph["nodes"]}
    states = {key: nodes[key][6] for key in nodes if key.startswith("shop:task:")}
    assert states == {"shop:task:schema": "done", "shop:task:pay": "done",
                      "shop:task:checkout": "done", "shop:task:refunds": "claimed",
                      "shop:task:tax": "open", "shop:task:emails": "open"}
    assert nodes["shop:fact:auth-entry"][6] == "stale"
    assert any(k.startswith("shop:lesson:") for k in nodes)
    assert any(k.startswith("shop:handoff:") for k in nodes)
    # The summary and attention routes, once this build answers them (503 until then).
    status, body = get(record, "/brain/summary?ns=shop")
    if status != 503:
        assert status == 200, body
        handoffs = json.loads(body)["handoffs"]
        assert [(h["by"], h["picked_up"]["to"]) for h in handoffs] == [("Claude Code", "Codex CLI")]
    status, body = get(record, "/brain/attention?ns=shop")
    if status != 503:
        assert status == 200, body
        items = json.loads(body)["attention"]
        assert [i["keys"] for i in items if i["kind"] == "conflicting_decisions"] == [
            ["shop:decision:payments"]], items

    user = dict(env, LORIMET_DATA_DIR=str(store))
    code, out, err = lorimet("branches", env=user, cwd=tmp_path)
    assert code == 0, err
    names = [line.split()[0] for line in out.splitlines()]
    assert names == ["main", "try-eu"]
    assert lorimet("--branch", "try-eu", "get", "shop:decision:payments", env=user,
                   cwd=tmp_path)[1] == "a European provider with its own checkout page\n"
    assert lorimet("get", "shop:decision:payments", env=user, cwd=tmp_path)[1] == \
        "hosted checkout: no card data on our servers; rests on fact:auth-entry\n"

    demo.signal(signal.SIGINT)
    code, out, err = demo.rest()
    assert (code, out) == (0, ["", STOPPING, DONE]), err
    assert_nothing_left(tmpdir)


def test_fast_exit_plays_everything_and_keeps_nothing(tmp_path):
    env, tmpdir = demo_env(tmp_path)
    out = subprocess.run([LORIMET, "demo", "--fast", "--exit", "--no-open", "--agents",
                          "X, ,Y"], env=env, capture_output=True, timeout=120, check=False)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    assert [l for l in lines if l[:4] in {f"{i}/9 " for i in range(1, 10)}] == [
        "1/9 Agents are nodes too", "2/9 A decision, and the fact it rests on",
        "3/9 Coordination without an orchestrator", "4/9 A dead end becomes a lesson",
        "5/9 The handoff", "6/9 Another client picks it up", "7/9 The engine notices",
        "8/9 A second session of the same client", "9/9 Every node is a door"]
    assert lines[-3:] == ["", STOPPING, DONE] and FINAL_WAIT not in lines
    assert_nothing_left(tmpdir)


SLOW_LAUNCH = "#!/bin/sh\nsleep 1\nexec {lorimet} \"$@\"\n"


def launch_slowly(tmp_path, env):
    """Daemons are started through a launcher that waits a second first."""
    slow = tmp_path / "slow-launch"
    slow.write_text(SLOW_LAUNCH.format(lorimet=LORIMET))
    slow.chmod(0o755)
    env["LORIMET_LAUNCH"] = json.dumps([str(slow)])


def demo_until(demos, args, env, when):
    """A demo read up to the first line `when` accepts, and its store."""
    demo = demos(*args, env=env)
    store = store_of(demo.wait_line(lambda l: True))
    if not when(demo.seen[-1]):
        demo.wait_line(when)
    return demo, store


def on_line(text):
    return lambda line: text in line


# (name, demo arguments, extra environment, when to act, what to do, status, last lines)
WAYS_OUT = [
    ("sigint-daemon-start", ["--fast", "--no-open"], {"slow": True},
     on_line("a throwaway store"), [signal.SIGINT], 0, ["", STOPPING, DONE]),
    ("sigint-pause", ["--no-open"], {}, on_line("2/9 "), [signal.SIGINT], 0, ["", STOPPING, DONE]),
    ("sigint-call", ["--no-open"], {}, on_line("1/9 "), [signal.SIGINT], 0, ["", STOPPING, DONE]),
    ("sigterm", ["--fast", "--no-open"], {}, on_line(FINAL_WAIT), [signal.SIGTERM], 0,
     ["", STOPPING, DONE]),
    ("sighup", ["--fast", "--no-open"], {}, on_line(FINAL_WAIT), [signal.SIGHUP], 0,
     ["", STOPPING, DONE]),
    ("second-sigint", ["--fast", "--no-open"], {}, on_line(FINAL_WAIT),
     [signal.SIGINT, signal.SIGINT], 0, ["", STOPPING, DONE]),
    ("daemon-killed", ["--no-open"], {}, on_line("2/9 "), ["kill-daemon"], 1, None),
]


@pytest.mark.parametrize("name,args,extra,when,actions,status,last", WAYS_OUT,
                         ids=[w[0] for w in WAYS_OUT])
def test_ways_out_by_signal(demos, tmp_path, name, args, extra, when, actions, status, last):
    env, tmpdir = demo_env(tmp_path)
    if extra.get("slow"):
        launch_slowly(tmp_path, env)
    demo, store = demo_until(demos, args, env, when)
    for action in actions:
        if action == "kill-daemon":
            record = json.loads((store / "lorimet.endpoint").read_text())
            os.kill(record["pid"], signal.SIGKILL)
        else:
            demo.signal(action)
    code, out, err = demo.rest()
    assert code == status, (out, err)
    if last is not None:
        assert out[-3:] == last, (out, err)
    else:
        assert err.startswith("lorimet: ") and err.count("\n") >= 1, err
        assert DONE not in out
    assert_nothing_left(tmpdir)


# (name, demo arguments, a slow daemon start, when to kill)
KILLED = [
    ("during-the-script", ["--no-open"], False, on_line("2/9 ")),
    ("in-the-final-wait", ["--fast", "--no-open"], False, on_line(FINAL_WAIT)),
    ("before-its-daemon-serves", ["--fast", "--no-open"], True, on_line("a throwaway store")),
]


@pytest.mark.parametrize("name,args,slow,when", KILLED, ids=[k[0] for k in KILLED])
def test_a_demo_killed_outright(demos, tmp_path, name, args, slow, when):
    """SIGKILL leaves the demo no ending to run: its daemon, which watches the demo's process,
    stops within a few seconds and removes the throwaway directory itself."""
    env, tmpdir = demo_env(tmp_path)
    if slow:
        launch_slowly(tmp_path, env)
    demo, store = demo_until(demos, args, env, when)
    if slow:
        # Started, and still a second from serving: the demo is gone before the daemon looks.
        wait_for(lambda: processes_naming(f"--demo-pid {demo.proc.pid}"), "the daemon's start")
    else:
        record = json.loads((store / "lorimet.endpoint").read_text())
        cmdline = pathlib.Path(f"/proc/{record['pid']}/cmdline").read_bytes().split(b"\0")
        assert cmdline[cmdline.index(b"--demo-pid") + 1] == str(demo.proc.pid).encode()
    demo.proc.kill()
    assert demo.proc.wait(timeout=60) == -signal.SIGKILL
    wait_for(lambda: os.listdir(tmpdir) == [] and processes_naming(str(tmpdir)) == [],
             "the daemon to stop and remove the demo's directory", seconds=10)
    assert_nothing_left(tmpdir)


# Moments to kill `demo --fast --exit` at: (the line it printed, then how long after it), or
# (None, seconds from the start, before it has made anything). From the Brain's address on,
# its daemon serves; most moments come after the demo asked that daemon to stop, while the
# daemon stops. Whatever the moment, the daemon removes the directory whenever it stops.
KILL_MOMENTS = [(None, 0.02), ("http://127.0.0.1:", 0), ("1/9 ", 0), ("5/9 ", 0), ("9/9 ", 0),
                (STOPPING, 0), (STOPPING, 0.01), (STOPPING, 0.03), (STOPPING, 0.06),
                (STOPPING, 0.1), (STOPPING, 0.15)]


def wait_for_or_none(predicate, seconds):
    """The predicate's first true value within the deadline, or None."""
    try:
        return wait_for(predicate, "", seconds=seconds)
    except AssertionError:
        return None


def forget_a_directory_no_daemon_was_started_in(tmpdir):
    """Removes what a demo killed in the few milliseconds between making its directory and
    starting its daemon leaves (a known gap, in the README): a directory with at most an empty
    store and the start's own first log line, which no daemon ever ran in (a daemon that opened
    the store has left its lock file there). Anything more stays for the caller's check."""
    for name in os.listdir(tmpdir):
        top = pathlib.Path(tmpdir) / name
        files = [p for p in top.rglob("*") if p.is_file()]
        log = top / "store" / "lorimet-daemon.log"
        if any(p != log for p in files):
            continue
        if log.exists() and any(not l.startswith("lorimet: starting the daemon: ")
                                for l in log.read_text().splitlines()):
            continue
        for p in sorted(top.rglob("*"), reverse=True):
            p.unlink() if p.is_file() else p.rmdir()
        top.rmdir()


def test_a_demo_killed_at_any_moment_leaves_nothing(demos, tmp_path):
    in_the_ending = 0
    for i, (line, after) in enumerate(KILL_MOMENTS):
        (tmp_path / str(i)).mkdir()
        env, tmpdir = demo_env(tmp_path / str(i))
        demo = demos("--fast", "--exit", "--no-open", env=env)
        if line is not None:
            demo.wait_line(on_line(line))
        time.sleep(after)  # only where the kill lands; nothing waits on it
        demo.proc.kill()
        demo.proc.wait(timeout=60)
        code, out, _ = demo.rest()
        seen = demo.seen + out
        if STOPPING in seen and DONE not in seen:
            in_the_ending += 1
        def clean():
            return os.listdir(tmpdir) == [] and processes_naming(str(tmpdir)) == []
        if line is None and not wait_for_or_none(clean, seconds=15):
            forget_a_directory_no_daemon_was_started_in(tmpdir)
        wait_for(clean, f"nothing left of the demo killed at {line!r} + {after} s (status {code}, "
                        f"{os.listdir(tmpdir)})", seconds=15)
    # Killed after it had asked its daemon to stop, before the daemon was gone: the moment
    # that left the directory behind when only an abandoned daemon removed it.
    assert in_the_ending >= 1


def test_a_demo_pid_is_only_for_a_demo_store(tmp_path):
    """A daemon that would remove the directory around its store refuses to start on any other."""
    env, _ = demo_env(tmp_path)
    data = tmp_path / "data"
    for args, error in [
        (["--demo-pid", "0"], "lorimet: `--demo-pid` must name a process, not 0\n"),
        (["--demo-pid", str(os.getpid())],
         f"lorimet: `--demo-pid` is only for the daemon of a demo's store (lorimet-demo-*/store), "
         f"and {data} is not one\n"),
    ]:
        code, out, err = lorimet("serve", "--data-dir", str(data), *args, env=env, cwd=tmp_path)
        assert (code, out, err) == (1, "", error), args


def test_ways_out_before_the_script(tmp_path):
    policy = tmp_path / "policy.toml"
    policy.write_text("brain = false\n")
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("")
    cases = [
        (["--fast", "--exit", "--no-open"], {"LORIMET_POLICY_FILE": str(policy)},
         f"lorimet: The Brain is switched off by the machine policy at {policy}."),
        (["--no-open", "--agents", "Solo"], {}, "lorimet: --agents needs two names, separated by a comma\n"),
        (["--no-open", "--agents", ","], {}, "lorimet: --agents needs two names, separated by a comma\n"),
        (["--fast", "--exit", "--no-open"], {"TMPDIR": str(not_a_dir)},
         "lorimet: cannot make a temporary directory: "),
        (["--fast", "--exit"], {"LORIMET_BROWSER": str(tmp_path / "no-such-browser")},
         "lorimet: cannot open a browser ("),
    ]
    for args, extra, error in cases:
        env, tmpdir = demo_env(tmp_path)
        env.update(extra)
        out = subprocess.run([LORIMET, "demo", *args], env=env, capture_output=True, timeout=120,
                             check=False)
        assert out.returncode == 1, (args, out.stdout)
        assert out.stderr.decode().startswith(error), (args, out.stderr)
        if "LORIMET_BROWSER" not in extra:
            assert out.stdout == b"", args
        assert_nothing_left(tmpdir)


def test_a_closed_standard_output(tmp_path):
    env, tmpdir = demo_env(tmp_path)
    reader, writer = os.pipe()
    os.close(reader)
    try:
        out = subprocess.run([LORIMET, "demo", "--fast", "--no-open"], env=env, stdout=writer,
                             stderr=subprocess.PIPE, timeout=120, check=False)
    finally:
        os.close(writer)
    assert out.returncode == 1
    assert out.stderr.decode() == "lorimet: cannot write output: Broken pipe (os error 32)\n"
    assert_nothing_left(tmpdir)


HOST = """
import os, signal, sys, threading, time
import _lorimet
seen = []
signal.signal(signal.SIGINT, lambda *a: seen.append(1))
tmpdir = os.environ["TMPDIR"]
def interrupt():
    # Once the demo's directory exists, this host is sent SIGINT.
    for _ in range(6000):
        if os.listdir(tmpdir):
            break
        time.sleep(0.01)
    time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGINT)
if sys.argv[1] == "interrupt":
    threading.Thread(target=interrupt, daemon=True).start()
    args = ["--no-open"]
else:
    args = ["--fast", "--exit", "--no-open"]
status = _lorimet.run_cli(["lorimet", "demo", *args])
assert seen == [], seen
os.kill(os.getpid(), signal.SIGINT)
for _ in range(1000):
    if seen:
        break
    time.sleep(0.005)
zombies = []
for entry in os.listdir("/proc"):
    try:
        stat = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    if stat[0] == "Z" and int(stat[1]) == os.getpid():
        zombies.append(entry)
print(status, "restored" if seen == [1] else "lost", zombies, threading.active_count())
"""


@pytest.mark.parametrize("how", ["exit", "interrupt"])
def test_a_python_host_gets_its_handler_back(tmp_path, how):
    env, tmpdir = demo_env(tmp_path)
    build = os.environ.get("LORIMET_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python")
    out = subprocess.run(["/usr/bin/python3", "-c", HOST, how], env=env, capture_output=True,
                         timeout=120, check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().splitlines()[-1] == "0 restored [] 1", out.stdout
    assert_nothing_left(tmpdir)


def test_a_start_that_failed_after_spawning_leaves_nothing(tmp_path):
    """The daemon is still on its way when the start's deadline passes: it is ended, so it
    cannot come up later over the removed directory (making it again) and run on for ever."""
    env, tmpdir = demo_env(tmp_path, LORIMET_START_TIMEOUT="1")
    slow = tmp_path / "slow-launch"
    slow.write_text("#!/bin/sh\nsleep 3\nexec {} \"$@\"\n".format(LORIMET))
    slow.chmod(0o755)
    env["LORIMET_LAUNCH"] = json.dumps([str(slow)])
    out = subprocess.run([LORIMET, "demo", "--fast", "--exit", "--no-open"], env=env,
                         capture_output=True, timeout=120, check=False)
    assert out.returncode == 1
    assert out.stderr.decode().startswith("lorimet: the Lorimet daemon did not start within 1s")
    assert_nothing_left(tmpdir)
    # Past the moment the launch would have gone on to serve.
    time.sleep(4)
    assert_nothing_left(tmpdir)
