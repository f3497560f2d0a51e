"""Memory that follows git, end to end: a real repository made with git, the installed
`lorimet mcp` started in it by an MCP client, and the daemon it starts. The memory branch forks,
switches and merges with git's, a detached HEAD is told once, a restarted daemon's follower
goes on from the cursor it saved, and a branch git deleted shows as an orphan while the one git
is on before its first commit does not."""
import json
import os
import subprocess

import pytest

from test_autopilot_engine import post, result
from test_daemon_road import LORIMET, user  # noqa: F401 (user: fixture)
from test_mcp_proxy import Client


def git(repo, *args):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="A U Thor", GIT_AUTHOR_EMAIL="a@example.com",
               GIT_COMMITTER_NAME="A U Thor", GIT_COMMITTER_EMAIL="a@example.com")
    return subprocess.run(["git", "-c", "advice.detachedHead=false", *args], cwd=repo, env=env,
                          capture_output=True, timeout=60, check=True, text=True).stdout


def notes(structured):
    return [note["note"] for note in structured.get("autopilot", [])]


def repository(tmp_path, branch):
    """A new repository on `branch`, with no commit yet, whose autopilot file follows git."""
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", branch)
    (repo / "lorimet-autopilot.toml").write_text("[follow]\ngit_branch = true\n")
    return repo


def first_commit(repo):
    (repo / "README").write_text("hello\n")
    git(repo, "add", "README")
    git(repo, "commit", "-q", "-m", "first")


def test_memory_follows_git(user, tmp_path):
    data, env = user
    repo = repository(tmp_path, "main")
    first_commit(repo)

    agent = Client(env, repo, command=("mcp", "--namespace", "shop")).start("claude-code")
    try:
        first = result(agent, "lorimet_get", key="x")
        assert first["current_branch"] == "main" and notes(first) == []

        git(repo, "checkout", "-q", "-b", "topic")
        moved = result(agent, "lorimet_get", key="x")
        assert moved["current_branch"] == "topic"
        assert notes(moved) == ["memory forked `topic` from `main` with git"]
        assert result(agent, "lorimet_put", key="x", value="from topic")["branch"] == "topic"
        (repo / "topic.txt").write_text("topic\n")
        git(repo, "add", "topic.txt")
        git(repo, "commit", "-q", "-m", "topic")

        git(repo, "checkout", "-q", "main")
        git(repo, "merge", "-q", "--no-ff", "-m", "join topic", "topic")
        merged = result(agent, "lorimet_get", key="x")
        assert merged["current_branch"] == "main"
        assert notes(merged) == ["memory switched to `main` with git",
                                 "memory merged `topic` into `main` with git (fast-forward)"]
        got = subprocess.run([LORIMET, "get", "x"], env=env, cwd=repo,
                             capture_output=True, timeout=60)
        assert got.returncode == 0 and b"from topic" in got.stdout, got

        # Two detached checkouts in a row: told once, memory stays where it is.
        git(repo, "checkout", "-q", "--detach")
        detached = result(agent, "lorimet_get", key="x")
        assert notes(detached) == ["git HEAD is detached; memory stays on `main`"]
        git(repo, "checkout", "-q", "HEAD~1")
        again = result(agent, "lorimet_get", key="x")
        assert notes(again) == [] and again["current_branch"] == "main"

        # A branch memory follows, then back on main.
        git(repo, "checkout", "-q", "-b", "fix")
        assert notes(result(agent, "lorimet_get", key="x")) == [
            "memory forked `fix` from `main` with git"]
        git(repo, "checkout", "-q", "main")
        assert notes(result(agent, "lorimet_get", key="x")) == [
            "memory switched to `main` with git"]

        # The daemon stops; git merges meanwhile. The restarted daemon hands out the cursor it
        # saved: the merge made while it was away is followed, the earlier one not replayed.
        stopped = subprocess.run([LORIMET, "stop"], env=env, cwd=repo, capture_output=True,
                                 timeout=60)
        assert stopped.returncode == 0, stopped
        git(repo, "checkout", "-q", "fix")
        (repo / "fix.txt").write_text("fix\n")
        git(repo, "add", "fix.txt")
        git(repo, "commit", "-q", "-m", "fix")
        git(repo, "checkout", "-q", "main")
        git(repo, "merge", "-q", "--no-ff", "-m", "join fix", "fix")
        seen = []
        for _ in range(3):
            seen += notes(result(agent, "lorimet_get", key="x"))
        assert seen == ["memory merged `fix` into `main` with git (already up to date)"], seen

        # Git deletes a branch memory followed: the status check lists it as an orphan.
        git(repo, "branch", "-q", "-D", "topic")
        key = os.path.realpath(repo / ".git")
        listed = git(repo, "for-each-ref", "--format=%(refname:short)", "refs/heads").split()
        status, view = post(data, {"action": "status", "namespace": "shop", "repo": key,
                                   "git_branches": listed})
        assert status == 200, view
        assert [o["branch"] for o in view["orphans"]] == ["topic"]
        assert [e["kind"] for e in view["journal"]] == [
            "follow", "follow", "merge", "detached", "follow", "follow", "merge"]
    finally:
        agent.close()


def autopilot_status(env, repo):
    """`lorimet autopilot status` in the repository, as text and as the daemon's JSON view."""
    status_env = dict(env, LORIMET_NAMESPACE="shop")
    text = subprocess.run([LORIMET, "autopilot", "status"], env=status_env, cwd=repo,
                          capture_output=True, timeout=60, text=True)
    js = subprocess.run([LORIMET, "--json", "autopilot", "status"], env=status_env, cwd=repo,
                        capture_output=True, timeout=60, text=True)
    assert (text.returncode, text.stderr, js.returncode, js.stderr) == (0, "", 0, ""), (text, js)
    return text.stdout, json.loads(js.stdout)["daemon"]


def test_the_branch_git_is_on_before_its_first_commit_is_no_orphan(user, tmp_path):
    data, env = user
    repo = repository(tmp_path, "main2")
    agent = Client(env, repo, command=("mcp", "--namespace", "shop")).start("claude-code")
    try:
        first = result(agent, "lorimet_get", key="x")
        assert first["current_branch"] == "main2"
        assert notes(first) == ["memory forked `main2` from `main` with git"]
        text, view = autopilot_status(env, repo)
        assert "\n  orphans       none: every branch memory followed still exists in git\n" in text
        assert "discard" not in text and view["orphans"] == []

        # Born now, and a branch git deletes after memory followed it and wrote on it, unmerged:
        # that one is an orphan, to merge and then discard, or to discard with a lesson.
        first_commit(repo)
        git(repo, "checkout", "-q", "-b", "side")
        assert notes(result(agent, "lorimet_get", key="x")) == [
            "memory forked `side` from `main2` with git"]
        assert result(agent, "lorimet_put", key="x", value="tried on side")["branch"] == "side"
        git(repo, "checkout", "-q", "main2")
        git(repo, "branch", "-q", "-D", "side")
        assert notes(result(agent, "lorimet_get", key="x")) == [
            "memory switched to `main2` with git"]
        text, view = autopilot_status(env, repo)
        assert [(o["branch"], o["merged"]) for o in view["orphans"]] == [("side", False)]
        assert ("\n  orphan        side (git branch deleted, or squash-merged: memory was not merged)\n"
                "                  lorimet merge side --branch main\n"
                "                  lorimet discard side\n"
                '                or lorimet discard side --lesson "<what it taught>"\n') in text
        assert text.count("--lesson") == 1, text
        assert "main2 (" not in text and "discard main2" not in text
    finally:
        agent.close()


# Deleting a branch git merged is how a feature ends: memory followed the merge, so the orphan
# it leaves is merged, and the advice is a discard without a lesson, given once.
@pytest.mark.parametrize("merge,written_on_main,result_word", [
    (["merge", "-q", "fz"], False, "fast-forward"),
    (["merge", "-q", "--no-ff", "-m", "join fz", "fz"], False, "fast-forward"),
    (["merge", "-q", "--no-ff", "-m", "join fz", "fz"], True, "merged"),
])
def test_a_branch_git_merged_and_deleted_is_a_merged_orphan(user, tmp_path, merge, written_on_main,
                                                            result_word):
    data, env = user
    repo = repository(tmp_path, "main")
    first_commit(repo)
    agent = Client(env, repo, command=("mcp", "--namespace", "shop")).start("claude-code")
    try:
        assert result(agent, "lorimet_get", key="x")["current_branch"] == "main"
        git(repo, "checkout", "-q", "-b", "fz")
        assert result(agent, "lorimet_put", key="x", value="from fz")["branch"] == "fz"
        (repo / "fz.txt").write_text("fz\n")
        git(repo, "add", "fz.txt")
        git(repo, "commit", "-q", "-m", "fz")
        git(repo, "checkout", "-q", "main")
        assert notes(result(agent, "lorimet_get", key="x")) == ["memory switched to `main` with git"]
        if written_on_main:
            assert result(agent, "lorimet_put", key="y", value="on main")["branch"] == "main"
        git(repo, *merge)
        assert notes(result(agent, "lorimet_get", key="x")) == [
            f"memory merged `fz` into `main` with git ({result_word})"]
        git(repo, "branch", "-q", "-d", "fz")
        text, view = autopilot_status(env, repo)
        assert view["orphans"] == [{
            "branch": "fz", "why": "git branch deleted; memory was merged: main already holds its head",
            "merge_then_discard": [], "discard": "lorimet discard fz", "merged": True}]
        assert ("\n  orphan        fz (git branch deleted; memory was merged: main already holds its "
                "head)\n                  lorimet discard fz\n  journal ") in text, text
        assert text.count("lorimet discard fz") == 1 and "lesson" not in text, text
    finally:
        agent.close()


def test_a_git_branch_named_like_a_credential_is_not_followed(user, tmp_path):
    data, env = user
    repo = repository(tmp_path, "main")
    first_commit(repo)
    token = "ghp_aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uVwXyZ"
    agent = Client(env, repo, command=("mcp", "--namespace", "shop")).start("claude-code")
    try:
        assert result(agent, "lorimet_get", key="x")["current_branch"] == "main"
        told = "git is on a branch whose name looks like a credential: memory does not " \
               "follow it and stays on `main`"
        for branch in (token, "deploy/Zq8wX3vB6nM1kL4jH7gF2sD5aP9oI0uYt"):
            git(repo, "checkout", "-q", "-b", branch)
            moved = result(agent, "lorimet_get", key="x")
            assert moved["current_branch"] == "main" and notes(moved) == [told], moved
            git(repo, "checkout", "-q", "main")
            assert notes(result(agent, "lorimet_get", key="x")) == []
        branches = subprocess.run([LORIMET, "--json", "branches"], env=env, cwd=repo,
                                  capture_output=True, timeout=60, text=True)
        assert branches.returncode == 0, branches
        status = subprocess.run([LORIMET, "autopilot", "status"], cwd=repo,
                                env=dict(env, LORIMET_NAMESPACE="shop"),
                                capture_output=True, timeout=60, text=True)
        assert status.returncode == 0, status
        assert told in status.stdout, status.stdout
        for shown in (branches.stdout, status.stdout):
            assert "aB3cD4eF5gH6" not in shown and "Zq8wX3vB6nM1" not in shown, shown
    finally:
        agent.close()
    stopped = subprocess.run([LORIMET, "stop"], env=env, cwd=repo, capture_output=True, timeout=60)
    assert stopped.returncode == 0, stopped
    for path in data.iterdir():
        if path.is_file():
            kept = path.read_bytes()
            assert b"aB3cD4eF5gH6" not in kept and b"Zq8wX3vB6nM1" not in kept, path
