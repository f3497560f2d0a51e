"""What the command line tells a person when something is off: advice that names a command that
works for the case at hand, a name no project could have refused everywhere alike, bookkeeping
the daemon cannot keep said where a person looks, and the store settings of `lorimet mcp`
applied to the daemon it starts."""
import json
import subprocess

import pytest

from daemon_helpers import clean_env, endpoint, lorimet, wait_for
from test_daemon_road import user  # noqa: F401 (a fixture)
from test_mcp_proxy import Client


def test_a_daemon_that_exited_is_told_with_a_doctor_command_for_its_directory(tmp_path):
    other = tmp_path / "other"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_LAUNCH=json.dumps(["false"]))
    code, out, err = lorimet("--data-dir", str(other), "get", "k", env=env, cwd=tmp_path)
    assert (code, out) == (1, "")
    assert "(its process exited with code 1 before serving)" in err, err
    assert f"  Its own output is in {other / 'lorimet-daemon.log'}, which ends:" in err, err
    # More time cannot help a process that ended.
    assert "LORIMET_START_TIMEOUT" not in err, err
    advised = f"run `lorimet --data-dir {other} doctor` to see the state of the data directory."
    assert err.endswith(advised + "\n"), err
    # The command advised reports on that directory.
    code, out, err = lorimet("--data-dir", str(other), "doctor", env=env, cwd=tmp_path)
    assert code == 0, err
    assert f"  data dir      {other} " in out, out
    code, out, err = lorimet("--data-dir", str(other), "--json", "doctor", env=env, cwd=tmp_path)
    assert code == 0, err
    assert json.loads(out)["data_dir"] == str(other), out


BAD = "BAD NAME!"
REFUSED = ("lorimet: `namespace` `BAD NAME!` is not usable: only lowercase letters, digits, `.`, "
           "`_` and `-` are allowed\n")


@pytest.mark.parametrize("args", [
    ["lessons", "--namespace", BAD],
    ["stats", "--project", BAD],
    ["flags", "--namespace", BAD],
    ["facts", "--namespace", BAD],
    ["maintain", "status", "--namespace", BAD],
    ["plan", "show", "--namespace", BAD],
], ids=lambda a: a[0])
def test_a_name_no_project_could_have_is_refused_alike_everywhere(user, tmp_path, args):
    data, env = user
    assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
    code, out, err = lorimet(*args, env=env, cwd=tmp_path)
    assert (code, out, err) == (1, "", REFUSED)


def test_bookkeeping_the_daemon_cannot_write_is_told_by_stats_and_doctor(user, tmp_path):
    data, env = user
    assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
    code, out, err = lorimet("stats", env=env, cwd=tmp_path)
    assert code == 0 and "not saved" not in out, out
    # A directory in the sidecar's place: every write of it fails from now on. A briefing is
    # recorded there.
    (data / "lorimet-sidecar.json" / "in-the-way").mkdir(parents=True)
    assert lorimet("call", "lorimet_resume", "{}", env=env, cwd=tmp_path)[0] == 0

    def told():
        code, out, _ = lorimet("stats", env=env, cwd=tmp_path)
        return code == 0 and "not saved: cannot write" in out and out

    out = wait_for(told, "stats to tell the failed sidecar write", seconds=30)
    assert str(data / "lorimet-sidecar.json") in out, out
    code, out, err = lorimet("--json", "stats", env=env, cwd=tmp_path)
    assert json.loads(out)["unsaved"].startswith("cannot write "), out
    code, out, err = lorimet("doctor", env=env, cwd=tmp_path)
    assert code == 0, err
    assert "\nBookkeeping\n  not saved: cannot write " in out, out
    code, out, err = lorimet("--json", "doctor", env=env, cwd=tmp_path)
    assert json.loads(out)["unsaved"].startswith("cannot write "), out


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")


def test_mcp_store_settings_go_to_the_daemon_it_starts_and_a_running_one_is_told(user, tmp_path):
    data, env = user
    settings = ["--memory-budget", "100000", "--retention", "50", "--fsync", "never"]
    client = Client(env, tmp_path, *settings)
    client.start()
    assert client.call("lorimet_put", key="k", value="v")["isError"] is False
    args = cmdline(endpoint(data)["pid"])
    for word in settings:
        assert word.encode() in args, args
    assert client.close() == 0

    # Another daemon, started without them: a new `mcp` with settings says it keeps its own.
    assert lorimet("stop", env=env, cwd=tmp_path)[0] == 0
    assert lorimet("put", "k2", "v", env=env, cwd=tmp_path)[0] == 0
    client = Client(env, tmp_path, "--memory-budget", "100000", stderr=subprocess.PIPE)
    client.start()
    assert client.call("lorimet_get", key="k")["isError"] is False
    assert client.call("lorimet_get", key="k2")["isError"] is False
    client.proc.stdin.close()
    err = client.proc.stderr.read().decode()
    assert client.proc.wait(timeout=20) == 0
    assert b"--memory-budget" not in b" ".join(cmdline(endpoint(data)["pid"]))
    notice = (f"lorimet: the daemon already serving {data} keeps the settings it was started "
              f"with; --memory-budget 100000 apply only to a daemon this command starts "
              f"(`lorimet --data-dir {data} stop` ends that one, and the next tool call starts "
              f"one with them)\n")
    assert err.count(notice) == 1, err


def test_mcp_help_says_where_the_store_settings_apply(tmp_path):
    code, out, err = lorimet("mcp", "--help", env=clean_env(HOME=str(tmp_path)), cwd=tmp_path)
    assert code == 0, err
    flat = " ".join(out.split())
    assert ("`--fsync`, `--retention`, `--memory-budget` and `--half-life` apply to a daemon "
            "this command starts. A daemon already running keeps the settings it was started "
            "with, and a notice on standard error says so.") in flat, out
