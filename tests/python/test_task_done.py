"""`lorimet task done` through a real daemon, over every outcome of the task's acceptance
command: each prints its sentence, and none is printed as nothing."""
import re
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, lorimet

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

LESSON = r"  lesson kept as shop:lesson:\S+\n"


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


@pytest.mark.parametrize("task,status,out,err", [
    ("passes", 0, r"shop:task:passes is done\n", ""),
    ("exits", 0, r"shop:task:exits is not done: its acceptance command exited 3; it is open "
                 r"again\n" + LESSON, ""),
    ("slow", 0, r"shop:task:slow is not done: its acceptance command ran out of time; it is "
                r"open again\n" + LESSON, ""),
    ("missing", 0, r"shop:task:missing is not done: its acceptance command exited 127; it is "
                   r"open again\n" + LESSON, ""),
    ("killed", 0, r"shop:task:killed is not done: its acceptance command did not finish; it is "
                  r"open again\n" + LESSON, ""),
])
def test_every_acceptance_outcome_is_told(board, task, status, out, err):
    root, env = board
    code, printed, said = lorimet("task", "done", task, env=env, cwd=root)
    assert (code, said) == (status, err)
    assert re.fullmatch(out, printed), printed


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
