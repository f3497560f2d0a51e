"""What the tests of commands that reach a daemon share: a user's environment without the
variables that would steer them, waiting on a condition with a deadline, the endpoint record."""
import json
import os
import shutil
import subprocess
import time

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_COLOR", "CI", "TERM", "LORIMET_POLICY_FILE", "LORIMET_NAMESPACE",
                        "LORIMET_DATA_DIR")}
    env.update(extra)
    return env


def lorimet(*args, env, cwd=None):
    """Status, standard output and standard error of one command."""
    out = subprocess.run([LORIMET, *args], capture_output=True, env=env, cwd=cwd, timeout=60,
                         check=False)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def wait_for(predicate, what, seconds=60.0):
    """The predicate's first true value, asked every 10 ms until the deadline (which only a
    hang reaches)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


def endpoint(data):
    """The endpoint record a daemon published in `data`, or None."""
    try:
        return json.loads((data / "lorimet.endpoint").read_text())
    except (OSError, ValueError):
        return None


def thread_states(pid):
    """The state letter of each thread of a process ("T" stopped, "Z" ended and unreaped, ...),
    or None once the system no longer shows it."""
    try:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        return states
    except OSError:
        return None
