"""`tools`, `completions` and `brain` through the installed command: the vendor shapes against
their goldens, the Brain's address of a real daemon with and without --json, the browser a
recorder, and the refusals (a holder of another page build, no read token, the policy)."""
import json
import os
import pathlib
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet, wait_for

GOLDEN = pathlib.Path(__file__).resolve().parent.parent / "golden"


@pytest.fixture
def user(tmp_path):
    """A private user with a data directory; its daemon, if one was started, is stopped after."""
    data = tmp_path / "data"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data), LORIMET_BROWSER="none")
    yield data, env
    lorimet("stop", env=env, cwd=tmp_path)


@pytest.mark.parametrize("fmt", ["openai", "anthropic", "gemini"])
def test_tools_in_each_vendor_shape(fmt, tmp_path):
    code, out, err = lorimet("tools", "--format", fmt, env=clean_env(), cwd=tmp_path)
    assert (code, err) == (0, "")
    assert out == (GOLDEN / f"tools_{fmt}.json").read_text()


def test_completions_and_tools_refusals(tmp_path):
    env = clean_env()
    code, out, err = lorimet("completions", "bash", env=env, cwd=tmp_path)
    assert code == 0 and out.startswith("# bash completion for lorimet\n")
    assert subprocess.run(["bash", "-n"], input=out.encode(), check=False).returncode == 0
    # The grammar itself refuses names outside its lists.
    assert lorimet("tools", "--format", "xml", env=env, cwd=tmp_path)[0] == 1
    assert lorimet("completions", "tcsh", env=env, cwd=tmp_path)[0] == 1


NOT_OPENED = "open that address in a browser; it carries this daemon's read token, which dies " \
    "with the daemon"


def test_brain_address_of_the_daemon(user, tmp_path):
    """Nothing is opened with --no-open, nor with LORIMET_BROWSER=none (spaces around it
    too): the note and `opened` say so. In text the address stands alone on standard output, so
    that `URL=$(lorimet brain --no-open)` is a link that works; the note goes to standard error."""
    data, env = user
    assert lorimet("brain", "--no-open", env=env, cwd=tmp_path)[0] == 0
    record = endpoint(data)
    address = f"http://127.0.0.1:{record['port']}/brain#t={record['read_token']}"
    as_json = json.dumps({"url": address, "port": record["port"], "opened": False},
                         separators=(",", ":")) + "\n"
    for browser, args, expected, note in [
        ("none", ["--json", "brain", "--no-open"], as_json, ""),
        ("none", ["--json", "brain"], as_json, ""),
        ("none", ["brain", "--no-open"], f"{address}\n", f"{NOT_OPENED}\n"),
        ("none", ["brain"], f"{address}\n", f"{NOT_OPENED}\n"),
        (" none ", ["brain"], f"{address}\n", f"{NOT_OPENED}\n"),
        (str(tmp_path / "no-such-browser"), ["brain", "--no-open"], f"{address}\n", f"{NOT_OPENED}\n"),
        # Colour asked for: the note is dimmed, the address still bare.
        ("none", ["--color", "always", "brain", "--no-open"], f"{address}\n",
         f"\x1b[38;2;28;114;147m{NOT_OPENED}\x1b[0m\n"),
    ]:
        code, out, err = lorimet(*args, env=dict(env, LORIMET_BROWSER=browser), cwd=tmp_path)
        assert (code, out, err) == (0, expected, note), (browser, args)


def test_brain_opens_the_browser_named(user, tmp_path):
    data, env = user
    calls = tmp_path / "calls"
    recorder = tmp_path / "recorder"
    recorder.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{calls}.tmp'\nmv '{calls}.tmp' '{calls}'\n")
    recorder.chmod(0o755)
    env = dict(env, LORIMET_BROWSER=f"{recorder} --new-window")
    code, out, err = lorimet("brain", env=env, cwd=tmp_path)
    assert code == 0, err  # standard error has the daemon's start line
    record = endpoint(data)
    address = f"http://127.0.0.1:{record['port']}/brain#t={record['read_token']}"
    assert out == f"{address}\n"
    assert err.endswith("opening it in your browser; the address carries this daemon's read "
                        "token, which dies with the daemon\n"), err
    assert wait_for(lambda: calls.exists() and calls.read_text(), "the browser's arguments") == \
        f"--new-window\n{address}\n"
    calls.unlink()
    code, out, err = lorimet("--json", "brain", env=env, cwd=tmp_path)
    assert (code, json.loads(out)["opened"]) == (0, True), err
    wait_for(calls.exists, "the browser started again")


def test_brain_says_when_the_browser_could_not_be_opened(user, tmp_path):
    """An opener that fails (xdg-open with no browser to hand the page to exits 3; `false`)
    opened nothing, as one that cannot be started: the address stays alone on standard output
    to open by hand, the failure says so, `opened` is false and the status is 1."""
    data, env = user
    assert lorimet("brain", "--no-open", env=env, cwd=tmp_path)[0] == 0
    record = endpoint(data)
    address = f"http://127.0.0.1:{record['port']}/brain#t={record['read_token']}"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "xdg-open").write_text(
        "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n")
    (bin_dir / "xdg-open").chmod(0o755)
    for extra, why in [
        ({"LORIMET_BROWSER": "", "PATH": f"{bin_dir}:/usr/bin:/bin"},
         "xdg-open exited with status 3"),
        ({"LORIMET_BROWSER": "false"}, "false exited with status 1"),
        ({"LORIMET_BROWSER": str(tmp_path / "no-such-browser")},
         "No such file or directory (os error 2)"),
    ]:
        failure = f"cannot open a browser ({why}); open the address above yourself"
        code, out, err = lorimet("brain", env=dict(env, **extra), cwd=tmp_path)
        assert (code, out, err) == (1, f"{address}\n", f"lorimet: {failure}\n"), extra
        code, out, err = lorimet("--json", "brain", env=dict(env, **extra), cwd=tmp_path)
        assert (code, json.loads(out), json.loads(err)) == (
            1, {"url": address, "port": record["port"], "opened": False}, {"error": failure})


HOLDER = """
import fcntl, json, os, sys
d, record = sys.argv[1], json.loads(sys.argv[2])
os.makedirs(d, exist_ok=True)
f = open(os.path.join(d, "lorimet.lock"), "a")
fcntl.flock(f, fcntl.LOCK_EX)
f.truncate(0); f.write(str(os.getpid())); f.flush()
record["pid"] = os.getpid()
with open(os.path.join(d, "lorimet.endpoint"), "w") as e:
    json.dump(record, e)
print("held", flush=True)
sys.stdin.read()
"""


def test_brain_refuses_an_owner_it_cannot_show(user, tmp_path):
    data, env = user
    # This build's version and page build, as a daemon of it publishes them.
    assert lorimet("brain", "--no-open", env=env, cwd=tmp_path)[0] == 0
    ours = endpoint(data)
    assert lorimet("stop", env=env, cwd=tmp_path)[0] == 0
    base = {"version": 1, "port": 9, "token": "t" * 64, "started_unix": 1,
            "lorimet_version": ours["lorimet_version"]}
    cases = [
        (dict(base, read_token="r" * 64, page_build="0" * 16),
         lambda pid: f"lorimet: the running daemon (process {pid}) serves page build "
                     f"{'0' * 16}, and this command carries page build {ours['page_build']}"),
        (dict(base, page_build=ours["page_build"]),
         lambda pid: "lorimet: the running daemon published no read token, so it is older than "
                     "this command; run `lorimet stop`, then try again\n"),
    ]
    for record, expected in cases:
        holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, str(data), json.dumps(record)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            assert holder.stdout.readline() == b"held\n"
            code, out, err = lorimet("brain", "--no-open", env=env, cwd=tmp_path)
            assert (code, out) == (1, "")
            assert err.startswith(expected(holder.pid)), err
        finally:
            holder.stdin.close()
            holder.wait(timeout=20)


def test_brain_off_by_policy(tmp_path):
    policy = tmp_path / "policy.toml"
    policy.write_text("brain = false\n")
    data = tmp_path / "data"
    env = clean_env(HOME=str(tmp_path), LORIMET_DATA_DIR=str(data),
                    LORIMET_POLICY_FILE=str(policy))
    code, out, err = lorimet("brain", "--no-open", env=env, cwd=tmp_path)
    assert (code, out) == (1, "")
    assert err == (f"lorimet: The Brain is switched off by the machine policy at {policy}. Nothing "
                   "on the command line, in the environment or in a project can turn it back on; "
                   "an administrator would change that file.\n")
    assert not data.exists()
