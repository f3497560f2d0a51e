"""A machine policy changed while a daemon runs, through the installed `lorimet` and real daemons
(the policy is the file LORIMET_POLICY_FILE names): the daemon stops within a few seconds and
the next call starts one under the policy as it is, which the Brain, the credential overrides
and `doctor` all agree on, even in the moment before the old daemon has gone; a proxy's session
keeps its branch across that restart. A command line whose own policy forbids overrides refuses
one before it sends anything, whatever the daemon's policy."""
import json
import os
import subprocess

import pytest

from daemon_helpers import LORIMET, endpoint, wait_for
from test_brain import get
from test_init import Machine
from test_mcp_proxy import Client

# An AWS access key id, the shape the credential rules refuse without an override.
AWS_KEY = "AKIAQ7W2E9R4T1Y6U3I8"
OFF = "brain = false\nsecret_overrides = false\n"
BRAIN_OFF = "\n  brain         switched off by the machine policy\n"


def refusal(name, verb, policy):
    return (f"{name} {verb} switched off by the machine policy at {policy}. Nothing on the command "
            "line, in the environment or in a project can turn it back on; an administrator "
            "would change that file.")


@pytest.fixture
def machine(tmp_path):
    """A machine of the test's own (no real client is asked anything) with a data directory
    and a policy file that does not exist yet; `m.ours(...)` runs a command under that policy,
    `m.run(...)` one without it. Every daemon is stopped afterwards."""
    m = Machine(tmp_path)
    assert m.private()
    m.data = tmp_path / "data"
    m.policy = tmp_path / "policy" / "policy.toml"
    m.policy.parent.mkdir()
    m.env["LORIMET_DATA_DIR"] = str(m.data)
    m.ours = lambda *args, **extra: m.run(*args, LORIMET_POLICY_FILE=str(m.policy), **extra)
    yield m
    m.run("stop")


def serving(data):
    record = endpoint(data)
    return record if record and record.get("port") else None


def gone(data, record):
    """Whether the daemon of `record` has let go of `data`. (Withdrawing its endpoint comes
    first, an instant before it refuses new work.)"""
    return (endpoint(data) or {}).get("pid") != record["pid"]


def replace(path, text):
    new = path.with_name("new.toml")
    new.write_text(text)
    os.replace(new, path)


# (what happens to the policy file, its text at the start or None, the change, and whether the
# Brain and overrides are off afterwards)
CHANGES = [
    ("appears", None, lambda p: p.write_text(OFF), True),
    ("rewritten in place", "brain = true\n", lambda p: p.write_text(OFF), True),
    ("replaced", "", lambda p: replace(p, OFF), True),
    ("removed", OFF, lambda p: p.unlink(), False),
]


@pytest.mark.parametrize("before,change,off", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_changed_policy_is_in_force_on_every_road_within_seconds(machine, before, change, off):
    m = machine
    if before is not None:
        m.policy.write_text(before)
    done = m.ours("put", "k", "v")
    assert done.returncode == 0, done.stderr
    first = serving(m.data)
    assert get(first, "/brain")[0] == (200 if off else 403)

    change(m.policy)
    # At once, before the daemon has had its look: doctor shows the policy as it is now, and
    # so never shows the old daemon serving under the old one.
    report = m.ours("doctor")
    assert report.returncode == 0, report.stderr
    assert (BRAIN_OFF in report.stdout) == off
    assert f"127.0.0.1:{first['port']}, process {first['pid']}" not in report.stdout

    # The daemon stops by itself, says why in its log, and the next call starts another.
    wait_for(lambda: gone(m.data, first), "the daemon to stop", seconds=20)
    log = m.data / "lorimet-daemon.log"
    wait_for(lambda: "lorimet: daemon stopped (PolicyChanged)\n" in log.read_text(),
             "the daemon's stop line")
    assert (f"lorimet: the machine policy file {m.policy} changed: this daemon stops, so that "
            "the next call starts one under the policy as it is now\n") in log.read_text()
    assert m.ours("get", "k").stdout == "v\n"
    second = serving(m.data)
    assert second["pid"] != first["pid"]

    status, _, body = get(second, "/brain")
    assert status == (403 if off else 200)
    if off:
        assert body.decode() == refusal("The Brain", "is", m.policy) + "\n"
    # The override, from a command line under the policy and from one without it (whose own
    # policy allows it): the daemon refuses it too, and nothing is stored.
    put = ("put", "s", AWS_KEY, "--allow-secret", "aws-access-key")
    for run in (m.ours, m.run):
        done = run(*put)
        if off:
            assert (done.returncode, done.stdout) == (1, ""), done
            assert done.stderr == f"lorimet: {refusal('Secret overrides', 'are', m.policy)}\n"
        else:
            assert done.returncode == 0, done.stderr
    assert json.loads(m.ours("--json", "get", "s").stdout)["found"] is (not off)

    # doctor agrees with the daemon that now serves.
    report = m.ours("--json", "doctor")
    facts = json.loads(report.stdout)
    assert facts["daemon"]["pid"] == second["pid"]
    assert facts["brain"]["allowed"] == facts["policy"]["allows"]["brain"] == (not off)
    assert facts["policy"]["allows"]["secret_overrides"] == (not off)
    assert serving(m.data)["pid"] == second["pid"]  # still the same daemon


# Commands that carry an override, each refused by a command line whose policy forbids it.
OVERRIDES = [
    ("put", "s", AWS_KEY, "--allow-secret", "aws-access-key"),
    ("call", "lorimet_put",
     json.dumps({"key": "s", "value": AWS_KEY, "allow_secret": "aws-access-key"})),
    ("task", "add", f"rotate {AWS_KEY}", "--allow-secret", "aws-access-key"),
    ("discard", "try", "--lesson", f"leaked {AWS_KEY}", "--allow-secret", "aws-access-key"),
]


@pytest.mark.parametrize("daemon", [False, True], ids=["no daemon", "a daemon without the policy"])
def test_a_command_line_refuses_an_override_its_own_policy_forbids_before_sending(machine, daemon):
    m = machine
    m.policy.write_text("secret_overrides = false\n")
    if daemon:
        assert m.run("fork", "try").returncode == 0
        started = serving(m.data)
    for command in OVERRIDES:
        done = m.ours(*command)
        assert (done.returncode, done.stdout) == (1, ""), (command, done)
        assert done.stderr == f"lorimet: {refusal('Secret overrides', 'are', m.policy)}\n", command
    if not daemon:
        # Nothing was sent: not even a daemon was started.
        assert endpoint(m.data) is None
        return
    # The daemon, whose policy allows overrides, would have taken each of them.
    assert serving(m.data)["pid"] == started["pid"]
    assert json.loads(m.run("--json", "get", "s").stdout)["found"] is False
    tasks = json.loads(m.run("--json", "task", "list").stdout)
    assert tasks["result"]["tasks"] == [], tasks
    assert "try" in m.run("branches").stdout
    # The same override goes through from a command line whose policy allows it.
    assert m.run(*OVERRIDES[0]).returncode == 0
    # And a write without an override is not held up by the policy.
    assert m.ours("put", "t", "plain").returncode == 0


def test_a_proxy_session_keeps_its_branch_when_a_policy_change_restarts_the_daemon(machine):
    m = machine
    env = dict(m.env, LORIMET_POLICY_FILE=str(m.policy))
    client = Client(env, m.repo).start()
    try:
        forked = client.call("lorimet_fork", name="risky-try")["structuredContent"]
        assert forked["current_branch"] == "risky-try", forked
        assert client.call("lorimet_put", key="k1", value="1")["isError"] is False
        first = serving(m.data)

        m.policy.write_text("brain = false\n")
        wait_for(lambda: gone(m.data, first), "the daemon to stop", seconds=20)

        put = client.call("lorimet_put", key="k2", value="2")["structuredContent"]
        assert (put["current_branch"], "notice" in put) == ("risky-try", False), put
        second = serving(m.data)
        assert second["pid"] != first["pid"]
        assert get(second, "/brain")[0] == 403
        for branch, value in (("risky-try", "2"), ("main", None)):
            got = client.call("lorimet_get", key="k2", branch=branch)["structuredContent"]
            assert got.get("value") == value, (branch, got)
    finally:
        assert client.close() == 0
