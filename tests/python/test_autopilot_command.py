"""`lorimet autopilot status|on|off|rules|check` through the installed command, on a machine of
the test's own (the `machine` fixture of the `init` tests) with a repository folder to work in.
The rules listing is compared with golden files in tests/python/golden/
(LORIMET_UPDATE_GOLDEN=1 rewrites them)."""
import json
import os
import pathlib
import subprocess

import pytest

from daemon_helpers import LORIMET, endpoint
from test_mcp_proxy import Client
from test_init import Machine, ordered

GOLDEN = pathlib.Path(__file__).parent / "golden"
FILE = "lorimet-autopilot.toml"
RISKY_RM = "risky: matches `recursive-delete` (destructive file operations); memory would be forked before it runs\n"
NOT_RISKY = "not risky: no rule matches; memory would not be forked\n"


@pytest.fixture
def machine(tmp_path):
    m = Machine(tmp_path)
    assert m.private()
    m.data = tmp_path / "data"
    m.env["LORIMET_DATA_DIR"] = str(m.data)
    # The installed command imports the module of the build under test, when there is one.
    if os.environ.get("LORIMET_BUILD_DIR"):
        m.env["PYTHONPATH"] = os.path.join(os.environ["LORIMET_BUILD_DIR"], "python")
    m.git()
    yield m
    m.run("stop")


def not_inside(folder):
    return (f"lorimet: {folder} is not inside a repository (no `.git` above it). Autopilot is per "
            "repository; run this from inside one.\n")


def check_golden(name, text):
    path = GOLDEN / name
    if os.environ.get("LORIMET_UPDATE_GOLDEN"):
        GOLDEN.mkdir(exist_ok=True)
        path.write_bytes(text.encode())
    assert text == path.read_bytes().decode(), name


# -- status ------------------------------------------------------------------------------------

def test_status_with_and_without_a_daemon_and_outside_a_repository(machine):
    (machine.repo / FILE).write_text("enabled = true\n")
    quiet = machine.run("autopilot", "status")
    assert (quiet.returncode, quiet.stderr) == (0, "")
    assert quiet.stdout.startswith(f"autopilot for {machine.repo} (project `repo`)\n  state         on: ")
    assert quiet.stdout.endswith(
        "\n  daemon        not running; open forks, orphans and the journal are shown while one is\n")
    js = machine.run("--json", "autopilot", "status")
    assert js.returncode == 0 and js.stdout.count("\n") == 1
    report = json.loads(js.stdout)
    assert (report["op"], report["root"], report["daemon"]) == ("autopilot status", str(machine.repo), None)
    assert report["file"]["present"] and report["file"]["enabled"]

    assert machine.run("put", "k", "v").returncode == 0
    assert endpoint(machine.data)
    served = machine.run("autopilot", "status")
    assert served.returncode == 0
    assert "\n  daemon        connected\n  open forks    none\n" in served.stdout
    js = json.loads(machine.run("--json", "autopilot", "status").stdout)
    assert js["daemon"]["open"] == [] and js["daemon"]["namespace"] == "repo"

    outside = machine.root / "elsewhere"
    outside.mkdir()
    for args in (["autopilot", "status"], ["--json", "autopilot", "status"]):
        refused = machine.run(*args, cwd=outside)
        assert (refused.returncode, refused.stdout) == (1, "")
    assert machine.run("autopilot", "status", cwd=outside).stderr == not_inside(outside)


# -- on and off --------------------------------------------------------------------------------

def test_on_outside_a_repository_while_check_answers_there(machine):
    outside = machine.root / "elsewhere"
    outside.mkdir()
    refused = machine.run("autopilot", "on", cwd=outside)
    assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", not_inside(outside))
    checked = machine.run("autopilot", "check", "rm -rf build", cwd=outside)
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, RISKY_RM, "")


def test_a_policy_that_switches_autopilot_off_refuses_on_only(machine):
    (machine.repo / FILE).write_text("enabled = false\n")
    policy = machine.root / "policy.toml"
    policy.write_text("autopilot = false\n")
    refused = machine.run("autopilot", "on", LORIMET_POLICY_FILE=str(policy))
    assert (refused.returncode, refused.stdout) == (1, "")
    assert "switched off by the machine policy" in refused.stderr and str(policy) in refused.stderr
    assert (machine.repo / FILE).read_text() == "enabled = false\n"
    for args in (["autopilot", "off"], ["autopilot", "status"], ["autopilot", "rules"],
                 ["autopilot", "check", "ls"]):
        done = machine.run(*args, LORIMET_POLICY_FILE=str(policy))
        assert (done.returncode, done.stderr) == (0, ""), args


def test_on_and_off_need_the_project_file(machine):
    for action in ("on", "off"):
        refused = machine.run("autopilot", action)
        assert (refused.returncode, refused.stdout) == (1, "")
        assert refused.stderr == (f"lorimet: {machine.repo} has no {FILE}. "
                                  "`lorimet init --project --autopilot` writes one.\n")
    assert sorted(p.name for p in machine.repo.iterdir()) == [".git"]


def test_on_twice_then_off(machine):
    project = machine.repo / FILE
    project.write_text("# ours\nenabled = false # for now\n\n[fork]\nmax_files = 3\n")
    line = f"autopilot is on for {machine.repo} ({FILE})\n"
    first = machine.run("autopilot", "on", cwd=machine.repo / ".git")
    assert (first.returncode, first.stdout, first.stderr) == (0, line, "")
    assert project.read_text() == "# ours\nenabled = true\n\n[fork]\nmax_files = 3\n"
    os.utime(project, ns=(1_000_000_000, 1_000_000_000))
    again = machine.run("autopilot", "on")
    assert (again.returncode, again.stdout) == (0, line)
    assert project.stat().st_mtime_ns == 1_000_000_000

    off = machine.run("--json", "autopilot", "off")
    assert (off.returncode, off.stderr) == (0, "")
    assert ordered(off.stdout) == [("op", "autopilot off"), ("file", str(project)), ("enabled", False)]
    assert "enabled = false\n" in project.read_text()
    on = machine.run("--json", "autopilot", "on")
    assert json.loads(on.stdout) == {"op": "autopilot on", "file": str(project), "enabled": True}


def test_on_in_a_file_autopilot_cannot_use(machine):
    # A refused `on` leaves the file byte for byte: mending its other fault later must not
    # switch autopilot on unasked. `off` is never refused and writes `enabled = false` even in
    # a file autopilot cannot use, so it stays off once mended.
    project = machine.repo / FILE
    for text, why in (("enabled = false\nspeed = 3\n", "unknown field `speed`"),
                      ('enabled = false\n[fork]\ncheck = "make\\ntest"\n',
                       "the check command must be one line"),
                      ("speed = 3\n", "unknown field `speed`"),
                      ("# ours\r\nenabled = 0 # not yet\r\nspeed = 3\r\n", "unknown field `speed`")):
        project.write_bytes(text.encode())
        os.utime(project, ns=(1_000_000_000, 1_000_000_000))
        refused = machine.run("autopilot", "on")
        assert (refused.returncode, refused.stdout) == (1, "")
        assert refused.stderr.startswith(f"lorimet: autopilot stays off for {machine.repo}: {project}")
        assert why in refused.stderr
        assert project.read_bytes() == text.encode()
        assert project.stat().st_mtime_ns == 1_000_000_000
        status = json.loads(machine.run("--json", "autopilot", "status").stdout)
        assert status["follows_git"] is False
        off = machine.run("autopilot", "off")
        assert (off.returncode, off.stdout) == (0, f"autopilot is off for {machine.repo} ({FILE})\n"), off.stderr
        assert b"enabled = false" in project.read_bytes()
        # Once mended, the file is off as asked.
        project.write_bytes(project.read_bytes().replace(b"speed = 3", b"").replace(b"\\n", b" "))
        assert json.loads(machine.run("--json", "autopilot", "status").stdout)["file"]["enabled"] is False


def test_a_file_that_is_not_toml_is_left_as_it_was_by_on_and_switched_off_by_off(machine):
    project = machine.repo / FILE
    project.write_text("enabled = = true\n")
    refused = machine.run("autopilot", "on")
    assert refused.returncode == 1
    assert refused.stderr.startswith("lorimet: the autopilot file is not valid TOML: ")
    assert project.read_text() == "enabled = = true\n"
    # `off` is never refused: `enabled = false` is written all the same, and nothing else of the
    # file is lost, so it is off once mended.
    line = f"autopilot is off for {machine.repo} ({FILE})\n"
    for text, written in [
        ("# ours\nenabled = true\nspeed = = 3\n[fork]\nmax_files = 3\n",
         "# ours\nenabled = false\nspeed = = 3\n[fork]\nmax_files = 3\n"),
        ("[fork\nmax_files = 3\n", "enabled = false\n[fork\nmax_files = 3\n"),
        ("[enabled]\nx = 1\n", "enabled = false\n[enabled]\nx = 1\n"),
    ]:
        project.write_text(text)
        off = machine.run("autopilot", "off")
        assert (off.returncode, off.stdout, off.stderr) == (0, line, ""), text
        assert project.read_text() == written
        again = machine.run("--json", "autopilot", "off")
        assert (again.returncode, json.loads(again.stdout)["enabled"]) == (0, False)
        assert project.read_text() == written
    project.write_text(project.read_text().replace("[enabled]\nx = 1\n", ""))  # mended
    assert json.loads(machine.run("--json", "autopilot", "status").stdout)["file"]["enabled"] is False


# -- rules and check ---------------------------------------------------------------------------

@pytest.mark.parametrize("command,rule,family", [
    ("git push --force origin main", "history-rewrite", "history rewriting"),
    ("rm -rf build", "recursive-delete", "destructive file operations"),
    ("ls", None, None),
])
def test_check_with_the_built_in_rules(machine, command, rule, family):
    text = machine.run("autopilot", "check", command)
    expected = f"risky: matches `{rule}` ({family}); memory would be forked before it runs\n" \
        if rule else NOT_RISKY
    assert (text.returncode, text.stdout, text.stderr) == (0, expected, "")
    js = machine.run("--json", "autopilot", "check", command)
    assert ordered(js.stdout) == [("op", "autopilot check"), ("command", command),
                                  ("risky", rule is not None), ("rule", rule), ("family", family)]


def test_check_with_the_projects_rules(machine):
    project = machine.repo / FILE
    project.write_text('[fork]\nignore_rules = ["history-rewrite"]\nextra_rules = ["make\\\\s+deploy"]\n')
    assert machine.run("autopilot", "check", "git push --force origin main").stdout == NOT_RISKY
    deploy = machine.run("--json", "autopilot", "check", "make  deploy")
    assert json.loads(deploy.stdout) == {"op": "autopilot check", "command": "make  deploy",
                                         "risky": True, "rule": "project",
                                         "family": "this project's own rules"}
    # A built-in rule that matches first still names itself.
    assert machine.run("autopilot", "check", "rm -rf build && make deploy").stdout == RISKY_RM

    # A file that cannot be used: the built-in rules, without a word about the file.
    project.write_text("enabled = = true\n[fork]\nignore_rules = [\"history-rewrite\"]\n")
    fallback = machine.run("autopilot", "check", "git push --force origin main")
    assert (fallback.returncode, fallback.stderr) == (0, "")
    assert fallback.stdout.startswith("risky: matches `history-rewrite`")


def test_rules_listing(machine):
    plain = machine.run("autopilot", "rules", "--color", "never")
    assert (plain.returncode, plain.stderr) == (0, "")
    assert "\x1b" not in plain.stdout
    check_golden("autopilot_rules.txt", plain.stdout)
    coloured = machine.run("--color", "always", "autopilot", "rules")
    assert coloured.returncode == 0 and "\x1b[" in coloured.stdout
    check_golden("autopilot_rules_colour.txt", coloured.stdout)

    lines = plain.stdout.splitlines()
    assert lines[0].startswith("A shell command matching any of these is risky")
    rules = [l for l in lines if l.startswith("  ") and " e.g. " in l]
    assert rules and all(l.index(" e.g. ") == 22 or len(l.split()[0]) > 20 for l in rules)
    js = machine.run("--json", "autopilot", "rules")
    listing = json.loads(js.stdout)
    assert listing["op"] == "autopilot rules"
    assert [r["name"] for r in listing["rules"]] == [l.split()[0] for l in rules]
    assert [k for k, _ in ordered(js.stdout)[1][1][0]] == ["name", "family", "pattern", "example"]


# -- a project pattern that does not compile ---------------------------------------------------

def test_a_pattern_that_does_not_compile_is_skipped_and_named(machine):
    (machine.repo / FILE).write_text('[fork]\nextra_rules = ["(a)\\\\1", "make\\\\s+deploy"]\n')
    why = "`(a)\\1` is not a valid pattern: invalid escape sequence: \\1"

    status = machine.run("autopilot", "status")
    assert (status.returncode, status.stderr) == (0, "")
    assert (f"\n  rules         1 of this project's own, 0 built-in switched off\n"
            f"  skipped rule  {why}\n  policy        ") in status.stdout
    report = json.loads(machine.run("--json", "autopilot", "status").stdout)
    assert report["file"]["skipped_rules"] == [{"pattern": "(a)\\1", "error": why}]
    assert report["state"].startswith("on: ")
    for args in (["doctor"], ["doctor", "--verbose"]):
        doctor = machine.run(*args)
        assert doctor.returncode == 0, doctor.stderr
        assert f"\n  autopilot     on: " in doctor.stdout and f"\n  skipped rule  {why}\n" in doctor.stdout
    doctor = json.loads(machine.run("--json", "doctor").stdout)
    assert doctor["autopilot"]["file"]["skipped_rules"] == report["file"]["skipped_rules"]

    # `autopilot check` still refuses the set, naming the pattern.
    checked = machine.run("autopilot", "check", "rm -rf build")
    assert (checked.returncode, checked.stdout, checked.stderr) == (1, "", f"lorimet: {why}\n")

    # The hook forks by the built-in rules and the project's good pattern all the same.
    def hook(**event):
        event["cwd"] = str(machine.repo)
        done = subprocess.run([LORIMET, "autopilot", "hook", "--client", "claude-code"],
                              input=json.dumps(event), capture_output=True, text=True,
                              env=machine.env, cwd=machine.repo, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")

    agent = Client(machine.env, machine.repo, command=("mcp",)).start("claude-code")
    try:
        # Its first tool call opens its session in the daemon.
        assert agent.call("lorimet_get", key="k")["structuredContent"]["current_branch"] == "main"
        for n, (command, rule) in enumerate([("rm -rf build", "recursive-delete"),
                                             ("make deploy", "project")]):
            hook(hook_event_name="PreToolUse", tool_name="Bash", tool_use_id=f"t{n}",
                 tool_input={"command": command})
            told = agent.call("lorimet_get", key="k")["structuredContent"]
            assert told["current_branch"] == "autopilot/main/1", command
            assert [note["rule"] for note in told["autopilot"]] == [rule]
            hook(hook_event_name="PostToolUse", tool_name="Bash", tool_use_id=f"t{n}",
                 tool_response={"stdout": "exit: 0"})
            assert agent.call("lorimet_get", key="k")["structuredContent"]["current_branch"] == "main"
    finally:
        agent.close()


# -- patterns beyond the limit of 50 -----------------------------------------------------------

def test_patterns_beyond_the_limit_are_named_and_not_counted(machine):
    # The 51st pattern would make `make deploy` risky; it is past the limit, so it does nothing,
    # and every report says so. The 52nd would not compile: it is named for the limit all the same.
    extra = [f"word{i}" for i in range(50)] + ["make\\s+deploy", "(unclosed"]
    (machine.repo / FILE).write_text("[fork]\nextra_rules = [" + ", ".join(f"'{p}'" for p in extra) + "]\n")
    beyond = [{"pattern": p, "error": f"`{p}` is beyond the limit of 50 patterns in `extra_rules`"}
              for p in ("make\\s+deploy", "(unclosed")]
    lines = "".join(f"  skipped rule  {b['error']}\n" for b in beyond)

    status = machine.run("autopilot", "status")
    assert (status.returncode, status.stderr) == (0, "")
    assert ("\n  rules         50 of this project's own, 0 built-in switched off\n" + lines
            + "  policy        ") in status.stdout
    report = json.loads(machine.run("--json", "autopilot", "status").stdout)
    assert report["file"]["skipped_rules"] == beyond
    assert len(report["file"]["extra_rules"]) == 52
    doctor = machine.run("doctor")
    assert doctor.returncode == 0 and lines in doctor.stdout, doctor.stdout
    assert json.loads(machine.run("--json", "doctor").stdout)["autopilot"]["file"]["skipped_rules"] == beyond

    # `check` answers as before (the 51st matches nothing), and names what it left out: a note on
    # standard error, or a list beside the answer in JSON.
    checked = machine.run("autopilot", "check", "make deploy")
    assert (checked.returncode, checked.stdout) == (0, NOT_RISKY)
    assert checked.stderr == "".join(f"lorimet: skipped rule: {b['error']}\n" for b in beyond)
    assert machine.run("autopilot", "check", "echo word49").stdout.startswith("risky: matches `project`")
    js = machine.run("--json", "autopilot", "check", "make deploy")
    assert (js.returncode, js.stderr) == (0, "")
    assert json.loads(js.stdout) == {"op": "autopilot check", "command": "make deploy", "risky": False,
                                     "rule": None, "family": None, "skipped_rules": beyond}
