"""The daemon under conditions a careless or hostile neighbour makes: connections that never
present the token, an endpoint file deleted under a running daemon, a stop in the middle of
writes, data directories Lorimet did not create and file systems that refuse to write."""
import concurrent.futures
import json
import os
import random
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from daemon_helpers import LORIMET, endpoint, lorimet, wait_for
from test_daemon_road import user  # noqa: F401 (the fixture)


# -- connections without the token ------------------------------------------------------------

def test_idle_connections_without_the_token_do_not_lock_out_the_command_line(user, tmp_path):
    data, env = user
    assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
    port = endpoint(data)["port"]
    idle = []
    try:
        for _ in range(1100):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        # Answered with the table full of them. (That the oldest idle one makes room at once,
        # rather than the command waiting out their time limit, is shown without a clock by the
        # server's own test, where every other limit is an hour.)
        assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "v\n", "")
    finally:
        for s in idle:
            s.close()


# -- credentials in every stored text ---------------------------------------------------------

def cycle(alphabet, n):
    return (alphabet * (n // len(alphabet) + 1))[:n]


# One sample of every rule's shape (rule, text, a piece of it that must never be stored), each
# with characters of its own so a leak is told from a kept look-alike.
REFUSED = [
    ("private-key", "key: -----BEGIN RSA PRIVATE KEY----- " + cycle("MIIEowIBAAKCAQEAq7Vb", 64) +
     " -----END RSA PRIVATE KEY-----", cycle("MIIEowIBAAKCAQEAq7Vb", 64)),
    ("aws-access-key", "AKIAQ7W2E9R4T1Y6U3I8", "AKIAQ7W2E9R4T1Y6U3I8"),
    ("github-token", "ghp_" + cycle("aB3dE5fG7hJ9kL1mN", 36), cycle("aB3dE5fG7hJ9kL1mN", 36)),
    ("gitlab-token", "glpat-" + cycle("Zy8Xw6Vu4T", 20), cycle("Zy8Xw6Vu4T", 20)),
    ("slack-token", "xoxb-" + cycle("7Qq2Ww9Ee", 20), cycle("7Qq2Ww9Ee", 20)),
    ("stripe-key", "sk_live_" + cycle("Rr5Tt3Yy1", 20), cycle("Rr5Tt3Yy1", 20)),
    ("google-api-key", "AIza" + cycle("Gg4Hh6Jj8_", 35), cycle("Gg4Hh6Jj8_", 35)),
    ("npm-token", "npm_" + cycle("Nn2Mm4Bb6", 36), cycle("Nn2Mm4Bb6", 36)),
    ("pypi-token", "pypi-AgE" + cycle("Pp9Oo7Ii5-", 50), cycle("Pp9Oo7Ii5-", 50)),
    ("sk-api-key", "sk-ant-" + cycle("Kk1Ll3Zz5", 32), cycle("Kk1Ll3Zz5", 32)),
    ("jwt", "eyJ" + cycle("Aa1Ss2", 12) + ".eyJ" + cycle("Dd3Ff4", 12) + "." + cycle("Gg5Hh6", 12),
     cycle("Dd3Ff4", 12)),
    ("bearer-token", "Authorization: Bearer Be4rErT0kEnV4lu3x9", "Be4rErT0kEnV4lu3x9"),
    ("bearer-token", "Authorization: Basic dXNlcjpodW50ZXIyMDI0", "dXNlcjpodW50ZXIyMDI0"),
    ("url-password", "postgres://admin:S3cr3tPass@db.internal/app", "S3cr3tPass"),
    ("assigned-secret", "api_key=As5iGnEdV4lUe7q2w", "As5iGnEdV4lUe7q2w"),
]
# Look-alikes the rules let through.
KEPT = [
    "key: -----BEGIN RSA PRIVATE KEY-----",
    "Authorization: Bearer YOUR_ACCESS_TOKEN",
    "postgres://admin@db.internal/app",
    "postgres://admin:password@db.internal/app",
    "postgres://admin:${PASS}@db.internal/app",
]
SHAPES = [(rule, text) for rule, text, _ in REFUSED] + [(None, text) for text in KEPT]


def tool_cases():
    """(field, tool, arguments) for every stored text a tool call writes."""
    def one(field, tool, arguments):
        return lambda text: (field, ["call", tool, json.dumps(arguments(text))])
    return [
        one("value", "lorimet_put", lambda t: {"key": "k", "value": t}),
        one("meta.owner", "lorimet_put", lambda t: {"key": "k", "value": "v", "meta": {"owner": t}}),
        one("name", "lorimet_fork", lambda t: {"name": t}),
        one("id", "lorimet_task", lambda t: {"action": "add", "id": t, "title": "a task"}),
        one("tasks[0].id", "lorimet_task",
            lambda t: {"action": "plan", "tasks": [{"id": t, "title": "a task"}]}),
        one("lesson", "lorimet_discard", lambda t: {"name": "no-such-branch", "lesson": t}),
        one("summary", "lorimet_handoff", lambda t: {"summary": t}),
        one("task", "lorimet_resume", lambda t: {"task": t}),
    ]


def command_cases():
    """(field, arguments) for every stored text a command writes, as typed."""
    return [
        lambda t: ("value", ["put", "k", t]),
        lambda t: ("meta.owner", ["put", "k", "v", "--meta", f"owner={t}"]),
        lambda t: ("name", ["fork", t]),
        lambda t: ("id", ["task", "add", "--id", t, "a task"]),
        lambda t: ("lesson", ["discard", "no-such-branch", "--lesson", t]),
    ]


def judge(road, field, rule, text, result):
    """What is wrong with one outcome, or None."""
    code, _, err = result
    said = f"`{field}` looks like it holds"
    if rule is None:
        return None if "looks like it holds" not in err else f"{road} {field} {text!r}: {err}"
    if code == 1 and said in err and f"(rule `{rule}`" in err:
        return None
    return f"{road} {field} {text!r} should be refused by {rule}: {code} {err}"


def run_all(jobs):
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return [problem for problem in pool.map(lambda job: job(), jobs) if problem]


def test_every_stored_text_is_checked_on_every_road(user, tmp_path):
    data, env = user
    assert lorimet("put", "start", "v", env=env, cwd=tmp_path)[0] == 0
    plan = tmp_path / "plan.toml"
    jobs = []
    for rule, text in SHAPES:
        for case in tool_cases():
            field, args = case(text)
            jobs.append(lambda r=rule, t=text, f=field, a=args:
                        judge("tool", f, r, t, lorimet(*a, env=env, cwd=tmp_path)))
        for case in command_cases():
            field, args = case(text)
            jobs.append(lambda r=rule, t=text, f=field, a=args:
                        judge("command", f, r, t, lorimet(*a, env=env, cwd=tmp_path)))
            line = " ".join(shlex.quote(a) for a in args) + "\n"
            jobs.append(lambda r=rule, t=text, f=field, line=line: judge(
                "script", f, r, t, script(line, env=env, cwd=tmp_path)))
    problems = run_all(jobs)

    # A plan file is checked as a whole, under its own name.
    for rule, text in SHAPES:
        plan.write_text(f'[[task]]\nid = "t"\ntitle = {json.dumps(text)}\n')
        result = lorimet("plan", "write", plan.name, env=env, cwd=tmp_path)
        problems.append(judge("command", f"plan file {plan.name}", rule, text, result))
    assert [p for p in problems if p] == []

    # Nothing refused reached a file: not the log, not the sidecar (where a resume's task is
    # kept, as the look-alikes show).
    assert lorimet("stop", env=env, cwd=tmp_path)[0] == 0
    stored = b"".join(f.read_bytes() for f in data.iterdir() if f.is_file())
    for rule, _, piece in REFUSED:
        assert piece.encode() not in stored, rule
    sidecar = (data / "lorimet-sidecar.json").read_text()
    assert json.dumps(KEPT[1])[1:-1] in sidecar


def script(text, env, cwd):
    out = subprocess.run([LORIMET, "run", "-"], input=text.encode(), capture_output=True,
                         env=env, cwd=cwd, timeout=60, check=False)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


# -- the endpoint file deleted under a running daemon ------------------------------------------

def test_a_deleted_endpoint_is_put_back_and_the_daemon_still_answers_and_stops(user, tmp_path):
    data, env = user
    assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
    record = (data / "lorimet.endpoint").read_text()
    pid = json.loads(record)["pid"]
    (data / "lorimet.endpoint").unlink()
    # Put back at the daemon's next look (every 250 ms); the minute only catches a hang.
    wait_for(lambda: (data / "lorimet.endpoint").exists(), "the record to be put back", seconds=60)
    assert (data / "lorimet.endpoint").read_text() == record
    assert lorimet("put", "k2", "v2", env=env, cwd=tmp_path)[0] == 0
    assert endpoint(data)["pid"] == pid, "the same daemon answered"

    # Deleted again just before the stop: the stop finds the daemon all the same.
    (data / "lorimet.endpoint").unlink()
    assert lorimet("stop", env=env, cwd=tmp_path) == (
        0, f"stopped the daemon (process {pid}) on {data}\n", "")
    assert not process_alive(pid)
    assert lorimet("get", "k2", env=env, cwd=tmp_path)[:2] == (0, "v2\n")


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# -- the data directory removed under a running daemon ----------------------------------------

@pytest.mark.parametrize("pause", [0.0, 1.0], ids=["at-once", "a-second-later"])
def test_a_data_directory_removed_under_its_daemon_loses_no_later_write(user, tmp_path, pause):
    data, env = user
    assert lorimet("put", "before", "1", env=env, cwd=tmp_path)[0] == 0
    first = endpoint(data)["pid"]
    # Every daemon that names itself in the directory's endpoint file from now on.
    publishers, watching = set(), threading.Event()

    def watch():
        while not watching.is_set():
            if (record := endpoint(data)) and record.get("port"):
                publishers.add(record["pid"])
            time.sleep(0.002)
    watcher = threading.Thread(target=watch)
    shutil.rmtree(data)
    watcher.start()
    try:
        # The report's pause: the first daemon's keeper looks four times meanwhile.
        time.sleep(pause)
        for i in range(60):
            code, _, err = lorimet("put", f"k{i}", str(i), env=env, cwd=tmp_path)
            assert code == 0, (i, err)
        wait_for(lambda: not process_alive(first), "the first daemon to exit")
        second = endpoint(data)["pid"]
    finally:
        watching.set()
        watcher.join()
    assert publishers == {second} and second != first, publishers
    assert lorimet("stop", env=env, cwd=tmp_path) == (
        0, f"stopped the daemon (process {second}) on {data}\n", "")
    # A new daemon reads the directory back: every write made after the removal, and only
    # those (the one before went with the old directory).
    code, out, err = lorimet("ls", "--json", env=env, cwd=tmp_path)
    assert code == 0, err
    assert {k["key"]: k["value"] for k in json.loads(out)["keys"]} == {
        f"k{i}": str(i) for i in range(60)}


class Writers:
    """Three sessions held through `lorimet mcp` and three command lines, each putting keys
    `{name}-{i}` without pause from its own thread until stopped."""

    def __init__(self, env, cwd):
        self.writers = {f"p{n}": proxy_writer(env, cwd, f"p{n}-") for n in range(3)}
        self.writers.update({f"c{n}": command_writer(env, cwd, f"c{n}-") for n in range(3)})
        # Per writer: (i, when it was sent, failure or None), in order.
        self.done = {name: [] for name in self.writers}
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.loop, args=(name, write))
                        for name, (write, _) in self.writers.items()]
        for t in self.threads:
            t.start()

    def loop(self, name, write):
        i = 0
        while not self.stopping.is_set():
            sent = time.monotonic()
            self.done[name].append((i, sent, write(i)))
            i += 1

    def acknowledged(self, name, since=0.0):
        return [i for i, sent, failure in list(self.done[name]) if failure is None and sent > since]

    def each_acknowledged(self, since=0.0):
        """True once every writer has a write acknowledged that it sent after `since`."""
        return all(self.acknowledged(name, since) for name in self.writers)

    def stop(self):
        """Stops the writers; the sessions' exit statuses."""
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=120)
        return [close() for _, close in self.writers.values()]

    def failures(self):
        return {name: [(i, f) for i, _, f in self.done[name] if f] for name in self.writers
                if any(f for _, _, f in self.done[name])}


def stored(env, cwd, where):
    """What the data directory `where` holds on main, and the messages of its history."""
    there = dict(env, LORIMET_DATA_DIR=str(where))
    code, out, err = lorimet("--json", "log", "--limit", "100000", env=there, cwd=cwd)
    assert code == 0, err
    messages = [c["message"] for c in json.loads(out)["commits"]]
    code, out, err = lorimet("--json", "ls", env=there, cwd=cwd)
    assert code == 0, err
    assert lorimet("stop", env=there, cwd=cwd)[0] == 0
    return {k["key"]: k["value"] for k in json.loads(out)["keys"]}, messages


@pytest.mark.parametrize("gone", ["removed", "moved"])
def test_writers_that_never_pause_lose_no_write_sent_after_the_removal(user, tmp_path, gone):
    """Three sessions held on the daemon through `lorimet mcp` and three command lines put
    without pause while the data directory is removed (or moved away): a write sent once the
    removal is done is refused by the old daemon as unrun, sent again to the next one and made
    there once; none is acknowledged into the removed log. A write the old daemon took into the
    moved directory before it noticed stays there, and is made nowhere else."""
    data, env = user
    moved = data.with_name("data.old")
    assert lorimet("put", "before", "1", env=env, cwd=tmp_path)[0] == 0
    first = endpoint(data)["pid"]
    writers = Writers(env, tmp_path)
    try:
        # Every writer has written through the first daemon: the sessions are held on it.
        wait_for(writers.each_acknowledged, "a write from every writer", seconds=60)
        if gone == "removed":
            # The old daemon stops at the first write that finds its log gone, and the next one
            # may start in the directory before the removal has got to its end: what that one
            # made there then stays, as it would for `rm -rf`.
            shutil.rmtree(data, ignore_errors=True)
        else:
            os.rename(data, moved)
        removed = time.monotonic()
        wait_for(lambda: writers.each_acknowledged(removed),
                 "a write from every writer after the removal", seconds=60)
        wait_for(lambda: not process_alive(first), "the first daemon to exit")
    finally:
        closed = writers.stop()
    assert closed == [0] * len(closed)
    assert writers.failures() == {}

    stores = [stored(env, tmp_path, data)]
    if gone == "moved":
        stores.append(stored(env, tmp_path, moved))
    # After a removal the writes acknowledged before it went with the directory; after a move
    # every acknowledged write is in one of the two directories.
    since = removed if gone == "removed" else 0.0
    for name in writers.writers:
        for i in writers.acknowledged(name, since):
            key = f"{name}-{i}"
            assert [s.get(key) for s, _ in stores if key in s] == [str(i)], (name, i)
            assert sum(m.count(f"put {key}") for _, m in stores) == 1, (name, i)


# -- the log removed under a serving daemon ----------------------------------------------------

def call_writer(env, cwd, name="w"):
    """Puts of keys `{name}{i}` through `lorimet call lorimet_put`, a process each."""
    def write(i):
        out = subprocess.run([LORIMET, "call", "lorimet_put",
                              json.dumps({"key": f"{name}{i}", "value": str(i)})],
                             capture_output=True, env=env, cwd=cwd, timeout=60, check=False)
        if out.returncode != 0:
            return out.stderr.decode()
        return "applied twice" if json.loads(out.stdout).get("replaced") else None
    return write, lambda: 0


def test_a_write_refused_unrun_as_the_log_went_is_made_once_by_the_next_daemon(user, tmp_path):
    """Only `lorimet.wal` removed under a serving daemon: the next write, on each road, is refused
    by that daemon unrun and made by the daemon that takes over, once. A few rounds each: it is a
    race with the old daemon's withdrawal of its record."""
    data, env = user
    writers = {"put": command_writer(env, tmp_path, "put-"),
               "call": call_writer(env, tmp_path, "call-"),
               "mcp": proxy_writer(env, tmp_path, "mcp-")}
    warm = writers["mcp"][0]
    try:
        for i in range(3):
            for name, (write, _) in writers.items():
                # A daemon serves, and the proxy's session is held on it.
                assert warm(f"{name}-warm-{i}") is None
                pid = endpoint(data)["pid"]
                (data / "lorimet.wal").unlink()
                assert write(i) is None, (name, i)
                assert endpoint(data)["pid"] != pid, (name, i)
                assert lorimet("get", f"{name}-{i}", env=env, cwd=tmp_path) == (0, f"{i}\n", "")
                code, out, err = lorimet("--json", "log", env=env, cwd=tmp_path)
                assert code == 0, err
                messages = [c["message"] for c in json.loads(out)["commits"]]
                assert messages.count(f"put {name}-{i}") == 1, (name, i, messages)
                wait_for(lambda: not process_alive(pid), "the daemon whose log went to exit")
    finally:
        closed = [close() for _, close in writers.values()]
    assert closed == [0, 0, 0]


HOLDER = """
import fcntl, os, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
f = open(os.path.join(d, "lorimet.lock"), "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def test_a_lock_held_without_an_endpoint_is_said_as_such(user, tmp_path):
    data, env = user
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, str(data)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        code, out, err = lorimet("serve", "--data-dir", str(data), env=env, cwd=tmp_path)
        assert (code, out) == (1, "")
        assert err == ("lorimet: this data directory is held by a process that published no "
                       "endpoint yet.\nOnly one process can write to a Lorimet data directory at "
                       "a time.\n")
        assert "process 0" not in err
        assert lorimet("stop", env=env, cwd=tmp_path) == (
            1, "", f"lorimet: a process holds {data} but published no endpoint, so it cannot be "
                   "asked to stop.\nIt will release the directory when it exits.\n")
    finally:
        holder.stdin.close()
        holder.wait(timeout=20)
    assert lorimet("stop", env=env, cwd=tmp_path) == (0, f"nothing is running on {data}\n", "")


# -- a graceful stop in the middle of writes ---------------------------------------------------

def proxy_writer(env, cwd, name="w"):
    """Puts of keys `{name}{i}` through `lorimet mcp`: (write(i) -> failure or None, close)."""
    from test_mcp_proxy import Client
    client = Client(env, cwd).start()

    def write(i):
        answer = client.request("tools/call", {"name": "lorimet_put",
                                               "arguments": {"key": f"{name}{i}", "value": str(i)}})
        result = answer.get("result")
        if not result or result.get("isError"):
            return answer
        # A key written once is new; applied a second time it would replace itself.
        return "applied twice" if result["structuredContent"].get("replaced") else None
    return write, client.close


def command_writer(env, cwd, name="w"):
    """Puts of keys `{name}{i}` through `lorimet put`, a process each."""
    def write(i):
        code, _, err = lorimet("put", f"{name}{i}", str(i), env=env, cwd=cwd)
        return None if code == 0 else err
    return write, lambda: 0


@pytest.mark.parametrize("writer", [proxy_writer, command_writer], ids=["proxy", "command"])
def test_termination_under_a_writing_client_fails_no_call_and_applies_none_twice(user, tmp_path,
                                                                                 writer):
    data, env = user
    write, close = writer(env, tmp_path)
    acknowledged, failures = [], []
    stop = threading.Event()

    def loop():
        i = 0
        while not stop.is_set():
            failure = write(i)
            if failure:
                failures.append((i, failure))
            else:
                acknowledged.append(i)
            i += 1

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        pids = []
        for _ in range(20):
            rec = wait_for(lambda: (e := endpoint(data)) and e.get("port") and
                           e["pid"] not in pids and e, "the next daemon")
            pids.append(rec["pid"])
            # A call meets one termination at a time: it is sent once more to the next daemon,
            # so that daemon answers a write before it is terminated in its turn. On a loaded
            # machine a call could otherwise meet two terminations in a row and fail rightly.
            served = len(acknowledged)
            wait_for(lambda: len(acknowledged) > served, "a write the new daemon answers")
            time.sleep(random.uniform(0.05, 0.3))
            os.kill(rec["pid"], signal.SIGTERM)
            wait_for(lambda: not process_alive(rec["pid"]), "the daemon to end")
        time.sleep(0.3)
    finally:
        stop.set()
        thread.join(timeout=120)
    assert close() == 0
    assert failures == []
    assert len(acknowledged) > 20
    code, out, err = lorimet("--json", "log", env=env, cwd=tmp_path)
    assert code == 0, err
    messages = [c["message"] for c in json.loads(out)["commits"]]
    for i in acknowledged:
        assert messages.count(f"put w{i}") == 1, i
    code, out, err = lorimet("--json", "ls", env=env, cwd=tmp_path)
    assert code == 0, err
    stored = {k["key"]: k["value"] for k in json.loads(out)["keys"]}
    for i in acknowledged:
        assert stored.get(f"w{i}") == str(i), i


# -- data directories Lorimet did not create ---------------------------------------------------

def test_files_are_private_in_an_open_directory_and_it_is_made_private_once(user, tmp_path):
    data, env = user
    data.mkdir(mode=0o755)
    os.chmod(data, 0o755)
    (tmp_path / "notes.txt").write_text("a note\n")
    assert lorimet("put", "k", "v", "--source", "notes.txt", env=env, cwd=tmp_path)[0] == 0
    assert stat.S_IMODE(os.stat(data / "lorimet.endpoint").st_mode) == 0o600
    assert lorimet("stop", env=env, cwd=tmp_path)[0] == 0  # the sidecar is written at the stop
    for name in ("lorimet.lock", "lorimet.wal", "lorimet-daemon.log", "lorimet-sidecar.json"):
        assert stat.S_IMODE(os.stat(data / name).st_mode) == 0o600, name
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o700
    said = (f"lorimet: {data} could be opened by other users (mode 0755); it is now private "
            "(mode 0700)\n")
    assert (data / "lorimet-daemon.log").read_text().count(said) == 1
    # The next daemon finds it private: nothing more to say (its lines follow the first's).
    assert lorimet("get", "k", env=env, cwd=tmp_path)[0] == 0
    assert lorimet("stop", env=env, cwd=tmp_path)[0] == 0
    log = (data / "lorimet-daemon.log").read_text()
    assert log.count(said) == 1
    assert "other users" not in log[log.rindex("lorimet: starting the daemon: "):]


def test_a_directory_holding_other_files_is_left_open_with_a_notice(user, tmp_path):
    data, env = user
    data.mkdir()
    os.chmod(data, 0o755)
    (data / "README").write_text("mine\n")
    assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
    log = (data / "lorimet-daemon.log").read_text()
    assert (f"lorimet: {data} can be opened by other users (mode 0755), and holds files that are "
            "not Lorimet's, so it was left as it is") in log
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(data / "lorimet.wal").st_mode) == 0o600


# -- a start the file system refuses ------------------------------------------------------------

# Run inside a mount namespace of its own: a small tmpfs at $1 prepared as the case says, then
# `lorimet put` with the data directory on it. The daemon it starts shares the namespace.
UNDER_MOUNT = """
set -e
mount -t tmpfs -o size=256k tmpfs "$1"
case "$2" in
  read-only) mkdir "$1/data"; mount -o remount,ro "$1" ;;
  read-only-new) mount -o remount,ro "$1" ;;
  full) mkdir "$1/data"; head -c 1M /dev/zero > "$1/filler" 2>/dev/null || true ;;
esac
exec "$3" put k v
"""


@pytest.mark.parametrize("case,reason", [
    ("read-only", "Read-only file system (os error 30)"),
    ("read-only-new", "Read-only file system (os error 30)"),
    ("full", "No space left on device (os error 28)"),
])
def test_a_start_the_file_system_refuses_names_the_file_systems_error(user, tmp_path, case, reason):
    _, env = user
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace can be made here")
    mount = tmp_path / "mnt"
    mount.mkdir()
    env = dict(env, LORIMET_DATA_DIR=str(mount / "data"), LORIMET_START_TIMEOUT="20")
    out = subprocess.run(["unshare", "-rm", "sh", "-c", UNDER_MOUNT, "sh", str(mount), case,
                          LORIMET], env=env, cwd=tmp_path, capture_output=True, timeout=60)
    err = out.stderr.decode()
    assert out.returncode == 1, err
    assert "the Lorimet daemon did not start" in err, err
    # What the daemon said reached this command, whatever became of its log.
    said = err.split("it said:\n", 1)
    assert len(said) == 2, err
    assert reason in said[1].split("\n  What to do:")[0], err
    if case != "full":
        assert f"could not go to {mount}/data/lorimet-daemon.log (" in err, err


# -- a disk that cannot sync a folder -----------------------------------------------------------

@pytest.fixture(scope="module")
def failing_dir_fsync(tmp_path_factory):
    """A library that, preloaded, fails every fsync of a directory with EIO."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer's runtime must be preloaded alone")
    here = os.path.join(os.path.dirname(__file__), "support")
    shim = tmp_path_factory.mktemp("shim") / "failing_dir_fsync.so"
    try:
        subprocess.run(["g++", "-std=c++20", "-O1", "-shared", "-fPIC", "-o", str(shim),
                        os.path.join(here, "failing_dir_fsync.cpp"), "-ldl"], check=True,
                       timeout=120)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"cannot build the failing fsync: {e}")
    return str(shim)


# A directory whose entries cannot be made durable holds no store: the first `put` fails instead
# of being acknowledged, the command says why, and so does the daemon's log when there is one.
# A data directory made for the purpose is taken away again, so the next start makes (and syncs)
# it anew.
@pytest.mark.parametrize("there", [True, False], ids=["empty-directory", "no-directory"])
def test_a_start_on_a_disk_that_cannot_sync_a_folder_fails_and_says_why(
        user, tmp_path, failing_dir_fsync, there):
    data, env = user
    if there:
        data.mkdir(mode=0o700)
    env = dict(env, LD_PRELOAD=failing_dir_fsync, LORIMET_START_TIMEOUT="20")
    code, out, err = lorimet("put", "k", "v", env=env, cwd=tmp_path)
    assert (code, out) == (1, ""), err
    assert "the Lorimet daemon did not start" in err, err
    eio = "Input/output error (os error 5)"
    if there:
        cause = f"cannot flush the directory of {data / 'lorimet.endpoint'}: {eio}"
        log = (data / "lorimet-daemon.log").read_text()
        assert f"lorimet: {cause}\n" in log, log
        assert f"      lorimet: {cause}\n" in err, err
        assert sorted(os.listdir(data)) == ["lorimet-daemon.log", "lorimet.lock"]
    else:
        cause = f"cannot create {data}: {eio}"
        assert f"  Its own output could not go to {data / 'lorimet-daemon.log'} ({eio}); it said:\n" \
               f"      lorimet: {cause}\n" in err, err
        assert not data.exists()
    # The same disk, sound again: nothing left behind stands in the way of a start.
    del env["LD_PRELOAD"]
    assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
    assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "v\n", "")


def test_a_log_a_fold_left_unsafe_is_opened_anew_by_the_next_daemon_with_no_hand(
        user, tmp_path, failing_dir_fsync):
    """`lorimet serve --retention 10` on a disk that fails only the directory sync right after a
    fold renames the new log into place, with three sessions held through `lorimet mcp` and three
    command lines putting without pause: from that failure on the log takes no write until the
    directory is opened again, so the daemon says why and stops by itself, and the next call
    starts one that opens the store anew. Writes work again, and every
    acknowledged write is there, once."""
    data, env = user
    env = dict(env, LD_PRELOAD=failing_dir_fsync, LORIMET_TEST_FAILING_DIR_FSYNC="after-log-rename")
    said = tmp_path / "serve.err"
    wal = data / "lorimet.wal"
    why = (f"lorimet: {wal} could not be made whole after a failed write (cannot flush the "
           f"directory of {wal}: Input/output error (os error 5)): this daemon takes no more "
           "writes, refuses new requests and stops, so that the next call opens the data "
           "directory anew\n")
    with open(said, "wb") as err:
        serve = subprocess.Popen([LORIMET, "serve", "--retention", "10"], env=env, cwd=tmp_path,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    writers = None
    try:
        wait_for(lambda: (endpoint(data) or {}).get("port"), "the daemon to serve")
        first = endpoint(data)["pid"]
        writers = Writers(env, tmp_path)
        # Past the window of 10 commits by the margin of 1,000, the first fold comes.
        wait_for(lambda: why in said.read_text(), "the fold to leave the log unsafe", seconds=180)
        broke = time.monotonic()
        # The minute only catches writes that never work again.
        wait_for(lambda: writers.each_acknowledged(broke),
                 "a write from every writer after the failure", seconds=60)
        assert serve.wait(timeout=60) == 1
    finally:
        closed = writers.stop() if writers else []
        if serve.poll() is None:
            serve.terminate()
            serve.wait(timeout=30)
    assert closed == [0] * 6
    assert writers.failures() == {}
    text = said.read_text()
    assert text.endswith("lorimet: the daemon stopped because a failed write left "
                         f"{wal} unable to take more writes\n"), text
    assert endpoint(data)["pid"] != first

    # What the first daemon folded is in the snapshot, out of the history's reach.
    keys, messages = stored(env, tmp_path, data)
    for name in writers.writers:
        for i in writers.acknowledged(name):
            assert keys.get(f"{name}-{i}") == str(i), (name, i)
            assert messages.count(f"put {name}-{i}") <= 1, (name, i)
