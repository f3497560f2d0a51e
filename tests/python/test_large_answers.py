"""Large answers on the command line: a command receives what it prints once, so a listing of
more than half the 64 MiB a command reads is read whole, and `ls` on a terminal without `--full`
receives only as much of each value as it shows."""
import fcntl
import json
import os
import pty
import re
import struct
import subprocess
import termios
import threading
import urllib.request

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet

MIB = 1 << 20


@pytest.fixture
def user(tmp_path):
    """A user's environment with a fresh data directory and its daemon; stopped afterwards."""
    data = tmp_path / "data"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data))
    assert lorimet("put", "warm", "up", env=env, cwd=tmp_path)[0] == 0
    yield data, env
    subprocess.run([LORIMET, "stop"], env=env, cwd=tmp_path, capture_output=True, timeout=60)


def put_over_http(data, key, value, **arguments):
    """A `lorimet_put` as one tool call over HTTP (a value this large does not fit in one
    argument of a command line)."""
    ep = endpoint(data)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "lorimet_put",
                                  "arguments": {"key": key, "value": value, **arguments}}}).encode()
    request = urllib.request.Request(
        f"http://127.0.0.1:{ep['port']}/mcp", data=body, method="POST",
        headers={"authorization": f"Bearer {ep['token']}", "content-type": "application/json",
                 "accept": "application/json, text/event-stream"})
    with urllib.request.urlopen(request, timeout=120) as answer:
        assert json.loads(answer.read())["result"]["isError"] is False


def put_blobs(data, count, size=MIB):
    """`count` values of `size` bytes under blob:NN."""
    for i in range(count):
        put_over_http(data, f"blob:{i:02d}", chr(97 + i % 26) * size)


def run(env, cwd, *args):
    """Status, standard output and standard error of a command that may take a while."""
    out = subprocess.run([LORIMET, *args], capture_output=True, env=env, cwd=cwd, timeout=300,
                         check=False)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def test_a_listing_over_half_the_limit_is_read_whole(user, tmp_path):
    data, env = user
    put_blobs(data, 36)
    status, out, err = run(env, tmp_path, "ls", "blob:", "--limit", "35")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert len(lines) == 35
    assert lines[0] == "blob:00  " + "a" * MIB and lines[34] == "blob:34  " + "i" * MIB

    # --json prints the same value as ever: every value whole.
    status, out, err = run(env, tmp_path, "--json", "ls", "blob:", "--limit", "35")
    assert (status, err) == (0, "")
    value = json.loads(out)
    assert (value["op"], value["branch"], value["prefix"]) == ("ls", "main", "blob:")
    assert [k["key"] for k in value["keys"]] == [f"blob:{i:02d}" for i in range(35)]
    assert all(len(k["value"]) == MIB for k in value["keys"])


def on_terminal(env, cwd, *args, columns=80):
    """Status and output of a command whose standard output is a terminal `columns` wide."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen([LORIMET, *args], stdout=follower, stderr=subprocess.PIPE, env=env,
                            cwd=cwd)
    os.close(follower)
    out = b""
    while True:
        try:
            piece = os.read(leader, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not piece:
            break
        out += piece
    os.close(leader)
    status = proc.wait(timeout=300)
    return status, out.decode().replace("\r\n", "\n"), proc.stderr.read().decode()


def test_ls_on_a_terminal_receives_what_it_shows(user, tmp_path):
    """70 MiB of values: whole, more than a command reads; cut to the terminal, a few KiB."""
    data, env = user
    put_blobs(data, 70)
    status, out, err = on_terminal(env, tmp_path, "--color", "never", "ls", "blob:")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert len(lines) == 71
    # Cut to the 80 columns, with the terminal's marker for a cut.
    assert lines[0] in ("blob:00  " + "a" * 70 + "…", "blob:00  " + "a" * 68 + "...")
    assert lines[-1] == "70 values cut to fit the terminal; --full shows them whole"

    # Shown whole (no terminal, or --full), they are more than a command reads, and it says so.
    told = ("lorimet: the answer is larger than the 64 MiB a command reads; ask for less: a "
            "`--limit`, or a key prefix\n")
    assert run(env, tmp_path, "ls", "blob:") == (1, "", told)
    status, out, err = on_terminal(env, tmp_path, "--color", "never", "ls", "blob:", "--full")
    assert (status, out, err) == (1, "", told)


def proxy(env, cwd):
    """A `lorimet mcp` session, initialized: its process."""
    proc = subprocess.Popen([LORIMET, "mcp", "--namespace", "big"], env=env, cwd=cwd,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {},
        "clientInfo": {"name": "pytest", "version": "1"}}}).encode() + b"\n")
    proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    proc.stdin.flush()
    assert json.loads(proc.stdout.readline())["id"] == 0
    return proc


def calls_at_once(proc, calls, check):
    """Sends every (tool, arguments) of `calls` to the proxy at once, then reads their answers in
    the order they come, each handed to `check` with the call it answers; closes the proxy."""
    for i, (tool, arguments) in enumerate(calls, start=1):
        proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                     "params": {"name": tool, "arguments": arguments}}).encode()
                         + b"\n")
    proc.stdin.close()
    seen = set()
    for line in proc.stdout:
        answer = json.loads(line)
        seen.add(answer["id"])
        check(calls[answer["id"] - 1], answer)
    assert proc.wait(timeout=300) == 0
    assert seen == set(range(1, len(calls) + 1))


BUDGET_REFUSAL = re.compile(r"the daemon is sending \d+ MiB of answers, its limit being 512 MiB: "
                            r"this answer of \d+ MiB was not sent; ask again in a moment, or ask "
                            r"for less \(a limit, or a key prefix\)")


def test_many_large_answers_through_proxies_come_whole_or_refused_never_unreached(user, tmp_path):
    """Eight proxies each list 30 MiB twice at once, and one proxy runs 36 searches at once whose
    ten hits are values of 1 MiB: more than the daemon sends at a time. Every call gets its
    answer or the budget's refusal, which comes while the proxy still waits; none is told the
    daemon could not be reached."""
    data, env = user
    put_blobs(data, 30)
    for i in range(12):
        put_over_http(data, f"vec:{i:02d}", "v" * MIB, embedding=[1.0, float(i)])

    outcomes = []
    lock = threading.Lock()

    def check(call, answer):
        tool, _ = call
        if "error" in answer:
            assert answer["error"]["code"] == -32603, answer
            assert BUDGET_REFUSAL.fullmatch(answer["error"]["message"]), answer
            with lock:
                outcomes.append((tool, "refused"))
            return
        found = answer["result"]["structuredContent"]
        if tool == "lorimet_list":
            assert found["count"] == 30
            assert all(len(e["value"]) == MIB for e in found["entries"])
        else:
            assert [len(h["value"]) for h in found["hits"]] == [MIB] * 10
        with lock:
            outcomes.append((tool, "answered"))

    listing = ("lorimet_list", {"prefix": "blob:"})
    search = ("lorimet_search", {"embedding": [1.0, 0.0], "k": 10, "prefix": "vec:"})
    failures = []

    def run_proxy(calls):
        try:
            calls_at_once(proxy(env, tmp_path), calls, check)
        except BaseException as e:  # told below: a thread's failure does not fail the test
            failures.append(e)

    runs = [[listing, listing] for _ in range(8)] + [[search] * 36]
    threads = [threading.Thread(target=run_proxy, args=(calls,)) for calls in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    assert len(outcomes) == 16 + 36
    # Some of each kind got through.
    assert ("lorimet_list", "answered") in outcomes and ("lorimet_search", "answered") in outcomes
