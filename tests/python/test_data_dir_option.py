"""`--data-dir` on every subcommand: a command that works in a data directory works in the one
the option names, and what it registers for a client or hook to run carries the option; every
other command refuses it, saying why. None drops it without a word.

Each test has a home of its own and a default data directory (LORIMET_DATA_DIR) that must stay
untouched: whatever reaches it went to the wrong place."""
import json
import re
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet, wait_for
from test_mcp_proxy import Client

NOTHING_TO_CHOOSE = "so --data-dir has nothing to choose. Drop --data-dir"

# Every subcommand (the hidden crash-writer too), and for each the command lines that refuse the
# option; a subcommand with none takes it everywhere. A command missing here fails the
# completeness check below, so a new one has to be decided.
REFUSED = {
    "put": [], "get": [], "del": [], "ls": [], "search": [], "fork": [], "merge": [],
    "discard": [], "find": [], "task": [], "facts": [], "maintain": [], "flags": [],
    "lessons": [], "stats": [], "branches": [], "log": [], "at": [], "diff": [], "mcp": [],
    "call": [], "doctor": [], "crash-writer": [], "serve": [], "stop": [], "watch": [],
    "brain": [],
    "plan": [["plan", "check"]],
    "run": [["run", "-"]],
    "tools": [["tools", "--format", "openai"]],
    "completions": [["completions", "bash"]],
    "demo": [["demo", "--no-open", "--fast"]],
    "init": [["init", "--project", "--client", "cursor"],
             ["init", "--project", "--remove", "--client", "cursor"],
             ["init", "--project", "--autopilot", "--remove", "--client", "claude-code"]],
    "autopilot": [["autopilot", "on"], ["autopilot", "off"], ["autopilot", "rules"],
                  ["autopilot", "check", "rm -rf build"]],
}


@pytest.fixture
def machine(tmp_path):
    """A home, a repository `shop` with autopilot on, the default data directory, and the
    environment; every daemon started in the test's folder is stopped."""
    home = tmp_path / "home"
    home.mkdir()
    repo = tmp_path / "shop"
    (repo / ".git").mkdir(parents=True)
    (repo / "lorimet-autopilot.toml").write_text("")
    default = tmp_path / "default"
    env = clean_env(HOME=str(home), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    XDG_CONFIG_HOME=str(tmp_path / "config"), LORIMET_DATA_DIR=str(default))
    env.pop("CLAUDE_PROJECT_DIR", None)
    yield tmp_path, repo, default, env
    for folder in tmp_path.rglob("lorimet.endpoint"):
        subprocess.run([LORIMET, "--data-dir", str(folder.parent), "stop"], env=env,
                       capture_output=True, timeout=60, check=False)


def test_the_table_names_every_subcommand(machine):
    _, repo, _, env = machine
    status, out, _ = lorimet("--help", env=env, cwd=repo)
    assert status == 0
    listed = re.search(r"Commands:\n(.*?)\n\n", out, re.S).group(1)
    words = {line.split()[0] for line in listed.splitlines() if line.startswith("  ")}
    assert words - {"help"} | {"crash-writer"} == set(REFUSED)


@pytest.mark.parametrize("args", [args for lines in REFUSED.values() for args in lines],
                         ids=lambda args: " ".join(args))
@pytest.mark.parametrize("form", ["relative", "absolute", "trailing slash"])
def test_a_command_without_a_data_directory_refuses_the_option(machine, args, form):
    tmp_path, repo, default, env = machine
    given = {"relative": "elsewhere", "absolute": str(tmp_path / "elsewhere"),
             "trailing slash": str(tmp_path / "elsewhere") + "/"}[form]
    before = sorted(p.name for p in repo.rglob("*"))
    out = subprocess.run([LORIMET, "--data-dir", given, *args], input=b"put k v\n",
                         capture_output=True, env=env, cwd=repo, timeout=60, check=False)
    assert out.returncode == 1, out
    assert out.stdout == b""
    text = out.stderr.decode()
    assert text.startswith(f"lorimet: `lorimet {args[0]}"), text
    assert NOTHING_TO_CHOOSE in text and text.count("\n") == 1, text
    # Nothing ran: no directory, no daemon, no file of the repository changed.
    assert not (tmp_path / "elsewhere").exists() and not (repo / "elsewhere").exists()
    assert not default.exists()
    assert sorted(p.name for p in repo.rglob("*")) == before
    # With --json the same refusal is the error of one JSON line.
    out = subprocess.run([LORIMET, "--json", "--data-dir", given, *args], input=b"",
                         capture_output=True, env=env, cwd=repo, timeout=60, check=False)
    assert out.returncode == 1
    assert json.loads(out.stderr)["error"] == text[len("lorimet: "):-1]


@pytest.mark.parametrize("args", [["put", "k", "v"], ["call", "lorimet_get", '{"key": "k"}'],
                                  ["mcp"], ["crash-writer", "--progress", "p", "--limit", "1"]],
                         ids=lambda args: args[0])
def test_the_option_beside_ephemeral_is_refused(machine, args):
    tmp_path, repo, default, env = machine
    status, out, err = lorimet("--ephemeral", "--data-dir", str(tmp_path / "x"), *args, env=env,
                               cwd=repo)
    assert (status, out) == (1, "")
    assert err == ("lorimet: --ephemeral keeps the store in memory, so --data-dir has nothing "
                   "to choose. Drop one of the two.\n")
    assert not (tmp_path / "x").exists() and not default.exists()


def run_ok(env, cwd, *args):
    status, out, err = lorimet(*args, env=env, cwd=cwd)
    assert status == 0, (args, out, err)
    return out


@pytest.mark.parametrize("form", ["relative", "absolute", "dotted"])
def test_every_command_with_a_data_directory_works_in_the_one_named(machine, form):
    tmp_path, repo, default, env = machine
    target = tmp_path / "named"
    given = {"relative": "../named", "absolute": str(target),
             "dotted": str(tmp_path / "shop" / ".." / "." / "named")}[form]
    x = ("--data-dir", given)

    # The data road, the batch of store commands a person runs.
    run_ok(env, repo, *x, "put", "k", "from-x")
    assert run_ok(env, repo, *x, "get", "k") == "from-x\n"
    run_ok(env, repo, *x, "fork", "try")
    run_ok(env, repo, *x, "--branch", "try", "put", "t", "1")
    run_ok(env, repo, *x, "discard", "try", "--lesson", "a dead end")
    assert "a dead end" in run_ok(env, repo, *x, "lessons")
    for args in (["ls"], ["branches"], ["log"], ["find", "from"], ["stats"], ["flags"],
                 ["facts"], ["diff", "main", "main"], ["at", "1"],
                 ["task", "add", "one"], ["plan", "show"]):
        run_ok(env, repo, *x, *args)
    assert (target / "lorimet.wal").exists()
    assert json.loads(run_ok(env, repo, *x, "--json", "call", "lorimet_get",
                             '{"key": "k"}'))["value"] == "from-x"

    # The stdio proxy.
    agent = Client(env, repo, command=("--data-dir", given, "mcp")).start("pytest")
    try:
        got = agent.call("lorimet_get", key="k")["structuredContent"]
        assert got["value"] == "from-x"
    finally:
        agent.close()

    # The Brain's address is that of the daemon serving the directory.
    port = endpoint(target)["port"]
    assert f"127.0.0.1:{port}" in run_ok(env, repo, *x, "brain", "--no-open")

    # `watch` follows that daemon: a write there is what it reports.
    watcher = subprocess.Popen([LORIMET, *x, "--json", "watch", "--count", "1"], env=env,
                               cwd=repo, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: run_ok(env, repo, *x, "put", "w", "1") and watcher.poll() is not None,
                 "the watcher's event")
        events = [json.loads(line) for line in watcher.stdout.read().splitlines()]
        assert events and events[-1].get("key") == "w", events
    finally:
        watcher.kill()
        watcher.wait()
        watcher.stdout.close()
        watcher.stderr.close()

    # `doctor` names the option as the source, and the daemon it asks is the one there.
    report = json.loads(run_ok(env, repo, *x, "--json", "doctor"))
    assert (report["data_dir"], report["data_dir_source"]) == (given, "option")
    assert report["daemon"] and report["daemon"]["port"] == port
    assert "(from the --data-dir option)" in run_ok(env, repo, *x, "doctor")
    status = json.loads(run_ok(env, repo, *x, "--json", "autopilot", "status"))
    assert status["daemon"] is not None

    # `stop` stops that daemon; `serve` then serves the directory until it is idle.
    assert run_ok(env, repo, *x, "stop").startswith("stopped the daemon (process ")
    assert endpoint(target) is None
    out = subprocess.run([LORIMET, *x, "serve", "--idle-timeout", "1"], env=env, cwd=repo,
                         capture_output=True, timeout=60, check=False)
    assert out.returncode == 0 and "daemon stopped (Idle)" in out.stderr.decode(), out
    out = subprocess.run([LORIMET, *x, "crash-writer", "--progress", str(tmp_path / "p"),
                          "--limit", "1"], env=env, cwd=repo, capture_output=True, timeout=60,
                         check=False)
    assert out.returncode == 0, out
    assert run_ok(env, repo, *x, "get", "key:00000000") == "value 0\n"

    # User plan templates are read from the directory's `plans` folder.
    (target / "plans").mkdir()
    (target / "plans" / "mine.toml").write_text(
        'description = "Mine"\n[[task]]\nid = "a"\ntitle = "Do a"\n')
    listed = json.loads(run_ok(env, repo, *x, "--json", "plan", "templates"))["templates"]
    assert "mine" in [t["name"] for t in listed]

    # Nothing of it went to the default directory.
    assert not default.exists()


def test_the_environment_and_the_policy_name_their_own_source(machine):
    tmp_path, repo, default, env = machine
    report = json.loads(run_ok(env, repo, "--json", "doctor"))
    assert (report["data_dir"], report["data_dir_source"]) == (str(default), "environment")
    # The option wins over the variable, and is named.
    report = json.loads(run_ok(env, repo, "--data-dir", str(tmp_path / "o"), "--json", "doctor"))
    assert (report["data_dir"], report["data_dir_source"]) == (str(tmp_path / "o"), "option")
    # A policy that pins the directory: the same directory asked for is the policy's.
    policy = tmp_path / "policy.toml"
    policy.write_text(f'data_dir = "{tmp_path / "pinned"}"\n')
    pinned = dict(env, LORIMET_POLICY_FILE=str(policy))
    report = json.loads(run_ok(pinned, repo, "--data-dir", str(tmp_path / "pinned"), "--json",
                               "doctor"))
    assert report["data_dir_source"] == "policy"
    status, _, err = lorimet("--data-dir", str(tmp_path / "o"), "init", "--client", "cursor",
                             env=pinned, cwd=repo)
    assert status == 1 and "the machine policy pins the data directory" in err


def cursor_args(home):
    config = json.loads((home / ".cursor" / "mcp.json").read_text())
    return config["mcpServers"]["lorimet"]["args"]


@pytest.mark.parametrize("form", ["relative", "absolute", "trailing slash", "dotted"])
def test_registration_runs_the_client_with_the_option(machine, form):
    tmp_path, repo, default, env = machine
    home = tmp_path / "home"
    (home / ".cursor").mkdir()
    target = tmp_path / "named"
    given = {"relative": "../named", "absolute": str(target),
             "trailing slash": str(target) + "/",
             "dotted": str(tmp_path / "shop" / ".." / "." / "named")}[form]
    plan = json.loads(run_ok(env, repo, "--data-dir", given, "--json", "init", "--dry-run",
                             "--client", "cursor"))
    assert plan["command_argv"][-3:] == ["--data-dir", str(target), "mcp"]
    assert f"--data-dir {target} mcp" in plan["command_line"]
    out = run_ok(env, repo, "--data-dir", given, "init", "--client", "cursor")
    assert "Registered with 1 client(s)" in out
    assert cursor_args(home) == ["--data-dir", str(target), "mcp"]
    # The same again changes nothing; without the option the entry is pointed back.
    assert "Nothing to change" in run_ok(env, repo, "--data-dir", given, "init", "--client",
                                         "cursor")
    report = json.loads(run_ok(env, repo, "--data-dir", given, "--json", "doctor"))
    assert [c["registered"] for c in report["clients"] if c["id"] == "cursor"] == [True]
    report = json.loads(run_ok(env, repo, "--json", "doctor"))
    assert [c["registered"] for c in report["clients"] if c["id"] == "cursor"] == [False]
    run_ok(env, repo, "init", "--client", "cursor")
    assert cursor_args(home) == ["mcp"]
    assert not default.exists()


def test_the_hooks_run_with_the_option_and_tell_that_daemon(machine):
    tmp_path, repo, default, env = machine
    target = tmp_path / "named"
    run_ok(env, repo, "--data-dir", str(target), "init", "--project", "--autopilot", "--client",
           "claude-code")
    settings = json.loads((repo / ".claude" / "settings.local.json").read_text())
    commands = [h for groups in settings["hooks"].values() for g in groups for h in g["hooks"]]
    assert commands and all(h["args"][:2] == ["--data-dir", str(target)] for h in commands)
    assert all(h["args"][2:4] == ["autopilot", "hook"] for h in commands)

    # What the client runs for a risky step, as the hook settings say: the fork is made in the
    # named directory's daemon, for the agent working there.
    agent = Client(env, repo, command=("--data-dir", str(target), "mcp")).start("claude-code")
    try:
        agent.call("lorimet_get", key="seen")
        hook = commands[0]
        event = {"hook_event_name": "PreToolUse", "cwd": str(repo), "tool_name": "Bash",
                 "tool_use_id": "t1", "tool_input": {"command": "rm -rf build"}}
        out = subprocess.run([hook["command"], *hook["args"]], input=json.dumps(event).encode(),
                             capture_output=True, env=env, cwd=repo, timeout=60, check=False)
        assert (out.returncode, out.stdout, out.stderr) == (0, b"", b""), out
        got = agent.call("lorimet_get", key="seen")["structuredContent"]
        assert got["current_branch"] == "autopilot/main/1"
    finally:
        agent.close()
    branches = json.loads(run_ok(env, repo, "--data-dir", str(target), "--json", "branches"))
    assert "autopilot/main/1" in [b["name"] for b in branches["branches"]]
    assert not default.exists()
