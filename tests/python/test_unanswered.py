"""A request that reached a daemon which then died unanswered: a write is told it may have been
carried out and how to look, on the command line and through `lorimet mcp`; a read goes to the
daemon that takes over. The daemon is stopped (SIGSTOP) so that the request waits, unread, in
its socket, and killed once it is there: the client cannot tell that from a daemon that died
half way through the work."""
import json
import os
import signal
import subprocess

import pytest

from daemon_helpers import LORIMET, endpoint, lorimet, thread_states, wait_for
from test_daemon_road import user as stopped_at_the_end  # noqa: F401 (a fixture)
from test_mcp_proxy import Client, gone

MAY_HAVE_RUN = "The request was sent, so the daemon may have carried it out: check with `lorimet get`"


@pytest.fixture
def user(stopped_at_the_end):  # noqa: F811
    """The user of the daemon road, whose daemon a test left stopped by a signal goes on before
    it is asked to stop."""
    yield stopped_at_the_end
    daemon = endpoint(stopped_at_the_end[0])
    if daemon:
        try:
            os.kill(daemon["pid"], signal.SIGCONT)
        except OSError:
            pass


def queued(port):
    """Whether a connection to the daemon's port holds bytes it has not read: a request sent
    and waiting (from /proc/net/tcp, the daemon's side of each connection)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if int(local.split(":")[1], 16) == port and state == "01":
                if int(queues.split(":")[1], 16) > 0:
                    return True
    return False


def kill_with_request_waiting(data):
    """Stops nothing itself: waits until the stopped daemon of `data` holds a request unread,
    then kills it and waits until it is gone."""
    daemon = endpoint(data)
    wait_for(lambda: queued(daemon["port"]), "the request to reach the stopped daemon")
    os.kill(daemon["pid"], signal.SIGKILL)
    wait_for(lambda: gone(daemon["pid"], daemon["port"]), "the killed daemon to end")


def stopped(pid):
    """Whether every thread of the process has stopped (a signal's stop is not at once)."""
    states = thread_states(pid)
    return bool(states) and all(state == "T" for state in states)


def stop_daemon(data):
    pid = endpoint(data)["pid"]
    os.kill(pid, signal.SIGSTOP)
    wait_for(lambda: stopped(pid), "the daemon to stop")


def test_a_write_unanswered_says_it_may_have_been_carried_out(user, tmp_path):
    data, env = user
    assert lorimet("put", "first", "1", env=env, cwd=tmp_path)[0] == 0
    stop_daemon(data)
    proc = subprocess.Popen([LORIMET, "put", "stopped-put", "v1"], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    kill_with_request_waiting(data)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, (out, err)
    text = err.decode()
    assert text.startswith("lorimet: cannot reach the daemon on port "), text
    assert MAY_HAVE_RUN in text, text
    assert str(data / "lorimet-daemon.log") in text, text
    # The advice works: the next command starts a daemon and answers.
    status, _, err = lorimet("get", "first", env=env, cwd=tmp_path)
    assert status == 0, err


@pytest.mark.parametrize("command, shown", [
    (["get", "k"], "hello"),
    (["ls", "k"], "k"),
    (["find", "hello"], "k"),
    (["log", "--limit", "1"], ""),
])
def test_a_read_in_flight_when_the_daemon_died_goes_to_the_next_one(user, tmp_path, command,
                                                                     shown):
    data, env = user
    assert lorimet("put", "k", "hello", env=env, cwd=tmp_path)[0] == 0
    first = endpoint(data)["pid"]
    stop_daemon(data)
    proc = subprocess.Popen([LORIMET, *command], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    kill_with_request_waiting(data)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, (command, err)
    assert shown in out.decode(), (command, out)
    assert endpoint(data)["pid"] != first


def tool_error(answer):
    assert "error" in answer, answer
    assert answer["error"]["code"] == -32603, answer
    return answer["error"]["message"]


def test_through_mcp_a_write_is_told_and_a_read_is_sent_again(user, tmp_path):
    data, env = user
    client = Client(env, tmp_path).start()
    assert client.call("lorimet_put", key="k", value="hello")["isError"] is False

    # A write: may have been carried out, and how to look.
    stop_daemon(data)
    ident = client.next_id
    client.next_id += 1
    message = {"jsonrpc": "2.0", "id": ident, "method": "tools/call",
               "params": {"name": "lorimet_put", "arguments": {"key": "k2", "value": "v"}}}
    client.proc.stdin.write(json.dumps(message).encode() + b"\n")
    client.proc.stdin.flush()
    kill_with_request_waiting(data)
    answer = client.line(60)
    assert answer["id"] == ident
    text = tool_error(answer)
    assert text.startswith("cannot reach the Lorimet daemon at http://127.0.0.1:"), text
    assert text.endswith("\nThe call was sent, so the daemon may have carried it out: check with "
                         "`lorimet_get` (a key) or `lorimet_log` (the latest commits) before "
                         "calling it again."), text

    # A read: answered by the daemon that takes over.
    assert client.call("lorimet_get", key="k")["isError"] is False  # a new daemon
    stop_daemon(data)
    ident = client.next_id
    client.next_id += 1
    message = {"jsonrpc": "2.0", "id": ident, "method": "tools/call",
               "params": {"name": "lorimet_get", "arguments": {"key": "k"}}}
    client.proc.stdin.write(json.dumps(message).encode() + b"\n")
    client.proc.stdin.flush()
    kill_with_request_waiting(data)
    answer = client.line(60)
    assert answer["id"] == ident
    assert answer["result"]["structuredContent"]["value"] == "hello", answer
    assert client.close() == 0


def test_a_new_mcp_session_whose_daemon_dies_unanswered_is_opened_with_the_next(user, tmp_path):
    data, env = user
    assert lorimet("put", "k", "hello", env=env, cwd=tmp_path)[0] == 0
    first = endpoint(data)["pid"]
    stop_daemon(data)
    client = Client(env, tmp_path).start()
    message = {"jsonrpc": "2.0", "id": 99, "method": "tools/call",
               "params": {"name": "lorimet_get", "arguments": {"key": "k"}}}
    client.proc.stdin.write(json.dumps(message).encode() + b"\n")
    client.proc.stdin.flush()
    # The session's opening waits in the stopped daemon; once it is killed, the session is
    # opened with the next one, which answers.
    kill_with_request_waiting(data)
    answer = client.line(60)
    assert answer["result"]["structuredContent"]["value"] == "hello", answer
    assert endpoint(data)["pid"] != first
    assert client.close() == 0



@pytest.mark.parametrize("tool, arguments, said", [
    ("lorimet_put", '{"key":"k2","value":"v"}', '"stored": true'),
    ("lorimet_get", '{"key":"k"}', '"value": "hello"'),
])
def test_lorimet_call_opens_its_session_again_when_its_daemon_died(user, tmp_path, tool,
                                                                   arguments, said):
    data, env = user
    assert lorimet("put", "k", "hello", env=env, cwd=tmp_path)[0] == 0
    stop_daemon(data)
    proc = subprocess.Popen([LORIMET, "call", tool, arguments], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The session's opening (which writes nothing) waits in the stopped daemon; once that is
    # killed, the whole call goes to the next daemon.
    kill_with_request_waiting(data)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, (out, err)
    assert said in out.decode(), out
