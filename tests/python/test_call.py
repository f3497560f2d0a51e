"""`lorimet call`: one memory tool with a JSON object of arguments, as a shell would run it."""
import json
import os
import shutil
import subprocess

import pytest

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"


@pytest.fixture
def env(tmp_path):
    """An environment with a data directory of its own and a project directory to work in."""
    e = {k: v for k, v in os.environ.items()
         if k not in ("NO_COLOR", "CI", "TERM", "LORIMET_POLICY_FILE", "LORIMET_NAMESPACE")}
    e.update(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
             LORIMET_DATA_DIR=str(tmp_path / "data"), LORIMET_NAMESPACE="shop")
    (tmp_path / "project").mkdir()
    return e


def lorimet(env, *args, cwd=None):
    return subprocess.run([LORIMET, *args], capture_output=True, env=env,
                          cwd=cwd or os.path.join(env["HOME"], "project"), timeout=60,
                          check=False)


def no_daemon_touched(env):
    data = env["LORIMET_DATA_DIR"]
    return not os.path.exists(data) or os.listdir(data) == []


@pytest.mark.parametrize("arguments,message", [
    ("[1,2]", "`arguments` must be a JSON object, got [1,2]"),
    ("null", "`arguments` must be a JSON object, got null"),
])
def test_arguments_that_are_no_object_fail_before_any_connection(env, arguments, message):
    out = lorimet(env, "call", "lorimet_get", arguments)
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr == f"lorimet: {message}\n".encode()
    assert no_daemon_touched(env)


def test_arguments_that_are_no_json_fail_with_the_readers_description(env):
    out = lorimet(env, "call", "lorimet_get", "{\"key\":")
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.startswith(b"lorimet: `arguments` is not valid JSON: ")
    js = lorimet(env, "--json", "call", "lorimet_get", "{\"key\":")
    assert json.loads(js.stderr)["error"].startswith("`arguments` is not valid JSON: ")
    assert no_daemon_touched(env)


def test_ephemeral_put_with_sources_adds_no_hashes_and_touches_nothing(env):
    project = os.path.join(env["HOME"], "project")
    with open(os.path.join(project, "a.txt"), "w") as f:
        f.write("alpha\n")
    out = lorimet(env, "--ephemeral", "call", "lorimet_put",
                  '{"key":"shop:fact:a","value":"v","sources":["a.txt"]}')
    assert out.returncode == 0, out.stderr
    text = out.stdout.decode()
    assert text.endswith("}\n") and text.startswith("{\n  \"")
    result = json.loads(text)
    assert "source_hashes" not in json.dumps(result)
    assert no_daemon_touched(env)


def test_ephemeral_results_are_indented_json_whatever_json_and_branch_say(env):
    plain = lorimet(env, "--ephemeral", "call", "lorimet_branches")
    assert plain.returncode == 0, plain.stderr
    assert json.loads(plain.stdout) is not None
    assert plain.stdout == json.dumps(json.loads(plain.stdout), indent=2,
                                      ensure_ascii=False).encode() + b"\n"
    for extra in (["--json"], ["--branch", "main"], ["--json", "--branch", "main"]):
        again = lorimet(env, "--ephemeral", *extra, "call", "lorimet_branches", "{}")
        assert again.returncode == 0, (extra, again.stderr)
        assert json.loads(again.stdout) == json.loads(plain.stdout)


@pytest.mark.parametrize("arguments", ['{"key":"k","value":"v"}',
                                       '{"key":"k","value":"v","branch":"main"}'])
def test_ephemeral_call_on_a_branch_a_fresh_store_lacks_fails_before_the_tool(env, arguments):
    out = lorimet(env, "--ephemeral", "--branch", "side", "call", "lorimet_put", arguments)
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr == b"lorimet: no such branch: side\n"
    assert no_daemon_touched(env)


def test_ephemeral_unknown_tool(env):
    out = lorimet(env, "--ephemeral", "call", "lorimet_nope")
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.startswith(b"lorimet: no tool named `lorimet_nope`; available tools: "
                                 b"lorimet_put, ")
    assert out.stderr.endswith(b"lorimet_diff\n")


# -- through the daemon ----------------------------------------------------------------------

@pytest.fixture
def daemon_env(env):
    """`env` whose daemon (started by the first command) is stopped afterwards."""
    yield env
    lorimet(env, "stop")


def call(env, tool, arguments=None, options=()):
    """Status, printed value and standard error of `call`, after the global `options`."""
    out = lorimet(env, *options, "call", tool, *([arguments] if arguments is not None else []))
    return out.returncode, (json.loads(out.stdout) if out.stdout else None), out.stderr


def test_a_put_hashes_its_sources_here_and_a_get_marks_the_fact(daemon_env):
    project = os.path.join(daemon_env["HOME"], "project")
    with open(os.path.join(project, "a.txt"), "w") as f:
        f.write("alpha\n")
    status, put, err = call(daemon_env, "lorimet_put",
                            '{"key":"shop:fact:a","value":"v","sources":["./a.txt","gone.txt"]}')
    assert status == 0, err
    assert put["sources"] == ["a.txt", "gone.txt"] and put["sources_recorded"] is True
    _, got, _ = call(daemon_env, "lorimet_get", '{"key":"shop:fact:a"}')
    assert (got["fact"], got["stale_sources"]) == ("stale", ["gone.txt"])
    assert "recorded" not in got
    with open(os.path.join(project, "a.txt"), "w") as f:
        f.write("beta\n")
    _, got, _ = call(daemon_env, "lorimet_get", '{"key":"shop:fact:a"}')
    assert got["stale_sources"] == ["a.txt", "gone.txt"]


def test_a_done_runs_the_acceptance_command_here_under_the_trust_rule(daemon_env):
    project = os.path.join(daemon_env["HOME"], "project")
    plan = os.path.join(project, "lorimet-plan.toml")
    with open(plan, "w") as f:
        f.write('[[task]]\nid = "t1"\ntitle = "T"\naccept = "echo ok"\n'
                '[[task]]\nid = "t2"\ntitle = "U"\naccept = "echo two"\n')
    assert lorimet(daemon_env, "plan", "write").returncode == 0
    status, done, err = call(daemon_env, "lorimet_task", '{"action":"done","id":"t1"}')
    assert status == 0, err
    assert done["accepted"] is True

    # The plan file now gives t2 another command: nothing runs and t2 stays unfinished.
    with open(plan, "w") as f:
        f.write('[[task]]\nid = "t2"\ntitle = "U"\naccept = "echo other"\n')
    status, out, err = call(daemon_env, "lorimet_task", '{"action":"done","id":"t2"}')
    assert (status, out) == (1, None)
    assert err.startswith(b"lorimet: task `t2` has the acceptance command `echo two`, but ")
    _, record, _ = call(daemon_env, "lorimet_get", '{"key":"shop:task:t2"}')
    assert json.loads(record["value"])["status"] != "done"


def test_a_tool_error_is_the_commands_failure(daemon_env):
    status, out, err = call(daemon_env, "lorimet_get", '{"key":"k","branch":"nope"}')
    assert (status, out) == (1, None)
    assert err.endswith(b"\nlorimet: no such branch: nope\n")  # after the daemon's start line
    status, out, err = call(daemon_env, "lorimet_branches")
    assert status == 0, err
    assert out is not None



def value_on(env, key, options=(), branch=None):
    """The `value` that `call lorimet_get` answers, under the global `options` and with the
    tool's own `branch` argument when one is given."""
    arguments = {"key": key, **({"branch": branch} if branch else {})}
    status, got, err = call(env, "lorimet_get", json.dumps(arguments), options)
    assert status == 0, err
    return got.get("value")


def test_call_runs_its_tool_on_the_branch_given_with_branch(daemon_env):
    for args in (["put", "k", "on-main"], ["fork", "side"],
                 ["--branch", "side", "put", "k", "on-side"]):
        out = lorimet(daemon_env, *args)
        assert out.returncode == 0, (args, out.stderr)
    assert value_on(daemon_env, "k") == "on-main"
    assert value_on(daemon_env, "k", ["--branch", "side"]) == "on-side"
    assert value_on(daemon_env, "k", ["-b", "main"]) == "on-main"
    # The tool's own `branch` still wins.
    assert value_on(daemon_env, "k", ["--branch", "side"], branch="main") == "on-main"

    # A put without a branch of its own lands on --branch.
    status, put, err = call(daemon_env, "lorimet_put", '{"key":"k2","value":"2"}',
                            ["--branch", "side"])
    assert (status, put["current_branch"]) == (0, "side"), err
    assert [value_on(daemon_env, "k2", branch=b) for b in ("main", "side")] == [None, "2"]


def test_call_on_a_branch_that_does_not_exist_fails_and_writes_nothing(daemon_env):
    assert lorimet(daemon_env, "put", "k", "v").returncode == 0  # the daemon is up
    for arguments in ('{"key":"k2","value":"x"}', '{"key":"k2","value":"x","branch":"main"}'):
        got = call(daemon_env, "lorimet_put", arguments, ["--branch", "nope"])
        assert got == (1, None, b"lorimet: no such branch: nope\n"), arguments
    assert value_on(daemon_env, "k2") is None
    listed = lorimet(daemon_env, "--json", "branches")
    assert listed.returncode == 0 and b"nope" not in listed.stdout, listed


def test_namespace_is_chosen_with_namespace_first(daemon_env):
    """`--namespace` chooses the session's namespace before LORIMET_NAMESPACE (here shop), as
    for `lorimet mcp`, on both roads; one that cannot be used fails before anything starts."""
    bad = lorimet(daemon_env, "call", "--namespace", "Not Valid", "lorimet_get", '{"key":"k"}')
    assert (bad.returncode, bad.stdout) == (1, b"")
    assert bad.stderr.startswith(b"lorimet: --namespace `Not Valid` is not a usable namespace")
    assert no_daemon_touched(daemon_env)
    for options, ns in [((), "shop"), (("--namespace", "web"), "web")]:
        for road in ((), ("--ephemeral",)):
            out = lorimet(daemon_env, *road, "call", "lorimet_task", *options,
                          '{"action":"add","title":"T"}')
            assert out.returncode == 0, out.stderr
            assert json.loads(out.stdout)["key"] == f"{ns}:task:1", (options, road)
