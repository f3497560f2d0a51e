"""`lorimet mcp` forwarding tool calls to real daemons: the first call starts one, the lists
start none, and a daemon killed between calls is replaced without the client losing an
answer or its branch."""
import array
import fcntl
import json
import os
import select
import signal
import socket
import subprocess
import termios
import threading
import time

import pytest

# The user's environment and its daemon, shared with the tests of the daemon road.
from daemon_helpers import clean_env, lorimet, thread_states
from test_daemon_road import LORIMET, endpoint, user, wait_for  # noqa: F401 (user: fixture)


class Client:
    """`lorimet mcp` driven over its standard streams, one JSON-RPC message per line."""

    def __init__(self, env, cwd, *args, command=("mcp", "--namespace", "shop"),
                 stderr=subprocess.DEVNULL):
        self.proc = subprocess.Popen([LORIMET, *command, *args], env=env, cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        self.buf = b""
        self.next_id = 1

    def request(self, method, params=None, seconds=60.0):
        ident = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": ident, "method": method}
        if params is not None:
            message["params"] = params
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()
        answer = self.line(seconds)
        assert answer.get("id") == ident, answer
        return answer

    def line(self, seconds):
        deadline = time.monotonic() + seconds
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            assert left > 0, "no answer in time"
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                assert chunk, "the proxy ended its output"
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def start(self, name="pytest"):
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": name, "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()
        return self

    def call(self, name, /, **arguments):
        answer = self.request("tools/call", {"name": name, "arguments": arguments})
        assert "result" in answer, answer
        return answer["result"]

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=20)
        self.proc.stdout.close()
        return status


def gone(pid, port):
    """Whether the daemon has ended: none of its threads is left (its process may wait to be
    reaped) and its port refuses connections. A process whose first thread has ended may still
    hold its sockets while the others end."""
    if any(state != "Z" for state in thread_states(pid) or []):
        return False
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def test_the_first_tool_call_starts_the_daemon_and_the_lists_start_none(user, tmp_path):
    data, env = user
    client = Client(env, tmp_path).start()
    assert len(client.request("tools/list")["result"]["tools"]) == 16
    assert client.request("prompts/list")["result"]["prompts"]
    assert endpoint(data) is None

    put = client.call("lorimet_put", key="k", value="v")
    assert put["isError"] is False, put
    assert put["structuredContent"]["stored"] is True
    assert endpoint(data)["pid"]
    got = client.call("lorimet_get", key="k")
    assert got["structuredContent"]["value"] == "v", got
    assert client.close() == 0
    # The daemon outlives the proxy; the fixture stops it.
    assert not gone(endpoint(data)["pid"], endpoint(data)["port"])


def test_a_daemon_killed_between_calls_is_replaced_and_no_answer_is_lost(user, tmp_path):
    data, env = user
    client = Client(env, tmp_path).start()
    assert client.call("lorimet_put", key="k0", value="0")["isError"] is False
    pids = [endpoint(data)["pid"]]
    for i in range(1, 21):
        port = endpoint(data)["port"]
        os.kill(pids[-1], signal.SIGKILL)
        wait_for(lambda: gone(pids[-1], port), "the killed daemon to end")
        put = client.call("lorimet_put", key=f"k{i}", value=str(i))
        assert put["isError"] is False, (i, put)
        pid = endpoint(data)["pid"]
        assert pid not in pids, i
        pids.append(pid)
    # Every acknowledged write is there, in the last daemon.
    for i in range(21):
        got = client.call("lorimet_get", key=f"k{i}")
        assert got["structuredContent"]["value"] == str(i), (i, got)
    assert client.close() == 0


def end_daemon(how, data, env, cwd):
    """Ends the daemon serving `data`, `lorimet stop` or SIGKILL, and waits until it is gone."""
    pid, port = endpoint(data)["pid"], endpoint(data)["port"]
    if how == "stop":
        assert lorimet("stop", env=env, cwd=cwd)[0] == 0
    else:
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: gone(pid, port), "the daemon to end")


LEFT_ON_MAIN = (
    "the Lorimet daemon stopped or forgot this session, and the new session could not go back "
    "to branch `risky-try` (no such branch: risky-try): it is on `main` now, and calls without "
    "a `branch` argument work on `main`")


@pytest.mark.parametrize("how", ["stop", "kill"])
@pytest.mark.parametrize("discarded", [False, True], ids=["fork kept", "fork discarded"])
def test_a_session_keeps_its_branch_and_namespace_across_a_daemon_restart(user, tmp_path, how,
                                                                           discarded):
    data, env = user
    client = Client(env, tmp_path).start()
    forked = client.call("lorimet_fork", name="risky-try")["structuredContent"]
    assert forked["current_branch"] == "risky-try", forked
    assert client.call("lorimet_put", key="k1", value="1")["isError"] is False
    end_daemon(how, data, env, tmp_path)
    if discarded:
        # Another command, which starts a daemon of its own that the proxy then finds.
        code, _, err = lorimet("discard", "risky-try", env=env, cwd=tmp_path)
        assert code == 0, err

    answer = client.call("lorimet_put", key="k2", value="2")
    put = answer["structuredContent"]
    where = "main" if discarded else "risky-try"
    assert put["current_branch"] == where, put
    if discarded:
        assert put["notice"] == LEFT_ON_MAIN, put
    else:
        assert "notice" not in put, put
    # The text an agent reads says the same.
    assert [json.loads(block["text"]) for block in answer["content"]] == [put], answer
    for branch in ("main", "risky-try"):
        got = client.call("lorimet_get", key="k2", branch=branch)
        assert got["structuredContent"].get("value") == ("2" if branch == where else None), got
    # Told once; the session is where the answers say.
    again = client.call("lorimet_put", key="k3", value="3")["structuredContent"]
    assert (again["current_branch"], "notice" in again) == (where, False), again
    # The namespace every session of this proxy presents, the restarted one's included.
    added = client.call("lorimet_task", action="add", title="t")["structuredContent"]
    assert added["key"].startswith("shop:task:"), added
    assert client.close() == 0


STARTED_ON_MAIN = (
    "the branch `nope` given with --branch could not be checked out (no such branch: nope): "
    "this session is on `main`, and calls without a `branch` argument work on `main`")


@pytest.mark.parametrize("branch", ["side", "nope"])
def test_a_session_starts_on_the_branch_given_with_branch(user, tmp_path, branch):
    data, env = user
    code, _, err = lorimet("fork", "side", env=env, cwd=tmp_path)
    assert code == 0, err
    client = Client(env, tmp_path, "--branch", branch).start()
    answer = client.call("lorimet_put", key="k", value="v")
    put = answer["structuredContent"]
    where = "side" if branch == "side" else "main"
    assert put["current_branch"] == where, put
    if branch == "nope":
        assert put["notice"] == STARTED_ON_MAIN, put
        assert [json.loads(block["text"]) for block in answer["content"]] == [put], answer
    else:
        assert "notice" not in put, put
    for b in ("main", "side"):
        got = client.call("lorimet_get", key="k", branch=b)["structuredContent"]
        assert got.get("value") == ("v" if b == where else None), (b, got)
    # Told once.
    again = client.call("lorimet_put", key="k2", value="2")["structuredContent"]
    assert (again["current_branch"], "notice" in again) == (where, False), again
    assert client.close() == 0


def status_of(pid):
    """Threads and peak resident memory (KiB) of a process, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["Threads"]), int(fields["VmHWM"].split()[0])


# At most this many tool calls are handled at once, each by a thread of a fixed set; besides
# them the proxy has its main thread, a reaper while a daemon it started runs, and a thread
# per kept claim (none here).
CALLS_IN_FLIGHT = 64


def test_ten_thousand_requests_at_once_are_all_answered_by_a_bounded_set_of_threads(user, tmp_path):
    data, env = user
    client = Client(env, tmp_path).start()
    assert client.call("lorimet_put", key="k", value="v")["isError"] is False
    threads_before, _ = status_of(client.proc.pid)
    count = 10_000
    flood = b"".join(
        json.dumps({"jsonrpc": "2.0", "id": 100 + i, "method": "tools/call",
                    "params": {"name": "lorimet_get", "arguments": {"key": "k"}}}).encode() + b"\n"
        for i in range(count))
    writer = threading.Thread(target=lambda: (client.proc.stdin.write(flood),
                                              client.proc.stdin.flush()))
    writer.start()
    seen = set()
    peak_threads = 0
    while len(seen) < count:
        answer = client.line(60)
        assert answer["result"]["structuredContent"]["value"] == "v", answer
        seen.add(answer["id"])
        if len(seen) % 100 == 0:
            peak_threads = max(peak_threads, status_of(client.proc.pid)[0])
    writer.join()
    assert seen == set(range(100, 100 + count))
    threads, peak_kib = status_of(client.proc.pid)
    assert threads_before <= peak_threads <= CALLS_IN_FLIGHT + 4, (threads_before, peak_threads)
    # Lines wait in the pipe, not in memory: a few lines per call in flight at most.
    assert peak_kib < 256 * 1024, peak_kib
    assert client.request("ping")["result"] == {}
    assert client.close() == 0


@pytest.mark.parametrize("daemon_running", [False, True])
def test_requests_whose_input_closes_at_once_are_all_answered(user, tmp_path, daemon_running):
    """A client that writes its requests and closes its input at once, through a real pipe, and
    reads on: every request read is answered, with the daemon running or started for it, and
    what the calls wrote is kept."""
    data, env = user
    if daemon_running:
        assert lorimet("put", "warm", "up", env=env, cwd=tmp_path)[0] == 0
    messages = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "printf", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "lorimet_put", "arguments": {"key": "k", "value": "piped"}}},
        {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
         "params": {"name": "lorimet_put", "arguments": {"key": "k2", "value": "piped too"}}},
    ]
    piped = b"".join(json.dumps(m).encode() + b"\n" for m in messages)
    out = subprocess.run([LORIMET, "mcp", "--namespace", "shop"], input=piped, env=env,
                         cwd=tmp_path, capture_output=True, timeout=120, check=False)
    assert out.returncode == 0, out.stderr
    answers = {a["id"]: a for a in map(json.loads, out.stdout.decode().splitlines())}
    assert sorted(answers) == [1, 2, 3], answers
    for ident in (2, 3):
        assert answers[ident]["result"]["isError"] is False, answers[ident]
    assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "piped\n", "")
    assert lorimet("get", "k2", env=env, cwd=tmp_path) == (0, "piped too\n", "")


def test_an_answer_over_what_a_client_reads_says_so_and_how_to_ask_for_less(user, tmp_path):
    """Twenty entries of 1 MiB whose quotes and line feeds JSON escapes, and escapes again in
    the result's text block: a listing of them all is over the 64 MiB a client reads, for an
    agent's session and for `call` alike. The daemon answered, so neither is told it could not
    be reached; each is told to ask for less, and a smaller listing on the same session works.
    (The command line's own roads say so in their words: tests/daemon/client.)"""
    data, env = user
    told = ("the answer is larger than the 64 MiB a Lorimet client reads; ask for less: a `limit`, "
            "or a `prefix`")
    agent = Client(env, tmp_path).start()
    try:
        for i in range(20):
            value = ('"a \n' * (1 << 18))[: 1 << 20]
            assert agent.call("lorimet_put", key=f"big:{i:02d}", value=value)["isError"] is False
        answer = agent.request("tools/call", {"name": "lorimet_list", "arguments": {}}, seconds=120)
        assert answer["error"] == {"code": -32603, "message": told}, answer
        few = agent.call("lorimet_list", prefix="big:", limit=2)
        assert few["isError"] is False and few["structuredContent"]["count"] == 2
    finally:
        assert agent.close() == 0
    assert lorimet("call", "lorimet_list", "{}", env=env, cwd=tmp_path) == (1, "", f"lorimet: {told}\n")


def test_mcp_ephemeral_refuses_a_line_over_16_mib_and_keeps_serving(tmp_path):
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"))
    client = Client(env, tmp_path, command=("--ephemeral", "mcp", "--namespace", "shop"),
                    stderr=subprocess.PIPE).start()
    proc = client.proc
    huge = b'{"jsonrpc":"2.0","id":"huge","method":"ping","pad":"' + b"x" * (17 << 20) + b'"}\n'
    writer = threading.Thread(target=lambda: (proc.stdin.write(huge), proc.stdin.flush()))
    writer.start()
    refused = client.line(60)
    writer.join()
    assert refused == {"jsonrpc": "2.0", "id": None,
                       "error": {"code": -32700,
                                 "message": "Parse error: the line is longer than 16 MiB"}}
    put = client.call("lorimet_put", key="shop:k", value="v")
    assert put["isError"] is False, put
    assert client.call("lorimet_get", key="shop:k")["structuredContent"]["value"] == "v"
    proc.stdin.close()
    assert proc.wait(timeout=20) == 0
    assert proc.stderr.read().decode() == (
        "lorimet: in memory only; nothing will be kept; project namespace `shop` (from "
        "--namespace)\n")
    assert not (tmp_path / "xdg" / "lorimet").exists()


@pytest.mark.parametrize("slow", ["a whole at", "an at of a prefix", "a 1 MiB put"])
def test_mcp_ephemeral_answers_small_gets_before_a_slow_call_ahead_of_them(tmp_path, slow):
    """`lorimet mcp --ephemeral`: a listing of 8 MiB or a put of 1 MiB, with small gets sent right
    behind it: the slow call hands reading on before it runs, so the gets are read and answered
    while it runs, before it. (Only a small call of one key keeps reading while it answers.)"""
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"))
    client = Client(env, tmp_path, command=("--ephemeral", "mcp", "--namespace", "shop")).start()
    mib = 1 << 20
    for i in range(8):
        assert client.call("lorimet_put", key=f"shop:big:{i}", value=chr(97 + i) * mib)["isError"] is False
    for i in range(20):
        assert client.call("lorimet_put", key=f"shop:k{i}", value=f"v{i}")["isError"] is False
    branches = client.call("lorimet_branches")["structuredContent"]["branches"]
    seq = next(b["seq"] for b in branches if b["name"] == "main")
    calls = {"a whole at": ("lorimet_at", {"seq": seq}),
             "an at of a prefix": ("lorimet_at", {"seq": seq, "prefix": "shop:big:"}),
             "a 1 MiB put": ("lorimet_put", {"key": "shop:big:new", "value": "z" * mib})}
    tool, arguments = calls[slow]
    client.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": "slow", "method": "tools/call",
                                        "params": {"name": tool, "arguments": arguments}}).encode()
                            + b"\n")
    client.proc.stdin.flush()
    # The gets go once the server has read the slow call out of the pipe: they are not read with
    # it, so only a slow call that hands reading on lets them be read while it runs.
    waiting = array.array("i", [0])
    wait_for(lambda: fcntl.ioctl(client.proc.stdin.fileno(), termios.FIONREAD, waiting) == 0
             and waiting[0] == 0, "the server to read the slow call")
    gets = [{"jsonrpc": "2.0", "id": i, "method": "tools/call",
             "params": {"name": "lorimet_get", "arguments": {"key": f"shop:k{i}"}}}
            for i in range(20)]
    client.proc.stdin.write(b"".join(json.dumps(m).encode() + b"\n" for m in gets))
    client.proc.stdin.flush()
    order = []
    for _ in range(1 + len(gets)):
        answer = client.line(120)
        assert answer["result"]["isError"] is False, answer
        order.append(answer["id"])
        if answer["id"] != "slow":
            assert answer["result"]["structuredContent"]["value"] == f"v{answer['id']}"
    assert order[-1] == "slow", order
    assert client.close() == 0


@pytest.mark.parametrize("branch", ["main", "side"])
def test_mcp_ephemeral_serves_main_and_refuses_any_other_branch_before_serving(tmp_path, branch):
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"))
    client = Client(env, tmp_path, command=("--ephemeral", "--branch", branch, "mcp"),
                    stderr=subprocess.PIPE)
    proc = client.proc
    if branch == "side":
        # Its fresh store has main alone: the command ends before serving (a server would end
        # with 0 on the input's end).
        proc.stdin.close()
        assert proc.wait(timeout=20) == 1
        assert proc.stderr.read() == b"lorimet: no such branch: side\n"
        assert proc.stdout.read() == b""
        proc.stdout.close()
        proc.stderr.close()
        return
    client.start()
    put = client.call("lorimet_put", key="shop:k", value="v")["structuredContent"]
    assert put["current_branch"] == "main", put
    assert client.close() == 0
    assert proc.stderr.read().startswith(b"lorimet: in memory only; nothing will be kept; ")
    proc.stderr.close()


def test_parameters_the_daemon_refuses_are_invalid_params_through_the_proxy(user, tmp_path):
    """A tool call the daemon's own /mcp refuses for its parameters gets the same -32602 and
    words through `lorimet mcp`; a message over the daemon's 4 MiB limit, which its /mcp refuses
    unread with HTTP 413, gets -32602 naming the limit. The session goes on after both, and the
    daemon takes the token's scheme in any case."""
    import http.client
    from test_watch import McpClient

    data, env = user
    client = Client(env, tmp_path).start()
    assert client.call("lorimet_put", key="k", value="v")["isError"] is False
    direct = McpClient(data, "direct")
    for params, message in (
            ({"name": "lorimet_get", "arguments": [1, 2]}, "`arguments` must be an object, got [1,2]"),
            ({"arguments": {"key": "k"}}, "`name` is required and must be a string")):
        expected = {"code": -32602, "message": message}
        _, body = direct._post({"method": "tools/call", "params": params})
        assert json.loads(body.decode().split("data: ")[-1])["error"] == expected, body
        assert client.request("tools/call", params)["error"] == expected

    big = {"name": "lorimet_put", "arguments": {"key": "big", "value": "x" * (4 << 20)}}
    assert client.request("tools/call", big)["error"] == {
        "code": -32602, "message": "the request is larger than the Lorimet daemon's limit of 4 MiB"}
    direct.conn.request("POST", "/mcp", headers=direct.headers, body=json.dumps(
        {"jsonrpc": "2.0", "id": 99, "method": "tools/call", "params": big}))
    assert direct.conn.getresponse().status == 413
    direct.close()
    assert client.call("lorimet_get", key="big")["structuredContent"]["found"] is False
    assert client.call("lorimet_get", key="k")["structuredContent"]["value"] == "v"
    assert client.close() == 0

    token = endpoint(data)["token"]
    for authorization, status in ((f"bearer {token}", 200), (f"BEARER {token}", 200),
                                  ("bearer " + token[::-1], 401),
                                  (f"Bearer {token[:-1]}", 401)):
        conn = http.client.HTTPConnection("127.0.0.1", endpoint(data)["port"], timeout=60)
        conn.request("POST", "/autopilot", body=json.dumps({"action": "status", "namespace": "shop"}),
                     headers={"Authorization": authorization, "Content-Type": "application/json"})
        assert conn.getresponse().status == status, authorization
        conn.close()
