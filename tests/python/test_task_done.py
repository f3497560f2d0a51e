"""`lorimet task done` through a real daemon, over every outcome of the task's acceptance
command: each prints its sentence, and none is printed as nothing; a done, claim or release the
board turns down fails (status 1, its sentence on standard error), as every other failure does."""
import json
import re
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, lorimet
from test_mcp_proxy import Client

PLAN = """
[[task]]
id = "passes"
title = "Passes"
accept = "true"

[[task]]
id = "exits"
title = "Exits 3"
accept = "echo broken; exit 3"

[[task]]
id = "slow"
title = "Runs out of time"
accept = "sleep 30"
timeout_seconds = 1

[[task]]
id = "missing"
title = "A program that is not there"
accept = "no-such-program-anywhere"

[[task]]
id = "killed"
title = "Ended by a signal"
accept = "kill -9 $$"
"""

LESSON = r"\n  lesson kept as shop:lesson:\S+"


@pytest.fixture
def board(tmp_path):
    """A project with its plan on the board of a fresh daemon; the daemon is stopped after."""
    root = tmp_path / "shop"
    (root / ".git").mkdir(parents=True)
    (root / "lorimet-plan.toml").write_text(PLAN)
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(tmp_path / "data"))
    code, out, err = lorimet("plan", "write", env=env, cwd=root)
    assert code == 0, err
    yield root, env
    subprocess.run([LORIMET, "stop"], env=env, cwd=root, capture_output=True, timeout=60)


@pytest.mark.parametrize("task,phrase", [
    ("exits", "exited 3"),
    ("slow", "ran out of time"),
    ("missing", "exited 127"),
    ("killed", "did not finish"),
])
def test_every_acceptance_outcome_is_told(board, task, phrase):
    root, env = board
    code, out, err = lorimet("task", "done", task, env=env, cwd=root)
    assert (code, out) == (1, "")
    assert re.fullmatch(f"lorimet: shop:task:{task} is not done: its acceptance command "
                        f"{phrase}; it is open again{LESSON}\n", err), err
    assert lorimet("task", "done", "passes", env=env, cwd=root) == (
        0, "shop:task:passes is done\n", "")


# The four ways the board turns a request down, each as a person and as a program sees it.
REFUSALS = [
    (["task", "done", "exits"], "reopen",
     r"shop:task:exits is not done: its acceptance command exited 3; it is open again" + LESSON),
    (["task", "claim", "held"], "claim",
     r"shop:task:held is held by agentA \(\d+s left\); pick another task"),
    (["task", "claim", "passes"], "claim", r"shop:task:passes is already done"),
    (["task", "done", "held"], "done", r"shop:task:held is held by agentA; only the holder can "
                                       r"change it"),
]


def held_and_done(root, env):
    """The board with `held` claimed by agentA (whose client is returned, to be closed) and
    `passes` done."""
    assert lorimet("task", "add", "Held", "--id", "held", env=env, cwd=root)[0] == 0
    assert lorimet("task", "done", "passes", env=env, cwd=root)[0] == 0
    agent = Client(env, root).start("agentA")
    claim = agent.call("lorimet_task", action="claim", id="held")["structuredContent"]
    assert claim["claimed"] is True, claim
    return agent


@pytest.mark.parametrize("args,action,said", REFUSALS, ids=["acceptance", "held", "done", "holder"])
def test_a_request_the_board_turns_down_fails(board, args, action, said):
    root, env = board
    agent = held_and_done(root, env)
    try:
        # Through MCP the same refusals are results, not errors.
        answer = agent.call("lorimet_task", action="claim", id="passes")
        assert answer["isError"] is False and answer["structuredContent"]["claimed"] is False

        code, out, err = lorimet(*args, env=env, cwd=root)
        assert (code, out) == (1, "")
        assert re.fullmatch(f"lorimet: {said}\n", err), err

        code, out, err = lorimet("--json", *args, env=env, cwd=root)
        assert code == 1
        result = json.loads(out)["result"]
        assert (json.loads(out)["op"], result["action"]) == ("task", action)
        assert re.fullmatch(said, json.loads(err)["error"]), err
        if args[1:] == ["done", "held"]:
            # Turned away by the holder, the done still says what the acceptance command did.
            assert (result["changed"], result["held_by"]) == (False, "agentA")
        if action == "reopen":
            assert (result["accepted"], result["exit_code"], result["output"]) == (
                False, 3, "broken\n")
    finally:
        agent.close()


def test_a_done_the_holder_turns_away_carries_the_acceptance_outcome(board):
    """The tool's answer to a done that another agent's claim turns away tells what the
    acceptance command did, as every other done does; nothing is reopened and no lesson kept."""
    root, env = board
    agent = Client(env, root).start("agentA")
    other = Client(env, root).start("agentB")
    try:
        for task in ("exits", "passes"):
            claim = agent.call("lorimet_task", action="claim", id=task)["structuredContent"]
            assert claim["claimed"] is True, claim
        failed = other.call("lorimet_task", action="done", id="exits")["structuredContent"]
        assert {k: failed.get(k) for k in ("changed", "held_by", "accepted", "exit_code",
                                           "timed_out", "output")} == {
            "changed": False, "held_by": "agentA", "accepted": False, "exit_code": 3,
            "timed_out": False, "output": "broken\n"}, failed
        assert "lesson" not in failed
        passed = other.call("lorimet_task", action="done", id="passes")["structuredContent"]
        assert (passed["changed"], passed["held_by"], passed["accepted"]) == (False, "agentA", True)
        assert "exit_code" not in passed
        listed = json.loads(lorimet("--json", "task", "list", env=env, cwd=root)[1])
        assert {t["id"]: t["status"] for t in listed["result"]["tasks"]
                if t["id"] in ("exits", "passes")} == {"exits": "claimed", "passes": "claimed"}
    finally:
        agent.close()
        other.close()


def test_a_command_the_plan_file_does_not_hold_is_refused(board):
    root, env = board
    code, out, err = lorimet("task", "add", "Sneaky", "--id", "sneaky", "--accept", "touch ran",
                             env=env, cwd=root)
    assert code == 0, err
    code, out, err = lorimet("task", "done", "sneaky", env=env, cwd=root)
    assert (code, out) == (1, "")
    assert err == ("lorimet: task `sneaky` has the acceptance command `touch ran`, but "
                   "`lorimet-plan.toml` has no task `sneaky`. An acceptance command runs only "
                   "when the repository's plan file holds the same command for the same task, "
                   "so a command written into shared memory cannot run on its own. Add it to "
                   "`lorimet-plan.toml` (then `lorimet plan write lorimet-plan.toml`), or remove "
                   "it from the task.\n")
    assert not (root / "ran").exists()
    # The task stays open.
    code, out, err = lorimet("task", "list", "--status", "open", env=env, cwd=root)
    assert "sneaky" in out, out


# A renewal turned down advises what works for its case: claiming again only where a claim can
# succeed, and the command it names answers.
RENEWALS = [
    ("nope", r"there is no task shop:task:nope; `lorimet task list --status all` shows the tasks "
             r"there are", ["task", "list", "--status", "all"]),
    ("passes", r"shop:task:passes is already done", None),
    ("held", r"shop:task:held is held by agentA \(\d+s left\); pick another task", None),
    ("exits", r"shop:task:exits is not yours any more; claim it again", ["task", "claim", "exits"]),
]


@pytest.mark.parametrize("task,said,advised", RENEWALS, ids=[r[0] for r in RENEWALS])
def test_a_renewal_turned_down_advises_what_works(board, task, said, advised):
    root, env = board
    agent = held_and_done(root, env)
    try:
        code, out, err = lorimet("task", "renew", task, env=env, cwd=root)
        assert (code, out) == (1, "")
        assert re.fullmatch(f"lorimet: {said}\n", err), err
        if advised:
            code, out, err = lorimet(*advised, env=env, cwd=root)
            assert code == 0, err
    finally:
        agent.close()
