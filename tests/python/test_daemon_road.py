"""The daemon arms and the data commands through a real daemon: `serve`, `stop`, `crash-writer`,
and `put`/`get` through the daemon the first command starts."""
import json
import os
import random
import re
import signal
import subprocess
import time

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet, wait_for

STARTING = "lorimet: starting the Lorimet daemon and reading the store\n"
HEX64 = re.compile(r"[0-9a-f]{64}")


@pytest.fixture
def user(tmp_path):
    """A user's environment with a fresh data directory; every daemon it starts is stopped."""
    data = tmp_path / "data"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data))
    yield data, env
    subprocess.run([LORIMET, "stop"], env=env, cwd=tmp_path, capture_output=True, timeout=60)


def serving(data):
    return lambda: (endpoint(data) or {}).get("port")


def complete_ids(progress):
    """The ids a crash writer reported: whole lines only; a torn last line was not reported."""
    text = progress.read_text() if progress.exists() else ""
    lines = text.split("\n")
    whole = lines[:-1]  # the piece after the last line feed is torn (or empty)
    assert all(HEX64.fullmatch(line) for line in whole), whole
    return whole


# -- data commands through the auto-started daemon --------------------------------------------

def test_put_and_get_through_the_daemon_the_first_command_starts(user, tmp_path):
    data, env = user
    code, out, err = lorimet("put", "k", "v", env=env, cwd=tmp_path)
    assert code == 0, err
    assert re.fullmatch(r"put k on main @ [0-9a-f]{12}\n", out), out
    assert err == STARTING
    pid = endpoint(data)["pid"]
    assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "v\n", "")
    code, out, err = lorimet("--json", "get", "k", env=env, cwd=tmp_path)
    assert (code, err, out.count("\n")) == (0, "", 1)
    assert json.loads(out)["value"] == "v"
    assert endpoint(data)["pid"] == pid
    assert lorimet("stop", env=env, cwd=tmp_path) == (
        0, f"stopped the daemon (process {pid}) on {data}\n", "")
    # Plain text also under --json.
    assert lorimet("--json", "stop", env=env, cwd=tmp_path) == (
        0, f"nothing is running on {data}\n", "")


def test_diff_takes_a_commit_id_whole_and_says_so_for_the_one_log_shows(user, tmp_path):
    data, env = user
    assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
    code, out, err = lorimet("log", env=env, cwd=tmp_path)
    assert code == 0, err
    short = out.split("\t", 1)[0]
    assert re.fullmatch(r"[0-9a-f]{12}", short), out
    code, out, err = lorimet("diff", short, "main", env=env, cwd=tmp_path)
    assert (code, out) == (1, "")
    assert err == (f"lorimet: no such branch: {short} (a commit id is given whole: "
                   "`lorimet --json log` shows them)\n")
    whole = json.loads(lorimet("--json", "log", env=env, cwd=tmp_path)[1])["commits"][0]["id"]
    assert whole.startswith(short)
    assert lorimet("diff", whole, "main", env=env, cwd=tmp_path) == (
        0, f"no differences between {whole} and main\n", "")


def test_a_merge_after_another_keeps_what_the_target_replaced(user, tmp_path):
    # main takes in A, then B, each forked at a different point: B brings only `y`.
    data, env = user
    for args in (["put", "k", "1"], ["fork", "A", "--from", "main"], ["-b", "A", "put", "x", "x"],
                 ["put", "k", "2"], ["fork", "B", "--from", "main"], ["-b", "B", "put", "y", "y"],
                 ["put", "k", "3"], ["merge", "A", "--target", "main", "--policy", "fail"]):
        code, out, err = lorimet(*args, env=env, cwd=tmp_path)
        assert code == 0, (args, err)
    code, out, err = lorimet("--json", "merge", "B", "--target", "main", "--policy", "fail",
                             env=env, cwd=tmp_path)
    assert (code, err) == (0, ""), err
    merged = json.loads(out)
    assert (merged["kind"], merged["changed"], merged["conflicts"]) == ("merged", ["y"], [])
    assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "3\n", "")


def test_a_commit_made_again_after_a_fold_is_one_main_already_holds(user, tmp_path):
    """With a retention of 3, main replaces k0 twice (`a`, then `b`) and goes on; a fold at the
    daemon's stop drops the commit that wrote `a`. The same change made again on the same
    parent is that commit, which main holds already: merging it is up to date and k0 stays
    `b`, under every policy."""
    data, env = user

    def serve():
        proc = subprocess.Popen([LORIMET, "serve", "--data-dir", str(data), "--retention", "3"],
                                env=env, cwd=tmp_path, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        wait_for(serving(data), "the daemon's port")
        return proc

    def run(*args):
        code, out, err = lorimet(*args, env=env, cwd=tmp_path)
        assert code == 0, (args, err)
        return out

    proc = serve()
    try:
        run("put", "k0", "x")
        run("fork", "side", "--from", "main")
        made = run("--json", "put", "k0", "a")
        for args in (["put", "k0", "b"], ["put", "q", "1"], ["put", "q", "2"], ["put", "q", "3"],
                     ["-b", "side", "put", "s", "1"],
                     ["merge", "main", "--target", "side", "--policy", "theirs"],
                     ["put", "q", "4"], ["put", "q", "5"], ["put", "q", "6"], ["stop"]):
            run(*args)
        assert proc.wait(timeout=60) == 0
        proc = serve()
        run("fork", "retry", "--from", "side", "--at-seq", "1")
        again = run("--json", "-b", "retry", "put", "k0", "a")
        assert json.loads(again)["commit"] == json.loads(made)["commit"]
        for policy in ("fail", "ours", "theirs"):
            out = run("--json", "merge", "retry", "--target", "main", "--policy", policy)
            merged = json.loads(out)
            assert (merged["kind"], merged["changed"], merged["conflicts"]) == ("up-to-date", [], [])
        assert run("get", "k0") == "b\n"
    finally:
        subprocess.run([LORIMET, "stop"], env=env, cwd=tmp_path, capture_output=True, timeout=60)
        proc.kill()
        proc.wait()


def test_a_fact_written_with_its_sources_is_checked_against_this_tree(user, tmp_path):
    data, env = user
    shop = tmp_path / "shop"
    (shop / ".git").mkdir(parents=True)
    (shop / "a.txt").write_text("first")
    assert lorimet("put", "shop:where", "a.txt says first", "--source", "./a.txt", env=env,
                   cwd=shop)[0] == 0

    def fact():
        code, out, err = lorimet("--json", "facts", env=env, cwd=shop)
        assert (code, err) == (0, "")
        [only] = json.loads(out)["facts"]
        return only

    assert (fact()["key"], fact()["fact"], fact()["sources"]) == ("shop:where", "fresh", ["a.txt"])
    (shop / "a.txt").write_text("second")
    changed = fact()
    assert (changed["fact"], changed["stale_sources"]) == ("stale", ["a.txt"])
    assert "recorded" not in changed


def test_the_daemon_starts_from_the_launcher_without_a_path(user, tmp_path):
    data, env = user
    env["PATH"] = "/usr/bin:/bin"
    code, out, err = lorimet("put", "k", "v", env=env, cwd=tmp_path)
    assert code == 0 and err == STARTING, err
    assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "v\n", "")


# -- serve and stop -----------------------------------------------------------------------------

@pytest.mark.parametrize("command,refusal", [
    ("serve", "`lorimet serve --ephemeral` would be a daemon with nothing to share. Drop "
              "--ephemeral, or use `lorimet mcp --ephemeral` for a private, in-memory session."),
    ("brain", "`lorimet brain --ephemeral` would show a store with nothing in it. Drop "
              "--ephemeral, or use `lorimet demo` for a throwaway store with a session to watch."),
    ("stop", "`lorimet stop --ephemeral` would stop nothing: a throwaway store has no daemon. "
             "Drop --ephemeral to stop the data directory's daemon."),
    ("watch", "`lorimet watch --ephemeral` would follow a store that nothing writes to. Drop "
              "--ephemeral to follow the data directory's daemon."),
])
def test_ephemeral_is_refused_by_the_commands_of_the_shared_daemon(user, tmp_path, command,
                                                                   refusal):
    """They act on the data directory's daemon alone: --ephemeral is refused before anything
    starts, stops or waits, rather than ignored."""
    data, env = user
    env = dict(env, LORIMET_BROWSER="none")
    assert lorimet("--ephemeral", command, env=env, cwd=tmp_path) == (1, "", f"lorimet: {refusal}\n")
    assert lorimet(command, "--ephemeral", "--json", env=env, cwd=tmp_path) == (
        1, "", json.dumps({"error": refusal}, separators=(",", ":")) + "\n")
    assert not data.exists()
    if command == "stop":
        # A running daemon is left running.
        assert lorimet("put", "k", "v", env=env, cwd=tmp_path)[0] == 0
        assert lorimet("--ephemeral", "stop", env=env, cwd=tmp_path)[0] == 1
        assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "v\n", "")


def start_serve(data, env, cwd):
    proc = subprocess.Popen([LORIMET, "serve", "--data-dir", str(data)], env=env, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(serving(data), "the daemon's port")
    return proc


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_serve_stops_in_order_on_a_termination_signal(user, tmp_path, sig):
    data, env = user
    proc = start_serve(data, env, tmp_path)
    try:
        # The directory is held meanwhile: a second daemon is refused with the lock's text.
        pid = endpoint(data)["pid"]
        code, out, err = lorimet("serve", "--data-dir", str(data), env=env, cwd=tmp_path)
        assert (code, out) == (1, "")
        assert err.startswith(f"lorimet: this data directory is in use by process {pid}, "
                              "serving on 127.0.0.1:")
        assert err.endswith("\nOnly one process can write to a Lorimet data directory at a "
                            "time.\n")
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0
    assert out == b""
    assert err.decode() == f"lorimet: data directory {data}\nlorimet: daemon stopped (Asked)\n"
    assert not (data / "lorimet.endpoint").exists()
    assert lorimet("stop", env=env, cwd=tmp_path) == (0, f"nothing is running on {data}\n", "")


def test_serve_restores_the_signal_dispositions_it_found(user, tmp_path):
    """In a host process: the host's own SIGTERM handler works again once serve returns."""
    data, env = user
    code = f"""
import os, signal, threading, time, json
import _lorimet
seen = []
signal.signal(signal.SIGTERM, lambda *a: seen.append(1))
def stop_it():
    while True:
        try:
            if json.load(open({str(data / "lorimet.endpoint")!r})).get("port"):
                break
        except (OSError, ValueError):
            pass
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGTERM)
threading.Thread(target=stop_it, daemon=True).start()
status = _lorimet.run_cli(["lorimet", "serve", "--data-dir", {str(data)!r}])
assert status == 0 and seen == [], (status, seen)
os.kill(os.getpid(), signal.SIGTERM)
for _ in range(1000):
    if seen:
        break
    time.sleep(0.005)
print("restored" if seen == [1] else "lost")
"""
    py_env = dict(env)
    if os.environ.get("LORIMET_BUILD_DIR"):
        py_env["PYTHONPATH"] = os.path.join(os.environ["LORIMET_BUILD_DIR"], "python")
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, env=py_env,
                         cwd=tmp_path, timeout=60)
    assert out.stdout == b"restored\n", out.stderr.decode()
    assert out.stderr.decode().endswith("lorimet: daemon stopped (Asked)\n")


def test_commands_run_from_two_threads_of_one_host_go_side_by_side(user, tmp_path):
    """A `watch` in one thread waits for an event that a `put` in another thread makes: the put
    must not wait for the watch to end (nor the watch for the put to start)."""
    data, env = user
    assert lorimet("put", "warm", "1", env=env, cwd=tmp_path)[0] == 0  # the daemon is up
    code = """
import threading, time
import _lorimet
watched = []
watch = threading.Thread(
    target=lambda: watched.append(_lorimet.run_cli(["lorimet", "watch", "--count", "1"])))
watch.start()
puts = 0
deadline = time.monotonic() + 40
# Puts until the watch has seen one: each returns on its own, whatever the watch is doing.
while watch.is_alive() and time.monotonic() < deadline:
    assert _lorimet.run_cli(["lorimet", "put", "wk", str(puts)]) == 0
    puts += 1
    time.sleep(0.05)
watch.join(timeout=10)
print("ok" if watched == [0] and puts >= 1 else f"watch {watched}, {puts} puts")
"""
    py_env = dict(env)
    if os.environ.get("LORIMET_BUILD_DIR"):
        py_env["PYTHONPATH"] = os.path.join(os.environ["LORIMET_BUILD_DIR"], "python")
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, env=py_env,
                         cwd=tmp_path, timeout=90)
    assert out.stdout.decode().splitlines()[-1:] == ["ok"], (out.stdout, out.stderr)


# -- crash-writer -------------------------------------------------------------------------------

def test_crash_writer_limits_and_progress(user, tmp_path):
    data, env = user
    progress = tmp_path / "progress"
    progress.write_text("kept\n")
    assert lorimet("crash-writer", "--progress", str(progress), "--limit", "0", env=env) == (
        0, "", "")
    assert progress.read_text() == "kept\n"
    fresh = tmp_path / "fresh"
    assert lorimet("crash-writer", "--progress", str(fresh), "--limit", "0", env=env) == (0, "", "")
    assert fresh.read_text() == ""
    assert lorimet("crash-writer", "--progress", str(fresh), "--limit", "3", env=env) == (0, "", "")
    ids = complete_ids(fresh)
    assert len(ids) == 3
    for i in range(3):
        assert lorimet("get", f"key:{i:08}", env=env, cwd=tmp_path)[:2] == (0, f"value {i}\n")
    code, out, _ = lorimet("--json", "log", env=env, cwd=tmp_path)
    assert code == 0
    assert [c["id"] for c in json.loads(out)["commits"][:3]] == ids[::-1]


def test_crash_writer_cannot_open_a_directory_as_progress(user, tmp_path):
    data, env = user
    assert lorimet("crash-writer", "--progress", str(tmp_path), "--limit", "1", env=env) == (
        1, "", f"lorimet: cannot open {tmp_path}: Is a directory (os error 21)\n")


def test_kill_loop_loses_no_reported_commit(user, tmp_path):
    """A writer killed at a random moment: reopened, the store holds every id it reported."""
    data, env = user
    rng = random.Random(int(os.environ.get("LORIMET_KILL_SEED", "45")))
    policies = ["always", "interval", "never"]
    dirs = {p: tmp_path / f"data-{p}" for p in policies}
    progress = {p: tmp_path / f"progress-{p}" for p in policies}
    for round_ in range(51):
        policy = policies[round_ % 3]
        reported = len(complete_ids(progress[policy]))
        proc = subprocess.Popen(
            [LORIMET, "--data-dir", str(dirs[policy]), "crash-writer", "--fsync", policy,
             "--progress", str(progress[policy])],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # On a slow machine starting the writer and opening its store can take longer than
            # the whole window below, and every kill could then come before the first report.
            # Every other round (each policy gets both kinds) waits for one reported commit
            # first; the others still kill at any moment, before the first put included.
            if round_ % 2 == 1:
                wait_for(lambda: len(complete_ids(progress[policy])) > reported,
                         f"a commit reported under fsync {policy}", seconds=10.0)
            time.sleep(rng.uniform(0, 0.3))  # the kill moment itself is what varies
        finally:
            proc.kill()
            _, err = proc.communicate(timeout=30)
        assert proc.returncode == -signal.SIGKILL, (round_, err)
    for policy in policies:
        ids = complete_ids(progress[policy])
        assert ids, policy
        code, out, err = lorimet("--data-dir", str(dirs[policy]), "--json", "log", env=env)
        try:
            assert code == 0, err
            stored = {c["id"] for c in json.loads(out)["commits"]}
            missing = [i for i in ids if i not in stored]
            assert not missing, (policy, len(missing), len(ids))
        finally:
            lorimet("--data-dir", str(dirs[policy]), "stop", env=env)
