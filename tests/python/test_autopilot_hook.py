"""The hook runner through the installed `lorimet` and a real daemon: a repository holding
`.git` and `lorimet-autopilot.toml`, an agent's `lorimet mcp` named claude-code in it, and the
client's hook events piped into `lorimet autopilot hook --client claude-code`, run inside it."""
import json
import os
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet
from test_mcp_proxy import Client


@pytest.fixture
def project(tmp_path):
    """The repository `shop`, a user's environment with a fresh data directory, and an agent
    whose first tool call has opened its session in the daemon; every daemon is stopped."""
    repo = tmp_path / "shop"
    (repo / ".git").mkdir(parents=True)
    (repo / "lorimet-autopilot.toml").write_text("")
    data = tmp_path / "data"
    # A wait for a daemon to start would outlast the hook's minute.
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data), LORIMET_START_TIMEOUT="3600")
    env.pop("CLAUDE_PROJECT_DIR", None)
    agent = Client(env, repo, command=("mcp",)).start("claude-code")
    try:
        assert on_branch(agent) == "main"
        yield repo, data, env, agent
    finally:
        agent.close()
        subprocess.run([LORIMET, "stop"], env=env, cwd=tmp_path, capture_output=True, timeout=60)


def on_branch(agent):
    answer = agent.call("lorimet_get", key="seen")
    return answer["structuredContent"]["current_branch"]


def hook(repo, env, event, tool=None, tool_use_id=None, **members):
    """Pipes one event into the hook inside the repository. It always ends 0 and prints nothing,
    within the minute (which only a hang, or a wait it should not make, takes)."""
    body = {"hook_event_name": event, "cwd": str(repo)}
    if tool:
        body["tool_name"] = tool
    if tool_use_id:
        body["tool_use_id"] = tool_use_id
    body.update(members)
    out = subprocess.run([LORIMET, "autopilot", "hook", "--client", "claude-code"],
                         input=json.dumps(body).encode(), capture_output=True, env=env, cwd=repo,
                         timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, b"", b""), out


def bash(repo, env, command, tool_use_id):
    return hook(repo, env, "PreToolUse", "Bash", tool_use_id, tool_input={"command": command})


def ended(repo, env, tool_use_id, stdout=""):
    return hook(repo, env, "PostToolUse", "Bash", tool_use_id,
                tool_input={"command": "x"}, tool_response={"stdout": stdout, "stderr": ""})


def lessons(env, repo):
    status, out, err = lorimet("--json", "lessons", env=env, cwd=repo)
    assert status == 0, err
    return [row["lesson"] for row in json.loads(out)["lessons"]]


def branches(env, repo):
    status, out, err = lorimet("--json", "branches", env=env, cwd=repo)
    assert status == 0, err
    return sorted(row["name"] for row in json.loads(out)["branches"])


def test_a_risky_command_is_forked_and_settled_by_its_outcome(project):
    repo, data, env, agent = project
    bash(repo, env, "ls", "t0")
    assert on_branch(agent) == "main"

    bash(repo, env, "rm -rf build", "t1")
    assert on_branch(agent) == "autopilot/main/1"
    # The command failed: the wrapper's exit line below its last words.
    ended(repo, env, "t1", stdout="building\nboom\n\nexit: 3\n")
    assert on_branch(agent) == "main"
    assert [lesson[-6:] for lesson in lessons(env, repo)] == [": boom"]
    assert branches(env, repo) == ["main"]


def test_the_project_check_decides(project):
    repo, data, env, agent = project
    (repo / "lorimet-autopilot.toml").write_text('[fork]\ncheck = "true"\n')
    bash(repo, env, "npm install left-pad", "t1")
    assert on_branch(agent) == "autopilot/main/1"
    put = agent.call("lorimet_put", key="built", value="yes")
    assert put["structuredContent"]["branch"] == "autopilot/main/1"
    # The step's own outcome says failed; the check says passed, and the check decides.
    ended(repo, env, "t1", stdout="exit: 1")
    assert on_branch(agent) == "main"
    status, out, _ = lorimet("get", "built", env=env, cwd=repo)
    assert status == 0 and "yes" in out

    # A check that outlives its limit is stopped there: the hook ends, as it must within the
    # minute, long before the ten minutes the check would take.
    (repo / "lorimet-autopilot.toml").write_text(
        '[fork]\ncheck = "sleep 600"\ntimeout_seconds = 1\n')
    bash(repo, env, "git reset --hard HEAD~3", "t2")
    assert on_branch(agent) == "autopilot/main/1"
    ended(repo, env, "t2")
    assert on_branch(agent) == "main"
    assert [", timed out after 1 s" in lesson for lesson in lessons(env, repo)] == [True]


def test_an_edit_sweep_past_the_limit_is_kept_at_stop(project):
    repo, data, env, agent = project
    for n in range(6):
        hook(repo, env, "PreToolUse", "Edit", f"e{n}",
             tool_input={"file_path": str(repo / "src" / f"f{n}.rs")})
        assert on_branch(agent) == ("main" if n < 5 else "autopilot/main/1")
    hook(repo, env, "Stop")
    assert "autopilot/main/1" in branches(env, repo)
    assert on_branch(agent) == "autopilot/main/1"


def test_nothing_happens_where_autopilot_is_not_asked_for(project, tmp_path):
    repo, data, env, agent = project
    # The machine policy switches it off.
    policy = tmp_path / "policy.toml"
    policy.write_text("autopilot = false\n")
    bash(repo, dict(env, LORIMET_POLICY_FILE=str(policy)), "rm -rf build", "t1")
    assert on_branch(agent) == "main"
    # A fifo where the project file should be is never opened for reading (which would block
    # for good).
    (repo / "lorimet-autopilot.toml").unlink()
    os.mkfifo(repo / "lorimet-autopilot.toml")
    bash(repo, env, "rm -rf build", "t2")
    assert on_branch(agent) == "main"


def test_without_a_daemon_none_is_started(tmp_path):
    repo = tmp_path / "shop"
    (repo / ".git").mkdir(parents=True)
    (repo / "lorimet-autopilot.toml").write_text("")
    data = tmp_path / "data"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data))
    env.pop("CLAUDE_PROJECT_DIR", None)
    for event, tool, members in (("PreToolUse", "Bash", {"tool_input": {"command": "rm -rf x"}}),
                                 ("PostToolUse", "Bash", {}), ("Stop", None, {})):
        hook(repo, env, event, tool, "t1", **members)
    assert endpoint(data) is None
    assert not (data / "lorimet.lock").exists()
