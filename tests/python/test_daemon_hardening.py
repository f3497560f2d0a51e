"""The daemon under conditions a careless or hostile neighbour makes: connections that never
present the token, an endpoint file deleted under a running daemon, a stop in the middle of
writes, data directories Lorimet did not create and file systems that refuse to write."""
import concurrent.futures
import json
import shlex
import socket
import subprocess
import time

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet
from test_daemon_road import user  # noqa: F401 (the fixture)


def timed(*args, env, cwd):
    t0 = time.monotonic()
    result = lorimet(*args, env=env, cwd=cwd)
    return result, time.monotonic() - t0


# -- connections without the token ------------------------------------------------------------

def test_idle_connections_without_the_token_do_not_lock_out_the_command_line(user, tmp_path):
    data, env = user
    assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
    _, alone = timed("get", "k", env=env, cwd=tmp_path)
    port = endpoint(data)["port"]
    idle = []
    try:
        for _ in range(1100):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        result, crowded = timed("get", "k", env=env, cwd=tmp_path)
        assert result == (0, "v\n", "")
        assert crowded < alone + 1.0, (alone, crowded)
    finally:
        for s in idle:
            s.close()


# -- credentials in every stored text ---------------------------------------------------------

def cycle(alphabet, n):
    return (alphabet * (n // len(alphabet) + 1))[:n]


# One sample of every rule's shape (rule, text, a piece of it that must never be stored), each
# with characters of its own so a leak is told from a kept look-alike.
REFUSED = [
    ("private-key", "key: -----BEGIN RSA PRIVATE KEY-----", "BEGIN RSA PRIVATE KEY"),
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
