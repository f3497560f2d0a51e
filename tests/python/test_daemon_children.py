"""A daemon is reaped by the process that started it as soon as it ends, with no further call
from that process: a Python program using `run_cli`, and `lorimet mcp` while it keeps serving,
keep no zombie after `lorimet stop` or an idle stop."""
import os
import subprocess
import sys

import pytest

from daemon_helpers import endpoint, lorimet, wait_for
from test_daemon_road import user  # noqa: F401 (a fixture)
from test_mcp_proxy import Client

BUILD = os.environ.get("LORIMET_BUILD_DIR")


def defunct_children(pid):
    """The ids of `pid`'s children that have ended and wait to be reaped."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] == "Z":
            found.append(int(entry))
    return found


def test_a_python_program_keeps_no_zombie_after_stop(user, tmp_path):
    data, env = user
    program = r'''
import json, os, sys, time, _lorimet
assert _lorimet.run_cli(["lorimet", "put", "k", "v"]) == 0
pid = json.load(open(sys.argv[1] + "/lorimet.endpoint"))["pid"]
assert os.waitpid(-1, os.WNOHANG) == (0, 0)  # the daemon is our child, and alive
assert _lorimet.run_cli(["lorimet", "stop"]) == 0
# Gone the moment stop has said so: reaped, not a zombie that still answers kill 0.
try:
    os.kill(pid, 0)
    raise SystemExit("the daemon is still there after stop")
except ProcessLookupError:
    pass
deadline = time.monotonic() + 60  # only a hang takes that long
while True:
    try:
        os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    assert time.monotonic() < deadline, "a child is left"
    time.sleep(0.01)
print("clean")
'''
    penv = dict(env, PYTHONPATH=os.path.join(BUILD, "python")) if BUILD else env
    out = subprocess.run([sys.executable, "-c", program, str(data)], env=penv, cwd=tmp_path,
                         capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().endswith("clean\n")


@pytest.mark.parametrize("how", ["stop", "idle"])
def test_lorimet_mcp_reaps_its_daemon_while_it_keeps_serving(user, tmp_path, how):
    data, env = user
    args = ["--idle-timeout", "1"] if how == "idle" else []
    client = Client(env, tmp_path, *args).start()
    try:
        assert not client.call("lorimet_put", key="shop:k", value="v").get("isError")
        daemon = endpoint(data)["pid"]
        assert os.path.exists(f"/proc/{daemon}")
        if how == "stop":
            code, out, err = lorimet("stop", env=env, cwd=tmp_path)
            assert code == 0, err
        else:
            wait_for(lambda: endpoint(data) is None, "the idle stop", 20)
        # Within a second it is neither running nor left behind as a zombie.
        wait_for(lambda: not os.path.exists(f"/proc/{daemon}"), "the daemon to be reaped", 1)
        assert defunct_children(client.proc.pid) == []
        assert client.request("ping")["result"] == {}
        # The next call starts a new daemon, as before.
        assert client.call("lorimet_get", key="shop:k")["structuredContent"]["value"] == "v"
    finally:
        assert client.close() == 0
