"""`lorimet mcp` forwarding tool calls to real daemons: the first call starts one, the lists
start none, and a daemon killed between calls is replaced without the client losing an
answer."""
import json
import os
import select
import signal
import socket
import subprocess
import time


# The user's environment and its daemon, shared with the tests of the daemon road.
from test_daemon_road import LORIMET, endpoint, user, wait_for  # noqa: F401 (user: fixture)


class Client:
    """`lorimet mcp` driven over its standard streams, one JSON-RPC message per line."""

    def __init__(self, env, cwd):
        self.proc = subprocess.Popen([LORIMET, "mcp", "--namespace", "shop"], env=env, cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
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

    def start(self):
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "pytest", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()
        return self

    def call(self, name, **arguments):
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
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    return False
    except OSError:
        pass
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
