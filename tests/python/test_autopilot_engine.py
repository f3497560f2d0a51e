"""The autopilot engine through a real daemon: two `lorimet mcp` proxies of one client in one
project are forked by a `fork` posted to /autopilot, learn it from their next tool results, and
are merged back or discarded with a lesson by `settle`; the event stream and `status` show it."""
import json
import os
import select
import subprocess
import time
import urllib.request

from test_daemon_road import LORIMET, endpoint, user  # noqa: F401 (user: fixture)
from test_mcp_proxy import Client


def post(data, body):
    """Posts a body to the daemon's /autopilot with its token: (status, JSON answer)."""
    record = endpoint(data)
    request = urllib.request.Request(
        f"http://127.0.0.1:{record['port']}/autopilot", data=json.dumps(body).encode(),
        headers={"Authorization": f"Bearer {record['token']}", "Content-Type": "application/json"},
        method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())


def agent(env, cwd):
    """A `lorimet mcp` in project `shop` whose client calls itself claude-code."""
    return Client(env, cwd, command=("mcp", "--namespace", "shop")).start("claude-code")


def result(client, tool, **arguments):
    answer = client.call(tool, **arguments)
    assert answer["isError"] is False, answer
    return answer["structuredContent"]


class Lines:
    """The lines of a process's output, each waited for with a deadline."""

    def __init__(self, stream):
        self.fd, self.buf = stream.fileno(), b""

    def next(self, seconds=30.0):
        deadline = time.monotonic() + seconds
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            assert left > 0, "no line in time"
            if select.select([self.fd], [], [], left)[0]:
                chunk = os.read(self.fd, 65536)
                assert chunk, "the output ended"
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)


def branches(env, cwd):
    out = subprocess.run([LORIMET, "--json", "branches"], env=env, cwd=cwd, capture_output=True,
                         timeout=60, check=True).stdout
    return sorted(row["name"] for row in json.loads(out)["branches"])


def test_forks_settle_and_show_through_the_daemon(user, tmp_path):
    data, env = user
    first, second = agent(env, tmp_path), agent(env, tmp_path)
    # The first tool call of each opens its session in the daemon, in this order.
    assert result(first, "lorimet_put", key="seen", value="before")["current_branch"] == "main"
    assert result(second, "lorimet_get", key="seen")["current_branch"] == "main"
    watch = subprocess.Popen([LORIMET, "watch", "--json"], env=env, cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(watch.stdout)
    try:
        assert lines.next()["kind"] == "hello"
        status, reply = post(data, {"action": "fork", "client": "claude-code",
                                    "namespace": "shop", "rule": "rm",
                                    "command": "rm -rf build", "tool_use_id": "t1"})
        assert (status, reply) == (200, {"sessions": 2,
                                         "forked": ["autopilot/main/1", "autopilot/main/2"]})
        for client, fork in ((first, "autopilot/main/1"), (second, "autopilot/main/2")):
            seen = result(client, "lorimet_get", key="seen")
            assert seen["current_branch"] == fork
            assert [note["kind"] for note in seen["autopilot"]] == ["fork", "shared"]
            assert seen["autopilot"][0]["note"] == \
                f"memory forked to `{fork}` before `rm -rf build` (rule: rm)"
            assert seen["autopilot"][1]["sessions"] == 2
        # The write lands on the fork, and the step worked.
        assert result(first, "lorimet_put", key="built", value="yes")["branch"] == "autopilot/main/1"
        status, reply = post(data, {"action": "settle", "client": "claude-code",
                                    "namespace": "shop", "outcome": "passed",
                                    "tool_use_id": "t1", "check": None, "exit_code": 0,
                                    "timed_out": False, "timeout_seconds": None,
                                    "last_line": None})
        assert status == 200, reply
        assert [r["result"] for r in reply["settled"]] == ["merged", "merged"]
        got = subprocess.run([LORIMET, "get", "built"], env=env, cwd=tmp_path,
                             capture_output=True, timeout=60)
        assert got.returncode == 0 and b"yes" in got.stdout, got
        assert branches(env, tmp_path) == ["main"]
        assert result(first, "lorimet_get", key="built")["current_branch"] == "main"

        # A step that failed leaves a lesson on the project's branch.
        post(data, {"action": "fork", "client": "claude-code", "namespace": "shop",
                    "rule": "rm", "command": "rm -rf dist"})
        status, reply = post(data, {"action": "settle", "client": "claude-code",
                                    "namespace": "shop", "outcome": "failed", "exit_code": 3,
                                    "last_line": "boom"})
        assert [r["result"] for r in reply["settled"]] == ["discarded", "discarded"]
        lessons = subprocess.run([LORIMET, "--json", "lessons", "--namespace", "shop"], env=env,
                                 cwd=tmp_path, capture_output=True, timeout=60, check=True)
        assert "autopilot: `rm -rf dist` (rule: rm) failed, exit 3: boom" in lessons.stdout.decode()
        assert branches(env, tmp_path) == ["main"]

        status, view = post(data, {"action": "status", "namespace": "shop"})
        assert status == 200
        assert [e["kind"] for e in view["journal"]] == [
            "fork", "fork", "merged", "merged", "fork", "fork", "discarded", "discarded"]
        assert view["open"] == [] and view["kept_forks"] == []

        events = []
        while len(events) < 12:
            event = lines.next()
            if event.get("client") == "lorimet-autopilot":
                events.append(event["operation"])
        assert events == ["fork", "fork", "autopilot", "merge", "merge",
                          "fork", "fork", "autopilot", "lesson", "discard", "lesson", "discard"]
    finally:
        watch.kill()
        watch.wait()
        watch.stdout.close()
        first.close()
        second.close()
