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
    for extra in (["--json"], ["--branch", "other"], ["--json", "--branch", "other"]):
        again = lorimet(env, "--ephemeral", *extra, "call", "lorimet_branches", "{}")
        assert again.returncode == 0, (extra, again.stderr)
        assert json.loads(again.stdout) == json.loads(plain.stdout)


def test_ephemeral_unknown_tool(env):
    out = lorimet(env, "--ephemeral", "call", "lorimet_nope")
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.startswith(b"lorimet: no tool named `lorimet_nope`; available tools: "
                                 b"lorimet_put, ")
    assert out.stderr.endswith(b"lorimet_diff\n")
