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


class Served:
    """Daemons started with `lorimet serve` on the data directory `data`; stop() stops the one
    serving and reaps every process started."""

    def __init__(self, data, env, cwd):
        self.data, self.env, self.cwd, self.procs = data, env, cwd, []

    def start(self, *options):
        """Starts one with `options` and returns once it publishes its port."""
        proc = subprocess.Popen([LORIMET, "serve", *options], env=self.env, cwd=self.cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_for(lambda: (endpoint(self.data) or {}).get("port"), "the daemon's port")

    def stop(self):
        subprocess.run([LORIMET, "stop"], env=self.env, cwd=self.cwd, capture_output=True,
                       timeout=60)
        for proc in self.procs:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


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
