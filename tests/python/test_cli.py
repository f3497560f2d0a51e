"""The installed `lorimet` command and `run_cli`, run as a user would run them."""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"
ESC = "\x1b["
POLICY_TAIL = ("Lorimet stops rather than run with a machine-wide rule it cannot understand. "
               "An administrator would fix that file; `lorimet doctor` reports it in the "
               "meantime.\n")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_COLOR", "CI", "TERM", "LORIMET_POLICY_FILE", "LORIMET_NAMESPACE")}
    env.update(extra)
    return env


def lorimet(*args, env=None, input=None, cwd=None):
    return subprocess.run([LORIMET, *args], capture_output=True, env=env or clean_env(),
                          input=input, cwd=cwd, timeout=60, check=False)


def python_env(tmp_path):
    """An environment whose interpreter imports the module under test."""
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"))
    build = os.environ.get("LORIMET_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python")
    return env


def run_python(tmp_path, code):
    return subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True,
                          env=python_env(tmp_path), cwd=tmp_path, timeout=60, check=False)


# -- parsing, status and streams ------------------------------------------------------------

@pytest.mark.parametrize("args,status,stream", [
    (["--help"], 0, "stdout"),
    (["--version"], 0, "stdout"),
    (["--no-such-option"], 1, "stderr"),
    ([], 1, "stderr"),  # a bare `lorimet` shows its help, as a failure
])
def test_parse_outcomes(args, status, stream):
    out = lorimet(*args)
    assert out.returncode == status, out
    shown, silent = (out.stdout, out.stderr) if stream == "stdout" else (out.stderr, out.stdout)
    assert shown and not silent
    if args == ["--version"]:
        assert out.stdout == b"lorimet 0.3.0\n"


def test_help_into_a_reader_that_stops_early():
    out = subprocess.run(["bash", "-c", f"set -o pipefail; {LORIMET} --help | head -c1"],
                         capture_output=True, env=clean_env(), timeout=60, check=False)
    assert out.returncode == 0, out
    assert out.stdout == b"B" and out.stderr == b""


def test_closed_standard_output_keeps_the_commands_status():
    for args, status in ((["--help"], 0), (["--ephemeral", "put", "k", "v"], 1)):
        r, w = os.pipe()
        os.close(r)
        proc = subprocess.run([LORIMET, *args], stdout=w, stderr=subprocess.PIPE,
                              env=clean_env(), timeout=60, check=False)
        os.close(w)
        assert proc.returncode == status, proc
        assert b"Traceback" not in proc.stderr
        if status:
            assert proc.stderr == b"lorimet: cannot write output: Broken pipe (os error 32)\n"


def test_failure_lines():
    out = lorimet("--ephemeral", "--branch", "nope", "get", "k")
    assert out.returncode == 1 and out.stdout == b""
    assert out.stderr.startswith(b"lorimet: ") and out.stderr.endswith(b"\n")
    assert out.stderr.count(b"\n") == 1 and b"nope" in out.stderr
    text = out.stderr[len(b"lorimet: "):-1]

    js = lorimet("--json", "--ephemeral", "--branch", "nope", "get", "k")
    assert js.returncode == 1 and js.stdout == b""
    assert js.stderr == b'{"error":"' + text + b'"}\n'


def test_ttl_commits_is_said_to_expire_nothing():
    """`ttl_commits` is kept with the entry and never acted on, and its help says so in the
    words of the put tool's schema (tests/golden/tools*.json)."""
    said = ("A number of commits, stored with the entry (and part of its hash); Lorimet expires "
            "nothing on its account")
    help_text = lorimet("put", "--help").stdout.decode()
    assert f"--ttl-commits <TTL_COMMITS>\n          {said}\n" in help_text


# -- the policy gate --------------------------------------------------------------------------

def test_an_unreadable_policy_stops_commands_but_doctor_and_the_hook(tmp_path):
    policy = tmp_path / "policy.toml"
    policy.write_text("this is = = not toml\n")
    env = clean_env(LORIMET_POLICY_FILE=str(policy))

    out = lorimet("--ephemeral", "get", "k", env=env)
    assert out.returncode == 1 and out.stdout == b""
    err = out.stderr.decode()
    assert err.startswith(f"lorimet: the policy file {policy} could not be read: ")
    assert err.endswith("\n" + POLICY_TAIL)

    js = lorimet("--json", "--ephemeral", "get", "k", env=env)
    assert js.returncode == 1 and js.stderr.startswith(b'{"error":"the policy file ')

    doctor = lorimet("doctor", env=env)
    assert b"policy file" not in doctor.stderr  # it passed the gate

    for data in (b"", b"\xff\xfe not text", b"x" * (5 * 1024 * 1024)):
        hook = lorimet("autopilot", "hook", "--client", "claude-code", env=env, input=data)
        assert (hook.returncode, hook.stdout, hook.stderr) == (0, b"", b"")


# -- colour -----------------------------------------------------------------------------------

def on_a_terminal(args, env):
    """Runs the command with a pty as standard output; what it printed there."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([LORIMET, *args], stdout=slave, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=env)
        os.close(slave)
        chunks = []
        while True:
            ready, _, _ = select.select([master], [], [], 30)
            if not ready:
                break
            try:
                data = os.read(master, 65536)
            except OSError:  # the other side closed
                break
            if not data:
                break
            chunks.append(data)
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
        return b"".join(chunks).decode()
    finally:
        os.close(master)


FORK = ["--ephemeral", "fork", "x"]


@pytest.mark.parametrize("options,extra", [
    (["--color", "always", "--json"], {}),
    (["--color", "never"], {}),
    ([], {"NO_COLOR": "1"}),
    ([], {"CI": "true"}),
    ([], {"TERM": "dumb"}),
])
def test_no_colour(options, extra):
    env = clean_env(TERM="xterm-256color")
    env.update(extra)
    assert ESC not in on_a_terminal([*options, *FORK], env)


def test_colour_on_a_terminal_and_not_into_a_pipe():
    env = clean_env(TERM="xterm-256color")
    assert ESC in on_a_terminal(FORK, env)
    assert ESC.encode() not in lorimet(*FORK, env=env).stdout
    assert ESC.encode() in lorimet("--color", "always", *FORK, env=env).stdout


def test_each_call_in_one_process_follows_its_own_colour(tmp_path):
    code = (
        "import _lorimet, sys\n"
        "for colour in ('never', 'always', 'never'):\n"
        "    assert _lorimet.run_cli(['lorimet', '--color', colour, '--ephemeral', 'fork', 'x']) == 0\n"
    )
    out = run_python(tmp_path, code)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    assert [ESC in line for line in lines] == [False, True, False]


# -- the ephemeral road -----------------------------------------------------------------------

def test_ephemeral_keeps_nothing(tmp_path):
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"))
    put = lorimet("--ephemeral", "put", "k", "v", env=env, cwd=tmp_path)
    assert put.returncode == 0 and put.stdout.startswith(b"put k on main @ "), put
    get = lorimet("--ephemeral", "get", "k", env=env, cwd=tmp_path)
    assert (get.returncode, get.stdout, get.stderr) == (0, b"", b"")
    assert list(tmp_path.iterdir()) == []

    js = lorimet("--json", "--ephemeral", "put", "k", "v", env=env, cwd=tmp_path)
    assert js.stdout.startswith(b'{"op":"put",') and js.stdout.count(b"\n") == 1
    assert b" " not in js.stdout


def test_an_argument_that_is_not_utf8_reaches_the_grammar(tmp_path):
    # The interpreter would raise UnicodeEncodeError on such an argument; the grammar gets
    # its bytes and answers for itself.
    odd = os.fsencode(str(tmp_path)) + b"/\xff"
    for args in (["--ephemeral", "--data-dir", odd, "get", "k"], ["--ephemeral", "get", b"\xff"]):
        out = subprocess.run([LORIMET, *args], capture_output=True, env=clean_env(), timeout=60,
                             check=False)
        assert out.returncode == 1 and out.stdout == b""
        assert out.stderr.startswith(b"error: invalid UTF-8 was detected in one or more arguments\n")


# -- run_cli in a Python process --------------------------------------------------------------

def test_run_cli_in_process(tmp_path):
    code = r'''
import os, sys, _lorimet
for bad in ("lorimet --version", ["lorimet", 3], [b"lorimet"], None):
    try:
        _lorimet.run_cli(bad)
    except TypeError as e:
        print("TypeError", e, file=sys.stderr)
    else:
        raise SystemExit(f"no TypeError for {bad!r}")
assert _lorimet.run_cli(("lorimet", "--version")) == 0
before = len(os.listdir("/proc/self/task"))
print("first")
for _ in range(20):
    assert _lorimet.run_cli(["lorimet", "--ephemeral", "put", "k", "v"]) == 0
print("last")
assert len(os.listdir("/proc/self/task")) == before
'''
    out = run_python(tmp_path, code)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    assert lines[0] == "lorimet 0.3.0"
    assert lines[1] == "first" and lines[-1] == "last"
    assert len(lines) == 23 and all(l.startswith("put k on main") for l in lines[2:-1])
    assert out.stderr.decode().count("TypeError") == 4


def test_run_cli_docstring():
    import _lorimet
    assert _lorimet.run_cli.__text_signature__ == "(argv)"
    doc = _lorimet.run_cli.__doc__
    first, second = doc.split("\n\n")
    assert first == "Run the `lorimet` command, and return its exit status."
    assert all(len(line) <= 72 for line in second.splitlines())
    assert "one command surface" in second


# -- the launcher -----------------------------------------------------------------------------

def test_launcher_is_run_by_the_real_interpreter():
    assert os.stat(LORIMET).st_mode & 0o777 == 0o755
    with open(LORIMET, "rb") as f:
        shebang = f.readline().decode().strip()
    interpreter = shebang[2:]
    assert shebang.startswith("#!/") and " " not in interpreter
    assert "shims" not in interpreter
    with open(interpreter, "rb") as f:
        assert f.read(4) == b"\x7fELF"  # a program, not a script that finds one


def test_sigint_ends_a_hook_blocked_on_its_input():
    r, w = os.pipe()
    proc = subprocess.Popen([LORIMET, "autopilot", "hook", "--client", "claude-code"],
                            stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=clean_env())
    os.close(r)
    try:
        # Wait until the command is blocked reading its input.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(f"/proc/{proc.pid}/wchan") as f:
                if "pipe" in f.read():
                    break
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == -signal.SIGINT
    finally:
        os.close(w)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
