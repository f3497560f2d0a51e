"""A command ended by SIGINT, SIGTERM or SIGHUP while a command of its own runs (a client's
registration or status command, a task's acceptance command). That command runs in a process
group of its own, which the terminal's Ctrl+C never reaches: lorimet kills the group before it
ends, with 128 + the signal's number, and nothing of it is left running."""
import os
import pathlib
import signal
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, lorimet, wait_for
from test_init import Machine

# Records "{shell} {sleep}" once both run, then waits; only absolute paths, as the fake
# client's PATH holds nothing but fake clients.
SLEEPER = "/bin/sleep 300 & echo \"$$ $!\" > '{pids}.tmp'; /bin/mv '{pids}.tmp' '{pids}'; wait"

PLAN = """
[[task]]
id = "slow"
title = "Takes its time"
accept = '''{sleeper}'''
timeout_seconds = 600
"""


def running(pid):
    """Whether the process runs (a zombie waiting to be reaped has ended)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def interrupt_while_it_runs(args, env, cwd, pids, sig):
    """Starts lorimet as a terminal would (a group of its own), waits until its child command
    runs, signals lorimet's group, and checks what is left."""
    proc = subprocess.Popen([LORIMET, *args], env=env, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    recorded = []
    try:
        recorded = [int(p) for p in wait_for(lambda: pids.exists() and pids.read_text().split(),
                                             "the command's start", seconds=60)]
        shell = recorded[0]
        assert os.getpgid(shell) == shell != proc.pid  # a group of its own, beyond the signal
        os.killpg(proc.pid, sig)
        proc.wait(timeout=60)
        assert proc.returncode == 128 + sig, proc.stderr.read()
        wait_for(lambda: not any(running(pid) for pid in recorded), "the command's group to end",
                 seconds=10)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=60)
        proc.stdout.close()
        proc.stderr.close()
        for pid in recorded:  # what a failure left running
            if running(pid):
                os.kill(pid, signal.SIGKILL)


SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
@pytest.mark.parametrize("command", [["init", "--client", "claude-code"], ["doctor"]],
                         ids=["init", "doctor"])
def test_a_client_command_is_stopped_with_lorimet(tmp_path, command, sig):
    machine = Machine(tmp_path)
    assert machine.private()
    pids = tmp_path / "pids"
    machine.program("claude", SLEEPER.format(pids=pids))
    env = dict(machine.env, LORIMET_DATA_DIR=str(tmp_path / "data"))
    interrupt_while_it_runs(command, env, machine.repo, pids, sig)


def test_an_acceptance_command_is_stopped_with_lorimet(tmp_path):
    root = tmp_path / "shop"
    (root / ".git").mkdir(parents=True)
    pids = tmp_path / "pids"
    (root / "lorimet-plan.toml").write_text(PLAN.format(sleeper=SLEEPER.format(pids=pids)))
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(tmp_path / "data"))
    code, _, err = lorimet("plan", "write", env=env, cwd=root)
    assert code == 0, err
    try:
        interrupt_while_it_runs(["task", "done", "slow"], env, root, pids, signal.SIGINT)
    finally:
        subprocess.run([LORIMET, "stop"], env=env, cwd=root, capture_output=True, timeout=60,
                       check=False)
