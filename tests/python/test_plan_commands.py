"""`plan check`, `plan new` and `plan templates`: the plan actions that stay on this machine,
run with the installed command from a fresh project."""
import json
import os
import shutil
import subprocess

import pytest

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"
BUILT_IN = ["feature", "bugfix", "refactor", "upgrade", "tests"]
HINT = "; write one, or start from a template with `lorimet plan new --template <name>`"
FILL_IN = ("  fill in each empty `accept` with a command that exits 0 when that task is done, "
           "then run `lorimet plan write`\n")


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A fresh repository, with the data directory below tmp_path."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    root = tmp_path / "project"
    (root / ".git").mkdir(parents=True)
    return root


def lorimet(cwd, *args, data_home=True):
    """(status, stdout, stderr) as text. Without data_home no data directory can be chosen."""
    drop = {"NO_COLOR", "CI", "TERM", "LORIMET_POLICY_FILE", "LORIMET_NAMESPACE"}
    if not data_home:
        drop |= {"HOME", "XDG_DATA_HOME"}
    env = {k: v for k, v in os.environ.items() if k not in drop}
    out = subprocess.run([LORIMET, *args], capture_output=True, cwd=cwd, env=env, timeout=60,
                         check=False)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def one_json_line(text):
    assert text.endswith("\n") and text.count("\n") == 1
    return json.loads(text)


def task(id, depends_on=(), accept=None):
    text = f'[[task]]\nid = "{id}"\ntitle = "Do {id}"\n'
    if depends_on:
        text += "depends_on = [" + ", ".join(f'"{d}"' for d in depends_on) + "]\n"
    if accept is not None:
        text += f'accept = "{accept}"\n'
    return text


def user_plans(tmp_path):
    folder = tmp_path / "xdg" / "lorimet" / "plans"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


# -- plan check ------------------------------------------------------------------------------

@pytest.mark.parametrize("plan,text", [
    (task("only"),
     "lorimet-plan.toml: 1 task, no cycle, 0 with an acceptance command\n"
     "  ready first: only\n"),
    (task("a") + task("b", ["a"], accept="true") + task("c"),
     "lorimet-plan.toml: 3 tasks, no cycle, 1 with an acceptance command\n"
     "  ready first: a, c\n"),
    # Ids outside the plan count as tasks already on the board: sorted, each once.
    (task("first", ["z-board", "a-board"]) + task("second", ["first", "a-board"]),
     "lorimet-plan.toml: 2 tasks, no cycle, 0 with an acceptance command\n"
     "  ready first: none\n"
     "  depends on tasks that must already be on the board: a-board, z-board\n"),
])
def test_plan_check_text(project, plan, text):
    (project / "lorimet-plan.toml").write_text(plan)
    assert lorimet(project, "plan", "check") == (0, text, "")


@pytest.mark.parametrize("plan,expected", [
    (task("only"),
     {"op": "plan check", "file": "lorimet-plan.toml", "ok": True, "tasks": 1,
      "ready_first": ["only"], "with_acceptance": 0, "outside": []}),
    (task("first", ["z-board", "a-board"]) + task("second", ["first", "a-board"], accept="make"),
     {"op": "plan check", "file": "lorimet-plan.toml", "ok": True, "tasks": 2,
      "ready_first": [], "with_acceptance": 1, "outside": ["a-board", "z-board"]}),
])
def test_plan_check_json(project, plan, expected):
    (project / "lorimet-plan.toml").write_text(plan)
    code, out, err = lorimet(project, "--json", "plan", "check")
    assert (code, err) == (0, "")
    got = one_json_line(out)
    assert got == expected and list(got) == list(expected)


def test_plan_check_failures(project):
    code, out, err = lorimet(project, "plan", "check")
    assert (code, out) == (1, "")
    missing = f"cannot read {project}/lorimet-plan.toml: No such file or directory (os error 2)"
    assert err == f"lorimet: {missing}{HINT}\n"
    # A file named on the command line gets no hint.
    code, _, err = lorimet(project, "plan", "check", "other.toml")
    assert (code, err) == (1, f"lorimet: cannot read {project}/other.toml: No such file or "
                              "directory (os error 2)\n")
    (project / "plan.toml").write_text(task("a", ["b"]) + task("b", ["a"]))
    code, out, err = lorimet(project, "plan", "check", "sub/../plan.toml")
    assert (code, out) == (1, "")
    assert err.startswith("lorimet: plan.toml: the plan has a cycle, so none of it could ever "
                          "be ready: ")
    code, _, err = lorimet(project, "--json", "plan", "check", "sub/../plan.toml")
    assert code == 1 and one_json_line(err)["error"].startswith("plan.toml: the plan has a cycle")


def test_plan_check_outside_the_project(project):
    above = project.parent / "above.toml"
    above.write_text(task("a"))
    assert lorimet(project, "plan", "check", "../above.toml") == (
        0, f"{above}: 1 task, no cycle, 0 with an acceptance command\n  ready first: a\n", "")
    above.write_text(task("a", accept="true"))
    code, _, err = lorimet(project, "plan", "check", "../above.toml")
    assert code == 1 and err.startswith(f"lorimet: {above} is outside this project ({project})")


# -- plan new --------------------------------------------------------------------------------

def test_plan_new_writes_once_and_force_replaces(project):
    target = project / "lorimet-plan.toml"
    code, out, err = lorimet(project, "plan", "new", "--template", "feature")
    assert (code, err) == (0, "")
    assert out == f"wrote {target} from the `feature` template: 5 tasks\n" + FILL_IN
    written = target.read_text()
    assert lorimet(project, "plan", "check")[0] == 0

    code, out, err = lorimet(project, "plan", "new", "--template", "feature")
    assert (code, out) == (1, "")
    assert err == (f"lorimet: {target} is already there; write elsewhere, or pass --force to "
                   "replace it\n")
    target.write_text("edited by hand, and much longer than it was before " * 200)
    code, out, err = lorimet(project, "--json", "plan", "new", "--template", "feature", "--force")
    assert (code, err) == (0, "")
    got = one_json_line(out)
    assert got == {"op": "plan new", "template": "feature", "file": str(target), "tasks": 5}
    assert list(got) == ["op", "template", "file", "tasks"]
    assert target.read_text() == written


def test_plan_new_target_is_located_like_a_plan_file(project):
    (project / "sub").mkdir()
    code, out, _ = lorimet(project / "sub", "plan", "new", "--template", "bugfix", "../mine.toml")
    assert code == 0 and out.startswith(f"wrote {project}/mine.toml from the `bugfix` template:")
    assert lorimet(project / "sub", "plan", "new", "--template", "tests")[0] == 0
    assert (project / "lorimet-plan.toml").exists()


def test_plan_new_counts_tasks_in_the_plural_always(tmp_path, project):
    (user_plans(tmp_path) / "tiny.toml").write_text('description = "One"\n' + task("x"))
    code, out, _ = lorimet(project, "plan", "new", "--template", "tiny")
    assert code == 0 and out.startswith(f"wrote {project}/lorimet-plan.toml from the `tiny` "
                                        "template: 1 tasks\n")


@pytest.mark.parametrize("args,error", [
    (["--template", "Feature"],
     "there is no template `Feature`; the templates are: feature, bugfix, refactor, upgrade, "
     "tests"),
    (["--template", "feature", "no/such/folder/plan.toml"],
     "cannot write {project}/no/such/folder/plan.toml: No such file or directory (os error 2)"),
])
def test_plan_new_failures(project, args, error):
    code, out, err = lorimet(project, "plan", "new", *args)
    assert (code, out) == (1, "")
    assert err == f"lorimet: {error.format(project=project)}\n"
    assert not (project / "no").exists()
    assert not (project / "lorimet-plan.toml").exists()


def test_plan_new_does_not_write_through_a_dangling_link(project):
    elsewhere = project.parent / "elsewhere.toml"
    link = project / "lorimet-plan.toml"
    link.symlink_to(elsewhere)
    code, _, err = lorimet(project, "plan", "new", "--template", "feature")
    assert code == 1 and err == (f"lorimet: {link} is already there; write elsewhere, or pass "
                                 "--force to replace it\n")
    assert not elsewhere.exists()
    # Asked to, the write is a plain write in place, through the link.
    assert lorimet(project, "plan", "new", "--template", "feature", "--force")[0] == 0
    assert link.is_symlink() and elsewhere.read_text().startswith("description = ")


def test_plan_new_with_user_templates(tmp_path, project):
    folder = user_plans(tmp_path)
    mine = '# my own\ndescription = "Mine"\n' + task("one") + task("two", ["one"])
    (folder / "feature.toml").write_text(mine)
    (folder / "broken.toml").write_text("[[task]\n")
    code, out, _ = lorimet(project, "plan", "new", "--template", "feature")
    assert code == 0 and out.endswith(" template: 2 tasks\n" + FILL_IN)
    assert (project / "lorimet-plan.toml").read_text() == mine
    code, out, err = lorimet(project, "plan", "new", "--template", "broken", "b.toml")
    assert (code, out) == (1, "")
    assert err.startswith("lorimet: the template `broken` cannot be used: does not parse: ")
    assert err.endswith(f" ({folder}/broken.toml)\n")
    assert not (project / "b.toml").exists()


# -- plan templates --------------------------------------------------------------------------

def builtin_descriptions(project):
    code, out, _ = lorimet(project, "--json", "plan", "templates", data_home=False)
    assert code == 0
    return {t["name"]: t["description"] for t in one_json_line(out)["templates"]}


def test_plan_templates_built_in_only(project):
    code, out, err = lorimet(project, "plan", "templates", data_home=False)
    assert (code, err) == (0, "")
    lines = out.splitlines()
    desc = builtin_descriptions(project)
    assert lines[:-1] == [f"{n:<8}  {desc[n]}" for n in BUILT_IN]
    assert lines[-1] == ("start one with `lorimet plan new --template <name>`; add your own as "
                         ".toml files in the data directory's plans folder")


def test_plan_templates_with_a_data_directory_without_plans(tmp_path, project):
    code, out, _ = lorimet(project, "--data-dir", str(tmp_path / "dd"), "plan", "templates")
    assert code == 0 and out.endswith(f".toml files in {tmp_path}/dd/plans\n")
    assert len(out.splitlines()) == len(BUILT_IN) + 1


def test_plan_templates_with_user_templates(tmp_path, project):
    folder = user_plans(tmp_path)
    (folder / "bugfix.toml").write_text('description = "Our way"\n' + task("x"))
    (folder / "ünïcödé-plan.toml").write_text('description = "Accented"\n' + task("x"))
    (folder / "broken.toml").write_text('description = "Broken"\n' + task("a", ["a"]))
    (folder / "notes.TOML").write_text(task("x"))
    (folder / "old.toml.bak").write_text(task("x"))
    desc = builtin_descriptions(project)

    code, out, err = lorimet(project, "plan", "templates")
    assert (code, err) == (0, "")
    lines = out.splitlines()
    width = len("ünïcödé-plan")  # characters, not bytes
    assert lines[0] == f"{'feature':<{width}}  {desc['feature']}"
    assert lines[1] == f"{'bugfix':<{width}}  Our way  ({folder}/bugfix.toml)"
    assert [line.split()[0] for line in lines[:-1]] == [
        "feature", "bugfix", "refactor", "upgrade", "tests", "broken", "ünïcödé-plan"]
    assert lines[5].startswith(f"{'broken':<{width}}  cannot be used: ")
    assert lines[5].endswith(f" ({folder}/broken.toml)")
    assert lines[6] == f"ünïcödé-plan  Accented  ({folder}/ünïcödé-plan.toml)"
    assert lines[-1].endswith(f".toml files in {folder}")

    code, out, err = lorimet(project, "--json", "plan", "templates")
    assert (code, err) == (0, "")
    got = one_json_line(out)
    assert list(got) == ["op", "templates"] and got["op"] == "plan templates"
    by_name = {t["name"]: t for t in got["templates"]}
    assert all(list(t) == ["name", "description", "source", "problem"] for t in got["templates"])
    assert by_name["feature"] == {"name": "feature", "description": desc["feature"],
                                  "source": "built-in", "problem": None}
    assert by_name["bugfix"]["source"] == f"{folder}/bugfix.toml"
    assert isinstance(by_name["broken"]["problem"], str) and by_name["broken"]["problem"]
    assert "notes" not in by_name and "old.toml" not in by_name
