"""A memory budget through a daemon started with one: what a put says it evicted on each road
(the command line's line, its JSON, the put tool's answer), a put too large for the budget,
the task board and handoff notes that the budget leaves alone, and half-lives refused."""
import json
import re

import pytest

from daemon_helpers import Served, clean_env, lorimet

PUT = re.compile(r"put (\S+) on main @ [0-9a-f]{12}\n")
VALUE = "v" * 100
# A key of one byte holding VALUE, written by the command line (which signs it as
# `lorimet.by` = `lorimet-cli`): 128 + 1 + 100 + (10 + 11 + 48) accounted bytes.
ENTRY = 298


@pytest.fixture
def serve(tmp_path):
    """Starts `lorimet serve` with the options given on a fresh data directory; the daemon is
    stopped afterwards. Yields the starter and the environment commands run in."""
    data = tmp_path / "data"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data), LORIMET_NAMESPACE="shop")
    served = Served(data, env, tmp_path)
    yield served.start, env
    served.stop()


def run(env, cwd, *args):
    code, out, err = lorimet(*args, env=env, cwd=cwd)
    assert code == 0, err
    return out


def test_a_put_keeps_its_own_entry_and_says_what_it_evicted(serve, tmp_path):
    start, env = serve
    start("--memory-budget", str(4 * ENTRY))
    for key in "abcd":
        assert PUT.fullmatch(run(env, tmp_path, "put", key, VALUE, "--importance", "0.8"))
    # The fifth, at the default importance, stays; the oldest of the others goes, and the
    # line after the put's own says so.
    out = run(env, tmp_path, "put", "e", VALUE)
    lines = out.splitlines(keepends=True)
    assert PUT.fullmatch(lines[0]) and lines[1:] == ["evicted 1 entry over budget: a\n"], out
    assert run(env, tmp_path, "get", "e") == VALUE + "\n"
    assert json.loads(run(env, tmp_path, "--json", "get", "a"))["found"] is False

    # The JSON of the put names the keys and the eviction's commit: e, now the least important
    # entry besides f's own, goes.
    put = json.loads(run(env, tmp_path, "--json", "put", "f", VALUE))
    assert put["evicted"] == ["e"]
    assert re.fullmatch(r"[0-9a-f]{64}", put["eviction_commit"])
    assert json.loads(run(env, tmp_path, "--json", "log"))["commits"][0]["id"] == \
        put["eviction_commit"]

    # So does the put tool's answer, as `lorimet call` shows it.
    answer = json.loads(run(env, tmp_path, "call", "lorimet_put",
                            json.dumps({"key": "g", "value": VALUE})))
    assert answer["stored"] is True and answer["evicted"], answer
    for key in answer["evicted"]:
        assert json.loads(run(env, tmp_path, "--json", "get", key))["found"] is False
    assert json.loads(run(env, tmp_path, "--json", "get", "g"))["found"] is True

    # An entry larger than the whole budget is refused, and nothing is written.
    head = json.loads(run(env, tmp_path, "--json", "log"))["commits"][0]["id"]
    code, out, err = lorimet("put", "big", "x" * (4 * ENTRY), env=env, cwd=tmp_path)
    assert (code, out) == (1, "")
    assert err == (f"lorimet: the entry for `big` takes {128 + 3 + 4 * ENTRY + 69} bytes, more "
                   f"than the memory budget of {4 * ENTRY} bytes\n")
    assert json.loads(run(env, tmp_path, "--json", "log"))["commits"][0]["id"] == head


def test_the_task_board_and_handoff_notes_outlast_the_budget(serve, tmp_path):
    start, env = serve
    start("--memory-budget", "3000")
    assert "t1" in run(env, tmp_path, "task", "add", "an open task", "--id", "t1")
    run(env, tmp_path, "call", "lorimet_handoff",
        json.dumps({"summary": "storage chosen", "next": ["write the schema"]}))
    evicted = 0
    for i in range(20):
        out = run(env, tmp_path, "put", f"shop:note:{i:02}", "x" * 300, "--importance", "0.7")
        evicted += out.count("evicted ")
    assert evicted > 0
    assert "an open task" in run(env, tmp_path, "task", "list")
    briefing = json.loads(run(env, tmp_path, "call", "lorimet_resume", "{}"))
    assert briefing["latest_handoff"]["summary"] == "storage chosen"
    assert [t["id"] for t in briefing["open_tasks"]] == ["t1"]


@pytest.mark.parametrize("command", [["serve"], ["mcp"], ["mcp", "--ephemeral"]])
@pytest.mark.parametrize("half_life", ["nan", "inf", "-1", "0", "1e-300"])
def test_a_half_life_that_means_nothing_is_refused(tmp_path, command, half_life):
    env = clean_env(HOME=str(tmp_path), LORIMET_DATA_DIR=str(tmp_path / "data"))
    args = command[:1] + ["--half-life", half_life] + command[1:]
    code, out, err = lorimet(*args, "--memory-budget", "1000", env=env, cwd=tmp_path)
    assert (code, out) == (1, "")
    assert (f"error: invalid value '{half_life}' for '--half-life <COMMITS>': expected a finite "
            "number of at least 0.001") in err, err
    assert not (tmp_path / "data").exists()
