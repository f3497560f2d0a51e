"""`lorimet run`: batch scripts on a throwaway in-memory store, run with the installed command."""
import json
import os
import pty
import shutil
import subprocess

import pytest

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"


def clean_env(tmp_path):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_COLOR", "CI", "TERM", "LORIMET_POLICY_FILE", "LORIMET_NAMESPACE")}
    env.update(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"))
    return env


def lorimet(tmp_path, *args, input=None, stdout=subprocess.PIPE):
    return subprocess.run([LORIMET, *args], stdout=stdout, stderr=subprocess.PIPE,
                          env=clean_env(tmp_path), input=input, cwd=tmp_path, timeout=60,
                          check=False)


def run_script(tmp_path, text, *flags):
    """The script piped in on standard input; (status, stdout, stderr) as text."""
    data = text.encode() if isinstance(text, str) else text
    out = lorimet(tmp_path, *flags, "run", "-", input=data)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def values(stdout):
    """The `value` of every `get` in a --json run's array (None where nothing was found)."""
    return [r.get("value") for r in json.loads(stdout) if r["op"] == "get"]


# -- what runs, and what a line means --------------------------------------------------------

@pytest.mark.parametrize("text,flags,status,stdout", [
    # Blank and comment lines only: nothing in text, an empty array in JSON.
    ("", [], 0, ""),
    ("\n# only a comment\n   \t\n  # indented\n", [], 0, ""),
    ("\n# only a comment\n", ["--json"], 0, "[]\n"),
    # A line ending in carriage return and line feed loses both.
    ("put a b\r\nget a\r\n", [], 0, None),
])
def test_empty_and_blank_scripts(tmp_path, text, flags, status, stdout):
    code, out, err = run_script(tmp_path, text, *flags)
    assert (code, err) == (status, "")
    if stdout is not None:
        assert out == stdout
    else:
        assert out.splitlines()[-1] == "b"


@pytest.mark.parametrize("script,flags,got", [
    # A number sign starts a comment outside quotes unless escaped, also in the middle of a word.
    ('put a "x # y"\n'
     "put b c#d\n"
     "put c c\\#d   # the sign stays\n"
     "put d 'p # q'\n"
     "get a\nget b\nget c\nget d\n", [], ["x # y", "c", "c#d", "p # q"]),
    # A line's own branch must have been made by an earlier line; the rest stay on main.
    ("put k main-value\n"
     "fork feature\n"
     "-b feature put k feature-value\n"
     "--branch feature get k\n"
     "get k\n", [], ["feature-value", "main-value"]),
    # The global --branch is the script's default; the store starts with main only.
    ("-b main fork feature\nput k v\n-b main get k\nget k\n", ["--branch", "feature"],
     [None, "v"]),
])
def test_what_the_lines_store(tmp_path, script, flags, got):
    code, out, err = run_script(tmp_path, script, "--json", *flags)
    assert (code, err) == (0, "")
    assert values(out) == got


def test_each_line_prints_right_after_it_runs(tmp_path):
    code, out, err = run_script(tmp_path, "put a x\nget a\n")
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert lines[0].startswith("put a on main @ ") and lines[1] == "x"


def test_json_is_one_array_of_every_lines_value(tmp_path):
    code, out, err = run_script(tmp_path, "put a x\nget a\nget missing\n", "--json")
    assert (code, err) == (0, "")
    assert out.count("\n") == 1 and out.endswith("\n")
    results = json.loads(out)
    assert [r["op"] for r in results] == ["put", "get", "get"]
    assert results[1]["value"] == "x" and results[2]["found"] is False


def test_a_file_script_runs_the_same_and_nothing_is_kept(tmp_path):
    (tmp_path / "s.txt").write_text("put a x\n")
    first = lorimet(tmp_path, "run", "s.txt")
    assert first.returncode == 0 and first.stdout.startswith(b"put a on main @ ")
    again = lorimet(tmp_path, "--json", "run", "-", input=b"get a\n")
    assert json.loads(again.stdout)[0]["found"] is False
    assert not (tmp_path / "xdg").exists()


# -- failures ---------------------------------------------------------------------------------

@pytest.mark.parametrize("text,stdout_lines,error", [
    ('put a "x # y\n', 0, "line 1: line ends inside an unclosed quote"),
    ("put a x\\\n", 0, "line 1: line ends with a trailing backslash"),
    # Blank and comment lines count.
    ("\n# note\nput a 'open\n", 0, "line 3: line ends inside an unclosed quote"),
    # The lines before the failing one have run and printed; the ones after it do not run.
    ("put a x\nfork a-b\nfork a-b\nput after y\n", 2, "line 3: "),
    ("put a x\nwatch\nput b y\n", 1, "line 2: `watch` cannot be used inside a script"),
])
def test_the_first_failing_line_stops_the_script(tmp_path, text, stdout_lines, error):
    code, out, err = run_script(tmp_path, text)
    assert code == 1
    assert len(out.splitlines()) == stdout_lines
    assert err.startswith("lorimet: " + error) and err.count("\n") == 1


def test_a_task_the_board_turns_down_fails_its_line(tmp_path):
    for flags in ([], ["--json"]):
        code, out, err = run_script(tmp_path, "task add T --id t\ntask done t\ntask claim t\n"
                                              "put after y\n", *flags)
        assert code == 1
        # The lines before it printed as they ran; a JSON run prints its array only at the end.
        assert len(out.splitlines()) == (0 if flags else 2)
        message = json.loads(err)["error"] if flags else err.removeprefix("lorimet: ")
        assert message.startswith("line 3: ") and message.rstrip("\n").endswith(
            ":task:t is already done"), err
    assert "after" not in out


@pytest.mark.parametrize("line", [
    "run other.txt", "mcp", "tools --format openai", "call lorimet_get", "init", "autopilot status",
    "doctor", "crash-writer --progress p", "serve", "stop", "completions bash", "watch", "brain",
    "demo",
])
def test_local_subcommands_are_refused(tmp_path, line):
    code, out, err = run_script(tmp_path, f"put a x\n\n{line}\n")
    name = line.split()[0]
    assert code == 1 and out.startswith("put a on main @ ")
    assert err == f"lorimet: line 3: `{name}` cannot be used inside a script\n"


def test_a_parse_error_is_the_parsers_first_line(tmp_path):
    direct = lorimet(tmp_path, "get")
    first = direct.stderr.decode().splitlines()[0].strip()
    assert first
    code, out, err = run_script(tmp_path, "\n# c\nget\n")
    assert (code, out) == (1, "")
    assert err == f"lorimet: line 3: {first}\n"
    code, _, err = run_script(tmp_path, "put --help\n")
    assert code == 1 and err.startswith("lorimet: line 1: ") and err.count("\n") == 1


def test_plan_files_are_not_read_by_a_script(tmp_path):
    (tmp_path / ".git").mkdir()
    (tmp_path / "lorimet-plan.toml").write_text('[[task]]\nid = "a"\ntitle = "A"\n')
    code, out, err = run_script(tmp_path, "plan show\n", "--json")
    assert (code, err) == (0, ""), err
    refusal = ("a plan file is read where it is, before the command is sent; run "
               "`lorimet plan` from the project")
    for action in ("check", "new --template feature", "templates", "write"):
        code, out, err = run_script(tmp_path, f"put a x\nplan {action}\n")
        assert code == 1 and out.startswith("put a on main @ ")
        assert err == f"lorimet: line 2: {refusal}\n"


def test_json_failure_writes_nothing_on_standard_output(tmp_path):
    code, out, err = run_script(tmp_path, "put a x\nwatch\n", "--json")
    assert (code, out) == (1, "")
    assert json.loads(err) == {"error": "line 2: `watch` cannot be used inside a script"}


@pytest.mark.parametrize("path,shown", [
    ("missing.txt", "missing.txt"),
    ("./sub/../missing.txt", "./sub/../missing.txt"),  # the path exactly as passed
])
def test_a_missing_script_file(tmp_path, path, shown):
    out = lorimet(tmp_path, "run", path)
    assert out.returncode == 1 and out.stdout == b""
    assert out.stderr.decode() == (f"lorimet: cannot read `{shown}`: No such file or directory "
                                   "(os error 2)\n")


def test_a_script_that_is_not_utf8_runs_nothing(tmp_path):
    text = b"put a x\nput b \xff\n"
    (tmp_path / "bad.txt").write_bytes(text)
    out = lorimet(tmp_path, "run", "bad.txt")
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr == b"lorimet: cannot read `bad.txt`: stream did not contain valid UTF-8\n"
    code, out, err = run_script(tmp_path, text)
    assert (code, out) == (1, "")
    assert err == "lorimet: cannot read standard input: stream did not contain valid UTF-8\n"


def test_output_errors_carry_no_line_number(tmp_path):
    with open("/dev/full", "wb") as full:
        for flags in ([], ["--json"]):
            out = lorimet(tmp_path, *flags, "run", "-", input=b"\nput a x\n", stdout=full)
            assert out.returncode == 1
            err = out.stderr.decode()
            text = "cannot write output: No space left on device (os error 28)"
            assert err == (json.dumps({"error": text}, separators=(",", ":")) + "\n"
                           if flags else f"lorimet: {text}\n")


def test_a_terminal_on_standard_input_is_refused_at_once(tmp_path):
    master, slave = pty.openpty()
    try:
        out = subprocess.run([LORIMET, "run", "-"], stdin=slave, capture_output=True,
                             env=clean_env(tmp_path), timeout=60, check=False)
    finally:
        os.close(slave)
        os.close(master)
    assert out.returncode == 1 and out.stdout == b""
    assert out.stderr == (b"lorimet: reading a script from a terminal: pipe one in, or pass a "
                          b"file path\n")
