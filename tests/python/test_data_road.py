"""The data commands through a daemon, as the `lorimet` command runs them, against a stand-in
daemon that records every request and answers from a script (the real daemon's side is in
test_daemon_road.py)."""
import json
import os
import shutil
import struct
import subprocess
import time

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet, wait_for

BUILD = os.environ.get("LORIMET_BUILD_DIR")
FAKE = os.path.join(BUILD, "tests", "fake_daemon_driver") if BUILD else None
REFUSED = "the daemon refused the operation"


@pytest.fixture
def project(tmp_path):
    """A repository to run commands in, and the environment of a user working there."""
    root = tmp_path / "shop"
    (root / ".git").mkdir(parents=True)
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(tmp_path / "data"))
    return root, env


class Fake:
    """The stand-in daemon: holds the data directory, records requests, answers from a script."""

    def __init__(self, data, replies, mode="script"):
        self.data = data
        data.mkdir(exist_ok=True)
        self.record = data.parent / "requests.txt"
        script = data.parent / "replies.txt"
        script.write_text("".join(f"{status} {body}\n" for status, body in replies))
        env = dict(os.environ, FAKE_RECORD=str(self.record), FAKE_REPLIES=str(script))
        self.proc = subprocess.Popen(
            [FAKE, mode, "serve", "--data-dir", str(data), "--port", "0", "--idle-timeout",
             "60"], env=env, stderr=subprocess.DEVNULL)
        wait_for(lambda: (endpoint(data) or {}).get("port"), "the stand-in daemon's port")

    def requests(self):
        """(path, body text) of every request, in order."""
        if not self.record.exists():
            return []
        return [tuple(line.split(" ", 1)) for line in self.record.read_text().splitlines()]

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def fake(project):
    if not FAKE or not os.path.exists(FAKE):
        pytest.skip("needs LORIMET_BUILD_DIR with the test drivers built")
    root, env = project
    started = []

    def start(*replies, mode="script"):
        f = Fake(root.parent / "data", replies, mode)
        started.append(f)
        return f
    yield start
    for f in started:
        f.stop()


def b3_of_file(data):
    """The source hash a fact records: BLAKE3 of the content followed by its size (8 bytes LE)."""
    b3sum = shutil.which("b3sum")
    if not b3sum:
        pytest.skip("needs b3sum")
    out = subprocess.run([b3sum, "--no-names"], input=data + struct.pack("<Q", len(data)),
                         capture_output=True, check=True)
    return out.stdout.decode().strip()


# -- the requests sent ------------------------------------------------------------------------

def test_cli_body_byte_for_byte(project, fake):
    root, env = project
    daemon = fake()
    code, out, err = lorimet("--branch", "b", "get", "k", env=dict(env, LORIMET_NAMESPACE="shop"),
                         cwd=root)
    assert (code, out, err) == (0, "", "")
    assert daemon.requests() == [
        ("/cli?answer=text", '{"branch":"b","command":{"Get":{"key":"k"}},"namespace":"shop"}')]


def test_unreadable_working_directory_sends_a_null_namespace(project, fake):
    root, env = project
    daemon = fake()
    gone = root / "gone"
    gone.mkdir()
    code = subprocess.run(["sh", "-c", f'cd "{gone}" && rmdir "{gone}" && exec "{LORIMET}" get k'],
                          env=env, capture_output=True, timeout=60).returncode
    assert code == 0
    assert daemon.requests() == [
        ("/cli?answer=text", '{"branch":"main","command":{"Get":{"key":"k"}},"namespace":null}')]


@pytest.mark.parametrize("args,path", [
    (["get", "k"], "/cli?answer=text"),
    (["--json", "get", "k"], "/cli?answer=json"),
    (["ls"], "/cli?answer=json"),  # a listing's lines are made from its value
    (["ls", "--full"], "/cli?answer=json"),
    (["--json", "ls"], "/cli?answer=json"),
    (["log"], "/cli"),
    (["--json", "log"], "/cli?answer=json"),
    (["--json", "task", "list"], "/cli"),  # a refusal is told in the lines
])
def test_a_command_asks_for_what_it_prints(project, fake, args, path):
    root, env = project
    daemon = fake((200, '{"text":[],"json":{}}'))
    code, _, err = lorimet(*args, env=env, cwd=root)
    assert (code, err) == (0, "")
    assert [p for p, _ in daemon.requests()] == [path]


def test_unusable_namespace_is_refused_before_any_daemon(project):
    root, env = project
    code, out, err = lorimet("put", "k", "v", env=dict(env, LORIMET_NAMESPACE="Shop"), cwd=root)
    assert (code, out) == (1, "")
    assert err == ("lorimet: LORIMET_NAMESPACE `Shop` is not a usable namespace: only lowercase "
                   "letters, digits, `.`, `_` and `-` are allowed. Something like `shop` would "
                   "be.\n")
    data = root.parent / "data"
    assert not (data / "lorimet.endpoint").exists()
    assert not (data / "lorimet-daemon.log").exists()


# -- a daemon that refuses unrun and keeps its record ------------------------------------------

def through_the_proxy(env, root):
    """A `lorimet_put` through `lorimet mcp`: the JSON-RPC error's message, or the result."""
    from test_mcp_proxy import Client
    client = Client(env, root).start()
    try:
        answer = client.request("tools/call", {"name": "lorimet_put",
                                               "arguments": {"key": "k", "value": "v"}})
    finally:
        client.close()
    return answer["error"]["message"] if "error" in answer else answer["result"]


@pytest.mark.parametrize("road", ["put", "call", "mcp"])
def test_a_request_refused_unrun_is_never_sent_back_to_the_daemon_that_refused_it(project, fake,
                                                                                   road):
    """A stopping daemon whose record stays published: the request is not sent to it again; the
    wait for another is bounded and its end says what happened."""
    root, env = project
    daemon = fake(mode="not-run")
    pid = endpoint(daemon.data)["pid"]
    said = (f"the Lorimet daemon (process {pid}) refused the request unrun while stopping, and "
            f"no other daemon took over {daemon.data} within 5 seconds")
    began = time.monotonic()
    if road == "mcp":
        assert through_the_proxy(env, root) == said
    else:
        args = {"put": ["put", "k", "v"],
                "call": ["call", "lorimet_put", '{"key":"k","value":"v"}']}[road]
        assert lorimet(*args, env=env, cwd=root) == (1, "", f"lorimet: {said}\n")
    assert time.monotonic() - began >= 5
    assert [path for path, _ in daemon.requests()] == ["/cli" if road == "put" else "/mcp"]
    assert endpoint(daemon.data)["pid"] == pid, "no other daemon was started meanwhile"


def test_a_stop_that_finds_the_daemon_stopping_waits_for_it(project):
    """`lorimet stop` while the daemon stops already (its record keeps the token, without a
    port): nothing is asked, the stop waits for it to let go and reports as any stop does. The
    stand-in lets go only once its record has been read, so the order holds on any machine."""
    if not FAKE or not os.path.exists(FAKE):
        pytest.skip("needs LORIMET_BUILD_DIR with the test drivers built")
    root, env = project
    data = root.parent / "data"
    ready = root.parent / "ready"
    stopping = subprocess.Popen(
        [FAKE, "stopping", "serve", "--data-dir", str(data), "--port", "0", "--idle-timeout",
         "60"], env=dict(os.environ, FAKE_READY=str(ready), FAKE_LET_GO="on-read"),
        stderr=subprocess.DEVNULL)
    try:
        pid = int(wait_for(lambda: ready.exists() and ready.read_text().strip(),
                           "the stand-in to be stopping"))
        assert lorimet("stop", env=env, cwd=root) == (
            0, f"stopped the daemon (process {pid}) on {data}\n", "")
        assert stopping.wait(timeout=60) == 0
        assert lorimet("stop", env=env, cwd=root) == (0, f"nothing is running on {data}\n", "")
    finally:
        if stopping.poll() is None:
            stopping.kill()
            stopping.wait(timeout=60)


# -- answers read -----------------------------------------------------------------------------

@pytest.mark.parametrize("reply,json_flag,code,out,err", [
    # Only the strings of `text` are lines.
    ((200, '{"text":["one",2,"three",null,{"a":1}],"json":{"op":"get"}}'), False, 0,
     "one\nthree\n", ""),
    ((200, '{"text":["one"],"json":{"op":"get","n":1.5}}'), True, 0, '{"op":"get","n":1.5}\n', ""),
    # An answer that is no object: no lines, the value null.
    ((200, '["one"]'), False, 0, "", ""),
    ((200, '["one"]'), True, 0, "null\n", ""),
    ((422, '{"error":"no such branch `b`"}'), False, 1, "", "lorimet: no such branch `b`\n"),
    ((422, '{"error":"no such branch `b`"}'), True, 1, "", '{"error":"no such branch `b`"}\n'),
    ((422, '{"error":5}'), False, 1, "", f"lorimet: {REFUSED}\n"),
    ((500, '{}'), False, 1, "", f"lorimet: {REFUSED}\n"),
    # Only 200 is success.
    ((201, '{"text":["one"],"json":{}}'), False, 1, "", f"lorimet: {REFUSED}\n"),
    ((401, '{"error":"bad token"}'), False, 1, "",
     "lorimet: the daemon rejected the token; it may have been restarted\n"),
])
def test_answers(project, fake, reply, json_flag, code, out, err):
    root, env = project
    fake(reply)
    args = ["--json", "get", "k"] if json_flag else ["get", "k"]
    assert lorimet(*args, env=env, cwd=root) == (code, out, err)


def fact_answer(key, recorded):
    return json.dumps({"text": [key], "json": {
        "op": "get", "key": key,
        "entry": {"key": key, "sources": ["a.txt"], "recorded": {"a.txt": recorded}}}},
        separators=(",", ":"))


@pytest.mark.parametrize("json_flag", [False, True])
def test_a_fact_is_checked_and_reported_before_printing(project, fake, json_flag):
    root, env = project
    (root / "a.txt").write_bytes(b"changed since")
    daemon = fake((200, fact_answer("k", "0" * 64)))
    args = ["--json", "get", "k"] if json_flag else ["get", "k"]
    code, out, err = lorimet(*args, env=dict(env, LORIMET_NAMESPACE="shop"), cwd=root)
    assert (code, err) == (0, "")
    assert daemon.requests()[1:] == [
        ("/report", '{"client":"lorimet-cli","namespace":"shop","facts":[["k","stale"]]}')]
    if json_flag:
        value = json.loads(out)
        assert out.count("\n") == 1
        assert value["entry"] == {"key": "k", "sources": ["a.txt"], "fact": "stale",
                                  "stale_sources": ["a.txt"]}
    else:
        assert out == "k\n"


def test_a_fresh_fact_and_no_fact(project, fake):
    root, env = project
    (root / "a.txt").write_bytes(b"same")
    daemon = fake((200, fact_answer("k", b3_of_file(b"same"))), (200, "{}"),
                  (200, '{"text":["v"],"json":{"op":"get","key":"k","value":"v"}}'))
    code, out, _ = lorimet("--json", "get", "k", env=env, cwd=root)
    assert code == 0 and json.loads(out)["entry"]["fact"] == "fresh"
    assert lorimet("get", "k", env=env, cwd=root) == (0, "v\n", "")
    # Only the answer holding a fact is reported.
    assert [path for path, _ in daemon.requests()] == [
        "/cli?answer=json", "/report", "/cli?answer=text"]
    assert json.loads(daemon.requests()[1][1])["facts"] == [["k", "fresh"]]


# -- client-side work before sending ------------------------------------------------------------

def sent_command(daemon, index=0):
    path, body = daemon.requests()[index]
    assert path == "/cli"
    return json.loads(body)["command"]


def test_put_sources_are_hashed_once_each(project, fake):
    root, env = project
    (root / "a.txt").write_bytes(b"alpha")
    (root / "dir").mkdir()
    (root / "dir" / "b.txt").write_bytes(b"beta")
    daemon = fake((200, '{"text":["put k"],"json":{}}'), (200, '{"text":["put k"],"json":{}}'))
    code, out, err = lorimet("put", "k", "v", "--source", "dir//b.txt", "--source", "a.txt",
                         "--source", "./a.txt", "--source", "gone.txt", env=env, cwd=root)
    assert (code, out, err) == (0, "put k\n", "")
    put = sent_command(daemon)["Put"]
    # The sources travel as typed; only the keys of the hashes are normalised.
    assert put["sources"] == ["dir//b.txt", "a.txt", "./a.txt", "gone.txt"]
    assert list(put["source_hashes"].items()) == [
        ("a.txt", b3_of_file(b"alpha")), ("dir/b.txt", b3_of_file(b"beta")), ("gone.txt", None)]
    # Without sources there are no hashes at all.
    assert lorimet("put", "k", "v", env=env, cwd=root)[0] == 0
    assert sent_command(daemon, 1)["Put"]["source_hashes"] is None


@pytest.mark.parametrize("args,message", [
    (["--source", "/etc/passwd"], "`/etc/passwd` must be a path relative to the project, such as "
                                  "`src/auth/login`"),
    (["--source", "../up.txt"], "`../up.txt` climbs out of the project with `..`; name files "
                                "inside it"),
    # NaN would travel as null and be read as no importance at all.
    (["--importance", "nan"], "importance must be in [0, 1] and not NaN, got NaN"),
])
def test_a_put_refused_here_sends_nothing(project, fake, args, message):
    root, env = project
    daemon = fake()
    assert lorimet("put", "k", "v", *args, env=env, cwd=root) == (1, "", f"lorimet: {message}\n")
    assert daemon.requests() == []


def task_record(accept=None):
    record = {"id": "t1", "title": "Do t1", "status": "claimed"}
    if accept is not None:
        record["accept"] = accept
    return json.dumps({"text": [], "json": {"op": "get", "key": "x:task:t1",
                                            "value": json.dumps(record)}},
                      separators=(",", ":"))


DONE_ANSWER = (200, '{"text":["done t1"],"json":{"op":"task done"}}')


def test_task_done_looks_up_the_named_namespace(project, fake):
    root, env = project
    daemon = fake((200, task_record()), DONE_ANSWER)
    code, out, err = lorimet("task", "done", "--namespace", "x", "t1",
                         env=dict(env, LORIMET_NAMESPACE="shop"), cwd=root)
    assert (code, err) == (0, ""), err
    assert daemon.requests()[0] == (
        "/cli?answer=json",
        '{"branch":"main","command":{"Get":{"key":"x:task:t1"}},"namespace":"shop"}')
    task = sent_command(daemon, 1)["Task"]
    assert task["namespace"] == "x"
    assert task["action"]["Done"]["acceptance"] is None
    assert json.loads(daemon.requests()[1][1])["namespace"] == "shop"


@pytest.mark.parametrize("lookup", [
    (404, '{"error":"no such task"}'),      # refused: the daemon decides
    (200, '{"text":[],"json":null}'),        # no record
    (200, '{"text":[],"json":{"value":"{not json"}}'),
])
def test_task_done_without_a_readable_record_is_sent_unchanged(project, fake, lookup):
    root, env = project
    daemon = fake(lookup, DONE_ANSWER)
    code, _, err = lorimet("task", "done", "t1", env=env, cwd=root)
    assert (code, err) == (0, "")
    assert json.loads(daemon.requests()[0][1])["command"] == {"Get": {"key": "shop:task:t1"}}
    assert sent_command(daemon, 1)["Task"]["action"]["Done"]["acceptance"] is None


def test_task_done_runs_a_trusted_acceptance_command_here(project, fake):
    root, env = project
    (root / "lorimet-plan.toml").write_text(
        '[[task]]\nid = "t1"\ntitle = "Do t1"\naccept = "echo checked > here.txt; echo ok"\n')
    daemon = fake((200, task_record("echo checked > here.txt; echo ok")), DONE_ANSWER)
    code, _, err = lorimet("task", "done", "t1", env=env, cwd=root)
    assert (code, err) == (0, "")
    assert (root / "here.txt").read_text() == "checked\n"
    acceptance = sent_command(daemon, 1)["Task"]["action"]["Done"]["acceptance"]
    assert list(acceptance) == ["command", "exit_code", "timed_out", "seconds", "output"]
    assert (acceptance["exit_code"], acceptance["timed_out"], acceptance["output"]) == (
        0, False, "ok\n")


def test_task_done_with_an_untrusted_command_sends_nothing(project, fake):
    root, env = project
    daemon = fake((200, task_record("touch ran.txt")), DONE_ANSWER)
    code, out, err = lorimet("task", "done", "t1", env=env, cwd=root)
    assert (code, out) == (1, "")
    assert err.startswith("lorimet: task `t1` has the acceptance command `touch ran.txt`, but ")
    assert err.count("\n") == 1
    assert not (root / "ran.txt").exists()
    assert [path for path, _ in daemon.requests()] == ["/cli?answer=json"]  # the lookup alone
