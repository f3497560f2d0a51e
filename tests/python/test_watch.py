"""`lorimet watch` as a user runs it: waiting for a daemon, following its events, reconnecting,
and ending by the count, by its reader going away or by a failure."""
import json
import os
import pty
import select
import signal
import subprocess
import threading
import time

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, wait_for

BUILD = os.environ.get("LORIMET_BUILD_DIR", "build")
FAKE = os.path.join(BUILD, "tests", "fake_daemon_driver")

WAITING = ("lorimet: no daemon is running for {}; waiting for one to start "
           "(a client's first tool call starts it)")
STOPPED = "lorimet: the daemon stopped; waiting for another to start"
LOST_401 = ("lorimet: lost the daemon (the daemon answered HTTP 401 Unauthorized); "
            "waiting for it to come back")


class Lines:
    """Lines of one stream of a child, each with the time it arrived, read by a thread."""

    def __init__(self, stream):
        self.items = []  # (monotonic time, text without the line feed)
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.items.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()

    @property
    def texts(self):
        with self.cond:
            return [t for _, t in self.items]

    def wait(self, predicate, timeout=15, what="a line"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate([t for _, t in self.items]):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; got {self.items}")
                self.cond.wait(left)

    def wait_count(self, text, n, timeout=15):
        self.wait(lambda ts: ts.count(text) >= n, timeout, f"{n} x {text!r}")


class Child:
    """A process a test started; `close` ends it (a no-op once it has ended) and reaps it."""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=15)


class Watch(Child):
    def __init__(self, data, *args, env=None, stdout=subprocess.PIPE):
        self.proc = subprocess.Popen([LORIMET, "--data-dir", str(data), "watch", *args],
                                     stdout=stdout, stderr=subprocess.PIPE,
                                     env=env or clean_env(LC_ALL="C"))
        self.out = Lines(self.proc.stdout) if stdout == subprocess.PIPE else None
        self.err = Lines(self.proc.stderr)

    def finish(self, timeout=15):
        status = self.proc.wait(timeout=timeout)
        self.err.thread.join(timeout)
        if self.out:
            self.out.thread.join(timeout)
        return status


class Daemon(Child):
    """`lorimet serve` on a data directory; its events come from data commands sent to it."""

    def __init__(self, data):
        self.data = data
        self.proc = subprocess.Popen([LORIMET, "--data-dir", str(data), "serve", "--port", "0",
                                      "--idle-timeout", "120"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=clean_env())
        try:
            wait_for(lambda: (endpoint(self.data) or {}).get("port") is not None
                       and endpoint(self.data)["pid"] == self.proc.pid, "the daemon's port")
        except BaseException:
            self.close()
            raise
        self.port = endpoint(self.data)["port"]

    def publish(self, key):
        """A `put` of `key` through the daemon: one event on its bus."""
        out = subprocess.run([LORIMET, "--data-dir", str(self.data), "put", key, "v"],
                             capture_output=True, env=clean_env(), timeout=60, check=False)
        assert out.returncode == 0, out

    def stop(self):
        """`lorimet stop`, which waits until the daemon has let go of the directory."""
        out = subprocess.run([LORIMET, "--data-dir", str(self.data), "stop"], capture_output=True,
                             env=clean_env(), timeout=60, check=False)
        assert out.returncode == 0, out
        self.proc.wait(timeout=30)


class Fake(Child):
    """tests/daemon/client/fake_daemon_driver in one of its modes on a data directory."""

    def __init__(self, mode, data, **env):
        self.proc = subprocess.Popen([FAKE, mode, "serve", "--data-dir", str(data), "--port", "0",
                                      "--idle-timeout", "60"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=clean_env(**env))


@pytest.fixture
def started():
    """Everything a test starts (watchers, daemons, fakes), ended when it is over."""
    things = []
    yield things
    for thing in reversed(things):
        thing.close()


def starter(started, make):
    def start(*args, **kw):
        started.append(make(*args, **kw))
        return started[-1]
    return start


@pytest.fixture
def watches(started):
    return starter(started, Watch)


@pytest.fixture
def daemons(started):
    return starter(started, Daemon)


@pytest.fixture
def fakes(started):
    return starter(started, Fake)


def banner(data, port):
    return f"* daemon connected 127.0.0.1:{port}, version 0.3.0, store {data}"


def is_event(line, key):
    return line.endswith(f"  {key}") or f"  {key}  " in line


# -- waiting, connecting, reconnecting --------------------------------------------------------

def test_waits_then_follows_daemons_as_they_come_and_go(tmp_path, watches, daemons):
    data = tmp_path / "data"
    w = watches(data)
    w.err.wait_count(WAITING.format(data), 1)
    # Two seconds without a daemon: still that one line, nothing on standard output, and
    # `watch` has not started a daemon of its own.
    time.sleep(2)
    assert w.err.texts == [WAITING.format(data)]
    assert w.out.texts == []
    assert endpoint(data) is None

    d = daemons(data)
    w.out.wait(lambda ts: len(ts) >= 2, what="the banner")
    assert w.out.texts == [banner(data, d.port), "  no clients connected yet"]
    d.publish("first")
    w.out.wait(lambda ts: len(ts) >= 3, what="an event")
    assert is_event(w.out.texts[2], "first")

    d.stop()
    w.err.wait_count(WAITING.format(data), 2)
    err = w.err.texts
    assert err[:2] == [WAITING.format(data), STOPPED] and err[-1] == WAITING.format(data), err
    # A retry may still find the stopping daemon's record before it lets go of the directory.
    assert all(t.startswith(f"lorimet: lost the daemon (cannot reach the daemon on port {d.port}: ")
               for t in err[2:-1]), err

    d2 = daemons(data)
    w.out.wait(lambda ts: len(ts) >= 5, what="a second banner")
    assert w.out.texts[3:] == [banner(data, d2.port), "  no clients connected yet"]
    assert w.proc.poll() is None


def test_a_daemon_that_dies_is_a_lost_stream(tmp_path, watches, daemons):
    data = tmp_path / "data"
    d = daemons(data)
    w = watches(data)
    w.out.wait(lambda ts: len(ts) >= 2, what="the banner")
    d.close()  # SIGKILL: the stream breaks off in the middle
    w.err.wait_count(WAITING.format(data), 1)
    assert w.err.texts == ["lorimet: lost the daemon (the stream broke: partial message); "
                           "waiting for it to come back", WAITING.format(data)]


def test_count_runs_across_a_restart_and_skips_the_banner(tmp_path, watches, daemons):
    data = tmp_path / "data"
    d = daemons(data)
    w = watches(data, "--count", "3")
    w.out.wait(lambda ts: len(ts) >= 2, what="the banner")
    d.publish("one")
    d.publish("two")
    w.out.wait(lambda ts: len(ts) >= 4, what="two events")
    d.stop()
    d2 = daemons(data)
    w.out.wait(lambda ts: len(ts) >= 6, what="the second banner")
    assert w.proc.poll() is None
    d2.publish("three")
    assert w.finish() == 0
    out = w.out.texts
    assert len(out) == 7, out
    assert [is_event(out[i], k) for i, k in ((2, "one"), (3, "two"), (6, "three"))] == [True] * 3
    assert out[4] == banner(data, d2.port)


@pytest.mark.parametrize("json_flag", [False, True])
def test_count_ends_after_the_third_event(tmp_path, watches, daemons, json_flag):
    data = tmp_path / "data"
    d = daemons(data)
    w = watches(data, *(["--json"] if json_flag else []), "--count", "3")
    w.out.wait(lambda ts: len(ts) >= 1, what="the first line")
    for i in range(5):
        d.publish(f"k{i}")
    assert w.finish() == 0
    out = w.out.texts
    if json_flag:
        lines = [json.loads(t) for t in out]
        assert lines[0]["kind"] == "hello" and lines[0]["port"] == d.port
        assert [x["key"] for x in lines[1:]] == ["k0", "k1", "k2"]
    else:
        assert out[:2] == [banner(data, d.port), "  no clients connected yet"]
        assert [is_event(t, f"k{i}") for i, t in enumerate(out[2:])] == [True] * 3
    assert w.err.texts == []


def test_count_zero_ends_after_the_hello(tmp_path, watches, daemons):
    data = tmp_path / "data"
    d = daemons(data)
    w = watches(data, "--count", "0")
    assert w.finish() == 0
    assert w.out.texts == [banner(data, d.port), "  no clients connected yet"]


def test_json_lines_exactly_as_sent_and_lines_that_are_not_json_skipped(tmp_path, watches, fakes):
    data = tmp_path / "data"
    event = ('{"schema":1,"time":"2024-05-01T09:30:15.042Z","kind":"operation","client":"c",'
             '"operation":"put","key":"%s","ok":true}')
    spaced = ('{ "schema" : 1, "kind":"operation", "time":"2024-05-01T09:30:15Z", "client":"c",'
              ' "ok":true, "key":"b"}')
    no_event = '{"x":1}'  # JSON, but no event: counted, shown only with --json
    lines = ["not json", event % "a", "{broken", "", spaced, "[1, 2", no_event, event % "c"]
    events_file = tmp_path / "events"
    events_file.write_bytes(("\n".join(lines) + "\n").encode())
    fakes("serve", data, FAKE_EVENTS_FILE=str(events_file))
    wait_for(lambda: (endpoint(data) or {}).get("port"), "the fake's port")
    port = endpoint(data)["port"]

    w = watches(data, "--json", "--count", "4")
    assert w.finish() == 0
    hello = '{"schema":1,"kind":"hello","version":"0.3.0","port":%d,"clients":[]}' % port
    assert w.out.texts == [hello, event % "a", spaced, no_event, event % "c"]

    # As text: the banner and the three events; the broken lines neither shown nor counted.
    w = watches(data, "--count", "4")
    assert w.finish() == 0
    out = w.out.texts
    assert out[:2] == [banner(data, port), "  no clients connected yet"]
    assert [is_event(t, k) for t, k in zip(out[2:], "abc")] == [True] * 3 and len(out) == 5


# -- fakes: refused token, another version, an owner without a port ------------------------------

def test_a_refused_token_is_retried_every_quarter_second(tmp_path, watches, fakes):
    data = tmp_path / "data"
    fakes("reject", data)
    wait_for(lambda: (endpoint(data) or {}).get("port"), "the fake's port")
    w = watches(data)
    w.err.wait_count(LOST_401, 4)
    assert w.proc.poll() is None
    with w.err.cond:
        times = [t for t, _ in w.err.items]
    assert set(w.err.texts) == {LOST_401}
    assert all(b - a >= 0.2 for a, b in zip(times, times[1:])), times
    assert w.out.texts == []


def test_another_versions_daemon_ends_the_command(tmp_path, watches, fakes):
    data = tmp_path / "data"
    fakes("serve", data, FAKE_VERSION="9.9.9")
    wait_for(lambda: (endpoint(data) or {}).get("port"), "the fake's port")
    w = watches(data)
    assert w.finish() == 1
    err = "\n".join(w.err.texts)
    assert err.startswith(f"lorimet: a Lorimet daemon from version 9.9.9 already owns {data}, "
                          "and this is version 0.3.0.\n"), err
    assert w.out.texts == []


def test_an_owner_without_a_port_is_waited_for(tmp_path, watches, fakes):
    data = tmp_path / "data"
    fakes("port-later", data, FAKE_PORT_LATER_MS="1500")
    wait_for(lambda: endpoint(data) is not None, "the fake's endpoint")
    assert "port" not in endpoint(data)
    w = watches(data, "--count", "0")
    assert w.finish() == 0
    assert w.err.texts == [WAITING.format(data)]
    assert w.out.texts == [banner(data, endpoint(data)["port"]), "  no clients connected yet"]


# -- output going away, and Ctrl-C ---------------------------------------------------------------

def test_a_reader_that_goes_away_ends_it_quietly(tmp_path, daemons):
    data = tmp_path / "data"
    d = daemons(data)
    p = subprocess.Popen(["bash", "-c", f"set -o pipefail; {LORIMET} --data-dir {data} watch | "
                          "head -n 1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=clean_env(LC_ALL="C"), start_new_session=True)
    try:
        assert p.stdout.readline() == (banner(data, d.port) + "\n").encode()
        # `head` has gone; the next write `watch` makes (for this event) ends it.
        deadline = time.monotonic() + 60  # only a hang takes that long
        while p.poll() is None and time.monotonic() < deadline:
            d.publish("after")
            time.sleep(0.05)
        assert p.wait(timeout=15) == 0
        assert p.stderr.read() == b""
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


@pytest.mark.parametrize("json_flag", [False, True])
def test_a_full_disk_on_standard_output_fails(tmp_path, watches, daemons, json_flag):
    data = tmp_path / "data"
    daemons(data)
    with open("/dev/full", "wb") as full:
        w = watches(data, *(["--json"] if json_flag else []), stdout=full)
        assert w.finish() == 1
    want = "cannot write output: No space left on device (os error 28)"
    assert w.err.texts == [json.dumps({"error": want}, separators=(",", ":")) if json_flag else "lorimet: " + want]


@pytest.mark.parametrize("with_daemon", [False, True])
def test_ctrl_c_ends_it(tmp_path, watches, daemons, with_daemon):
    data = tmp_path / "data"
    if with_daemon:
        daemons(data)
    w = watches(data)
    if with_daemon:
        w.out.wait(lambda ts: len(ts) >= 2, what="the banner")
    else:
        w.err.wait_count(WAITING.format(data), 1)
    w.proc.send_signal(signal.SIGINT)
    assert w.finish() == -signal.SIGINT


# -- MCP clients: their names on a terminal, a burst of tool calls ----------------------------

class McpClient:
    """One MCP session with the daemon over streamable HTTP, one kept-alive connection."""

    def __init__(self, data, name, capabilities=None):
        import http.client
        e = endpoint(data)
        self.conn = http.client.HTTPConnection("127.0.0.1", e["port"], timeout=60)
        self.headers = {"Authorization": "Bearer " + e["token"],
                        "Content-Type": "application/json",
                        "Accept": "application/json, text/event-stream"}
        self.next_id = 1
        r, _ = self._post({"method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": capabilities or {},
            "clientInfo": {"name": name, "version": "1"}}})
        self.headers["Mcp-Session-Id"] = r.getheader("Mcp-Session-Id")
        self._post({"method": "notifications/initialized"}, request=False)

    def _post(self, message, request=True):
        message = {"jsonrpc": "2.0", **message}
        if request:
            message["id"] = self.next_id
            self.next_id += 1
        self.conn.request("POST", "/mcp", body=json.dumps(message), headers=self.headers)
        r = self.conn.getresponse()
        body = r.read()
        assert r.status in (200, 202), (r.status, body)
        return r, body

    def call(self, tool, arguments):
        _, body = self._post({"method": "tools/call",
                              "params": {"name": tool, "arguments": arguments}})
        assert b'"result"' in body, body

    def close(self):
        self.conn.close()


BURST = 10_000
PAD = "x" * 1000  # keys near the length limit, so the burst outgrows every buffer on the way


def burst_key(client, i):
    return f"b{client}-{i:05d}-{PAD}"


def test_on_a_terminal_the_banner_shows_client_names_escaped(tmp_path, daemons):
    data = tmp_path / "data"
    daemons(data)
    client = McpClient(data, "ev\x1b[2Jil\nx\u009b")
    master, slave = pty.openpty()
    p = subprocess.Popen([LORIMET, "--data-dir", str(data), "--color", "never", "watch",
                          "--count", "0"], stdout=slave, stderr=subprocess.PIPE,
                         env=clean_env(LC_ALL="C.UTF-8"))
    os.close(slave)
    try:
        shown = b""
        while True:
            assert select.select([master], [], [], 15)[0], "watch did not end"
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the terminal's other side has closed
                break
            if not chunk:
                break
            shown += chunk
        assert p.wait(timeout=15) == 0
    finally:
        os.close(master)
        client.close()
        if p.poll() is None:
            p.kill()
            p.wait()
    lines = shown.decode().split("\r\n")
    assert lines[0].startswith("\u25cf daemon connected 127.0.0.1:")
    assert lines[1:] == ["  clients connected: ev\\u{1b}[2Jil\\u{a}x\\u{9b} (default)", ""]


def test_a_lagging_watcher_skips_events_and_never_slows_the_daemon(tmp_path, daemons):
    data = tmp_path / "data"
    daemons(data)
    watch = subprocess.Popen([LORIMET, "--data-dir", str(data), "watch", "--json"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
    try:
        hello = json.loads(watch.stdout.readline())
        assert hello["kind"] == "hello"
        # From here on nobody reads the watcher's output: it blocks on its first full pipe and
        # falls behind the daemon's bus while four clients make their calls.
        clients = 4
        failures = []

        def calls(n):
            try:
                c = McpClient(data, f"burst{n}")
                for i in range(BURST // clients):
                    c.call("lorimet_get", {"key": burst_key(n, i)})
                c.close()
            except Exception as e:  # reported below, on the test's thread
                failures.append(e)

        threads = [threading.Thread(target=calls, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        assert not any(t.is_alive() for t in threads), "the daemon slowed down to the watcher"
        assert failures == []

        # The watcher catches up once read again: one more call shows up as its last line.
        out = Lines(watch.stdout)
        last = McpClient(data, "last")
        last.call("lorimet_get", {"key": "last"})
        out.wait(lambda ts: any('"key":"last"' in t for t in ts), timeout=60,
                 what="the watcher to catch up")
        last.close()
    finally:
        watch.kill()
        watch.wait(timeout=15)

    lines = [json.loads(t) for t in out.texts]  # every line whole JSON
    assert all(isinstance(v, dict) and v.get("schema") == 1 for v in lines)
    ops = [v for v in lines if v["kind"] == "operation" and v["key"] != "last"]
    # Each client's calls arrive in its own order, none twice, and some were skipped.
    for n in range(clients):
        seen = [int(v["key"].split("-")[1]) for v in ops if v["key"].startswith(f"b{n}-")]
        assert seen == sorted(set(seen))
    assert 0 < len(ops) < BURST
