"""SIGINT ends `serve`, `demo` and `watch` at any moment, the first moments included: sent at once
after the installed command starts, and sent by a Python program that entered the module itself
the moment the command begins (its interpreter's own SIGINT handler, which only notes a signal
for an interpreter that does not run meanwhile, is in place until then). Each is tried several
times; every run must end, and leave no daemon or demo directory behind."""
import json
import os
import signal
import subprocess
import sys

import pytest

from daemon_helpers import LORIMET, clean_env, lorimet, wait_for
from test_demo import processes_naming

TRIES = 3

# Enters the module as a Python program does, with the interpreter's own SIGINT handler, and
# has a thread send SIGINT to this process the moment the command lets the interpreter go.
HOST = """
import os, signal, sys, threading
import _lorimet
go = threading.Event()
def interrupt():
    go.wait()
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
go.set()
try:
    status = _lorimet.run_cli(["lorimet", *sys.argv[1:]])
except KeyboardInterrupt:
    status = "interrupted"
print(status)
"""


def environment(tmp_path):
    tmpdir = tmp_path / "t"
    tmpdir.mkdir(exist_ok=True)
    data = tmp_path / "data"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"), TMPDIR=str(tmpdir),
                    LORIMET_DATA_DIR=str(data), LORIMET_LAUNCH=json.dumps([LORIMET]),
                    LORIMET_BROWSER="none")
    if os.environ.get("LORIMET_BUILD_DIR"):
        env["PYTHONPATH"] = os.path.join(os.environ["LORIMET_BUILD_DIR"], "python")
    return env, tmpdir, data


COMMANDS = {
    "serve": ["serve"],
    "demo": ["demo", "--no-open"],
    "watch": ["watch"],
}


def default_sigint():
    """Runs in the child before it starts: SIGINT at its default, as a terminal starts a
    command, whatever the test run itself was started with (a run started in the background
    ignores SIGINT, and its children would inherit that)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def ends_and_leaves_nothing(proc, env, tmp_path, tmpdir, data):
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("SIGINT did not end it")
    # A demo's daemon follows its demo out; nothing of either stays.
    wait_for(lambda: os.listdir(tmpdir) == [] and processes_naming(str(tmpdir)) == [],
             "the demo's directory and daemon to go", seconds=30)
    assert lorimet("stop", env=env, cwd=tmp_path) == (0, f"nothing is running on {data}\n", "")
    return out, err


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_sigint_at_once_after_the_start_ends_it(tmp_path, command):
    env, tmpdir, data = environment(tmp_path)
    for _ in range(TRIES):
        proc = subprocess.Popen([LORIMET, *COMMANDS[command]], env=env, cwd=tmp_path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=default_sigint)
        proc.send_signal(signal.SIGINT)
        ends_and_leaves_nothing(proc, env, tmp_path, tmpdir, data)


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_sigint_as_a_python_host_enters_the_command_ends_it(tmp_path, command):
    env, tmpdir, data = environment(tmp_path)
    for _ in range(TRIES):
        proc = subprocess.Popen(["/usr/bin/python3", "-c", HOST, *COMMANDS[command]], env=env,
                                cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=default_sigint)
        out, err = ends_and_leaves_nothing(proc, env, tmp_path, tmpdir, data)
        assert proc.returncode == 0, err.decode()
        # `serve` and `demo` take the signal and end as asked; `watch` ends and hands it back to
        # the host, whose interpreter raises it.
        want = "interrupted" if command == "watch" else "0"
        assert out.decode().splitlines()[-1] == want, (out, err)
