"""`lorimet init` and `lorimet init --project` through the command as a user runs it.

Every test runs on a machine of its own: HOME, LORIMET_HOME, XDG_CONFIG_HOME and XDG_DATA_HOME
in the test's temporary folder, a PATH that holds only the test's fake client programs (sh
scripts), and a repository folder to work in. The `machine` fixture refuses to run a command
unless all of that holds, so the real home is never read or written and no real client runs.
"""
import json
import os
import shutil
import stat
import subprocess

import pytest

from test_daemon_hardening import failing_dir_fsync  # noqa: F401 (the fixture)

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"
IDS = ("claude-code, cursor, codex, gemini-cli, grok, cline, opencode, qwen-code, kiro, "
       "copilot-cli, devin, windsurf, zed, vscode, factory-droid, openhands")
DISPLAYS = ["Claude Code", "Cursor", "Codex CLI", "Gemini CLI", "Grok Build", "Cline", "OpenCode",
            "Qwen Code", "Kiro", "GitHub Copilot CLI", "Devin CLI", "Windsurf", "Zed",
            "Visual Studio Code", "Factory Droid", "OpenHands"]
NO_CLIENTS = ("\nNo MCP clients were found on this machine, so nothing was registered.\nInstall one "
              "of the clients above and run `lorimet init` again. Any other client that speaks MCP "
              "works too: configure it to run `lorimet mcp`.\n")
DRY_RUN = ("\nNo `mcp add` was run and nothing was written: this was a dry run. Only the installed "
           "clients' own status commands were asked, which only read.\n")
PRIVATE = ("HOME", "LORIMET_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME")


def line(display, verb, detail="", width=None):
    """One row of the table: the name padded to the longest name shown (`width`; the name's own
    length when it is shown alone), the verb to 18, and nothing after the last word."""
    width = len(display) if width is None else width
    return f"  {display:<{width}} {verb:<18} {detail}".rstrip(" ") + "\n"


WIDEST = max(len(d) for d in DISPLAYS)  # "GitHub Copilot CLI"


# A fake client whose registration lives in a state file (shell builtins only: PATH holds
# nothing else): `mcp get NAME` (or `mcp list`) prints the entry and exits 0, or exits 1 when
# there is none; `mcp add ... -- PROGRAM ARGS` records PROGRAM ARGS; `mcp remove` empties it.
# Every call is appended to the log.
STATEFUL = """#!/bin/sh
echo "{name} $*" >> '{log}'
state='{state}'
case "$1 $2" in
  "mcp get"|"mcp list")
    if [ -s "$state" ]; then read -r entry < "$state"; echo "$entry"; exit 0; fi
    echo "No MCP server found" >&2; exit 1;;
  "mcp add")
    {add}
    while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
    shift
    echo "lorimet: $*" > "$state"; exit 0;;
  "mcp remove")
    : > "$state"; exit 0;;
esac
exit 2
"""


class Machine:
    def __init__(self, tmp_path):
        self.root = tmp_path
        self.home = tmp_path / "home"
        self.bin = tmp_path / "bin"
        self.repo = tmp_path / "repo"
        self.log = tmp_path / "calls.log"
        for d in (self.home, self.bin, self.repo):
            d.mkdir()
        self.env = {
            "PATH": str(self.bin),
            "HOME": str(self.home),
            "LORIMET_HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "LORIMET_LAUNCH": json.dumps([LORIMET]),
            "LANG": "C.UTF-8",
        }
        # The command imports the module under test, not an installed one.
        if os.environ.get("LORIMET_BUILD_DIR"):
            self.env["PYTHONPATH"] = os.path.join(os.environ["LORIMET_BUILD_DIR"], "python")

    def private(self):
        """Whether every place the command may touch is this test's own."""
        inside = lambda value: value.startswith(str(self.root) + os.sep)
        return (all(k in self.env and inside(self.env[k]) for k in PRIVATE)
                and all(inside(p) for p in self.env["PATH"].split(os.pathsep)))

    def run(self, *args, cwd=None, **extra):
        env = dict(self.env, **extra)
        if not self.private() or any(k in extra for k in (*PRIVATE, "PATH")):
            pytest.fail("refusing to run lorimet outside this test's own home and PATH")
        return subprocess.run([LORIMET, *args], capture_output=True, text=True, env=env,
                              cwd=cwd or self.repo, timeout=120, check=False)

    def program(self, name, body):
        path = self.bin / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return path

    def stateful(self, name, add=""):
        """A fake client that remembers its registration (see STATEFUL)."""
        path = self.bin / name
        path.write_text(STATEFUL.format(name=name, log=self.log, state=self.root / f"{name}.state", add=add))
        path.chmod(0o755)
        return path

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def git(self):
        (self.repo / ".git").mkdir(exist_ok=True)


@pytest.fixture
def machine(tmp_path):
    m = Machine(tmp_path)
    assert m.private()
    return m


def ordered(text):
    """A JSON document with its objects as lists of (key, value) pairs, to check key order."""
    return json.loads(text, object_pairs_hook=list)


# -- lorimet init ------------------------------------------------------------------------------

def test_nothing_installed(machine):
    done = machine.run("init")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "".join(line(d, "not installed", width=WIDEST) for d in DISPLAYS) + NO_CLIENTS
    # A client asked for by name that is not there could not be registered: the command fails.
    one = machine.run("init", "--client", "codex")
    assert (one.returncode, one.stdout) == (1, line("Codex CLI", "not installed") + NO_CLIENTS)
    assert one.stderr == "lorimet: Codex CLI: not installed\n"


def test_an_unknown_client_fails_printing_nothing(machine):
    done = machine.run("init", "--client", "codex", "--client", "nope")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"lorimet: no client named `nope`; known clients: {IDS}\n"
    as_json = machine.run("--json", "init", "--client", "nope")
    assert (as_json.returncode, as_json.stdout) == (1, "")
    assert json.loads(as_json.stderr) == {"error": f"no client named `nope`; known clients: {IDS}"}


def test_twice(machine):
    machine.stateful("claude")
    (machine.home / ".cursor").mkdir()
    first = machine.run("init", "--client", "claude-code", "--client", "cursor")
    cursor_file = machine.home / ".cursor" / "mcp.json"
    assert (first.returncode, first.stderr) == (0, "")
    assert first.stdout == (
        line("Claude Code", "ran", f"{machine.bin}/claude mcp add --scope user lorimet -- {LORIMET} mcp")
        + line("Cursor", "added", str(cursor_file), width=11)
        + "\nRegistered with 2 client(s). Restart them to pick up the tools.\n")
    assert json.loads(cursor_file.read_text()) == {"mcpServers": {"lorimet": {"command": LORIMET, "args": ["mcp"]}}}

    second = machine.run("init", "--client", "claude-code", "--client", "cursor")
    assert (second.returncode, second.stderr) == (0, "")
    assert second.stdout == (
        line("Claude Code", "already registered", "`claude mcp get lorimet` says so")
        + line("Cursor", "already registered", str(cursor_file), width=11)
        + "\nNothing to change: every client found already has this Lorimet.\n")
    assert machine.calls() == [
        "claude mcp get lorimet",
        f"claude mcp add --scope user lorimet -- {LORIMET} mcp",
        "claude mcp get lorimet",
    ]
    assert not list((machine.home / ".cursor").glob("*.lorimet-backup-*"))


def test_a_dry_run_of_a_file_edit(machine):
    settings = machine.home / ".gemini" / "settings.json"
    settings.parent.mkdir()
    settings.write_text('{\n  "theme": "dark"\n}\n')
    before = settings.read_text()
    done = machine.run("init", "--dry-run", "--client", "gemini-cli")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (
        line("Gemini CLI", "would add", str(settings))
        + "      note: `gemini` is not on PATH, so this goes through the config file instead\n"
        '      -   "theme": "dark"\n'
        '      +   "theme": "dark",\n'
        '      +   "mcpServers": {\n'
        '      +     "lorimet": {\n'
        f'      +       "command": "{LORIMET}",\n'
        '      +       "args": [\n'
        '      +         "mcp"\n'
        "      +       ]\n"
        "      +     }\n"
        "      +   }\n"
        + DRY_RUN)
    assert settings.read_text() == before
    assert sorted(p.name for p in settings.parent.iterdir()) == ["settings.json"]


def test_a_dry_run_asks_each_client_but_adds_nothing(machine):
    machine.stateful("claude")
    dry = machine.run("init", "--dry-run", "--client", "claude-code")
    assert (dry.returncode, dry.stderr) == (0, "")
    assert dry.stdout == line(
        "Claude Code", "would run", f"{machine.bin}/claude mcp add --scope user lorimet -- {LORIMET} mcp") + DRY_RUN
    assert machine.calls() == ["claude mcp get lorimet"]


def test_json_after_success(machine):
    (machine.home / ".cursor").mkdir()
    done = machine.run("--json", "init", "--client", "cursor", "--client", "kiro")
    # Kiro, asked for by name, is not installed: the document is printed, then the command fails.
    assert done.returncode == 1
    assert json.loads(done.stderr) == {"error": "Kiro: not installed"}
    assert done.stdout.count("\n") == 1 and done.stdout.endswith("\n")
    doc = ordered(done.stdout)
    assert [k for k, _ in doc] == ["scope", "dry_run", "command", "command_line", "command_argv", "clients"]
    top = dict(doc)
    assert (top["scope"], top["dry_run"], top["command"]) == ("user", False, LORIMET)
    assert top["command_line"] == f"{LORIMET} mcp" and top["command_argv"] == [LORIMET, "mcp"]
    cursor, kiro = top["clients"]
    assert cursor == [("id", "cursor"), ("client", "Cursor"), ("scope", "user"),
                      ("method", "config file"), ("action", "add"),
                      ("detail", str(machine.home / ".cursor" / "mcp.json")), ("note", None),
                      ("backup", None), ("error", None)]
    assert dict(kiro)["action"] == "not installed" and dict(kiro)["method"] == "none"
    assert (machine.home / ".cursor" / "mcp.json").exists()


def test_the_table_lines_up_and_ends_each_row_on_a_word(machine):
    machine.stateful("copilot")
    (machine.root / "copilot.state").write_text(f"lorimet: {LORIMET} mcp\n")
    done = machine.run("init", "--client", "copilot-cli")
    assert done.stdout.splitlines()[0] == "  GitHub Copilot CLI already registered `copilot mcp get lorimet` says so"
    # Every client: the verbs stand in one column after the longest name, and no row ends in
    # spaces, with or without a detail.
    every = machine.run("init")
    assert every.returncode == 0, every.stderr
    rows = every.stdout.split("\n\n")[0].splitlines()
    assert rows == [
        "  Claude Code        not installed",
        "  Cursor             not installed",
        "  Codex CLI          not installed",
        "  Gemini CLI         not installed",
        "  Grok Build         not installed",
        "  Cline              not installed",
        "  OpenCode           not installed",
        "  Qwen Code          not installed",
        "  Kiro               not installed",
        "  GitHub Copilot CLI already registered `copilot mcp get lorimet` says so",
        "  Devin CLI          not installed",
        "  Windsurf           not installed",
        "  Zed                not installed",
        "  Visual Studio Code not installed",
        "  Factory Droid      not installed",
        "  OpenHands          not installed",
    ]


def test_scope(machine):
    machine.stateful("claude")
    project = machine.run("init", "--scope", "project", "--client", "claude-code")
    assert project.returncode == 0, project.stderr
    assert machine.calls()[-1] == f"claude mcp add --scope project lorimet -- {LORIMET} mcp"
    # The grammar knows the two scopes; anything else stops before a client is asked.
    wrong = machine.run("init", "--scope", "users", "--client", "claude-code")
    assert (wrong.returncode, wrong.stdout) == (1, "")
    assert "users" in wrong.stderr and "user, project" in wrong.stderr
    assert len(machine.calls()) == 2


def test_every_step_failing(machine):
    machine.stateful("claude", add="echo 'the settings file is locked' >&2; exit 1")
    done = machine.run("init", "--client", "claude-code")
    shown = f"`claude mcp add --scope user lorimet -- {LORIMET} mcp`"
    assert done.returncode == 1
    assert done.stdout == (
        line("Claude Code", "failed", f"{machine.bin}/claude mcp add --scope user lorimet -- {LORIMET} mcp")
        + f"      error: {shown} failed: the settings file is locked\n"
        + "\nNothing was registered: every step that was tried failed.\n")
    assert done.stderr == f"lorimet: Claude Code: {shown} failed: the settings file is locked\n"


def test_a_replaced_registration_and_a_failure_beside_a_success(machine):
    machine.stateful("grok")
    (machine.root / "grok.state").write_text('lorimet: "/old/venv/bin/lorimet", ["mcp"]\n')
    machine.stateful("claude", add="echo 'no space left' >&2; exit 1")
    done = machine.run("init", "--client", "grok", "--client", "claude-code")
    assert done.returncode == 1
    assert done.stdout.splitlines() == [
        line("Claude Code", "failed", f"{machine.bin}/claude mcp add --scope user lorimet -- {LORIMET} mcp").rstrip("\n"),
        f"      error: `claude mcp add --scope user lorimet -- {LORIMET} mcp` failed: no space left",
        line("Grok Build", "repointed", f"was /old/venv/bin/lorimet; now {machine.bin}/grok mcp add lorimet -- {LORIMET} mcp", width=11).rstrip("\n"),
        "",
        "Registered with 1 client(s). Restart them to pick up the tools.",
    ]
    assert "grok mcp remove lorimet" in machine.calls()
    assert (machine.root / "grok.state").read_text() == f"lorimet: {LORIMET} mcp\n"


def test_an_edit_keeps_a_backup_and_says_where(machine):
    config = machine.home / ".cursor" / "mcp.json"
    config.parent.mkdir()
    config.write_text('{"mcpServers": {"lorimet": {"command": "/old/lorimet", "args": ["mcp"]}}}\n')
    config.chmod(0o600)
    done = machine.run("init", "--client", "cursor")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == line("Cursor", "updated", str(config)).rstrip("\n")
    assert lines[1].startswith(f"      backup: {config}.lorimet-backup-")
    backup = lines[1].split(": ", 1)[1]
    assert open(backup).read() == '{"mcpServers": {"lorimet": {"command": "/old/lorimet", "args": ["mcp"]}}}\n'
    assert stat.S_IMODE(os.stat(config).st_mode) == 0o600


def test_a_file_written_on_a_disk_that_cannot_sync_its_folder(machine, failing_dir_fsync):
    """A new config file is in place although its folder could not be synced: the client shows
    as registered, with why the entry may not survive a power cut, and the command fails so that
    a script learns of the disk. A file that needs a backup first is not written at all."""
    (machine.home / ".cursor").mkdir()
    cursor = machine.home / ".cursor" / "mcp.json"
    settings = machine.home / ".gemini" / "settings.json"
    settings.parent.mkdir()
    settings.write_text('{"theme": "dark"}\n')
    unsynced = (f"{cursor} was written, but its folder could not be synced, so the new text may "
                "not survive a power cut: Input/output error (os error 5)")
    cannot_back_up = f"cannot write the backup {settings}.lorimet-backup-"

    done = machine.run("init", "--client", "cursor", "--client", "gemini-cli", LD_PRELOAD=failing_dir_fsync)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert lines[:4] == [
        line("Cursor", "added", str(cursor), width=10).rstrip("\n"),
        f"      warning: {unsynced}",
        line("Gemini CLI", "failed", str(settings), width=10).rstrip("\n"),
        "      note: `gemini` is not on PATH, so this goes through the config file instead",
    ]
    assert lines[4].startswith(f"      error: {cannot_back_up}"), lines[4]
    assert lines[5:] == ["", "Registered with 1 client(s). Restart them to pick up the tools."]
    assert done.stderr.startswith(f"lorimet: Cursor: {unsynced}; Gemini CLI: {cannot_back_up}")
    assert json.loads(cursor.read_text()) == {"mcpServers": {"lorimet": {"command": LORIMET, "args": ["mcp"]}}}
    assert sorted(p.name for p in settings.parent.iterdir()) == ["settings.json"]
    assert settings.read_text() == '{"theme": "dark"}\n'

    # In JSON the step keeps its action and carries the reason as its error.
    cursor.unlink()
    as_json = machine.run("--json", "init", "--client", "cursor", LD_PRELOAD=failing_dir_fsync)
    assert as_json.returncode == 1
    assert json.loads(as_json.stderr) == {"error": f"Cursor: {unsynced}"}
    (client,) = json.loads(as_json.stdout)["clients"]
    assert (client["action"], client["backup"], client["error"]) == ("add", None, unsynced)
    assert cursor.exists()


MIB16 = 16 * 1024 * 1024
NOT_JSON = "this file is not valid JSON, so Lorimet will not touch it: "
SKIPPED = "Skipped {} client(s); Lorimet is not registered with them:\n"

# The client files Lorimet will not touch: how each is made at a path, and the reason given.
UNREADABLE = {
    "invalid JSON": (lambda p: p.write_text('{"mcpServers": [}'),
                     lambda p: NOT_JSON + "expected a value at byte 16"),
    "a key given twice": (lambda p: p.write_text('{"mcpServers": {}, "mcpServers": {}}'),
                          lambda p: NOT_JSON + "a second `mcpServers` at byte 19"),
    "a fifo": (lambda p: os.mkfifo(p), lambda p: f"cannot read {p}: not a regular file"),
    "a directory": (lambda p: p.mkdir(), lambda p: f"cannot read {p}: Is a directory (os error 21)"),
    "too large": (lambda p: p.write_bytes(b"{" + b" " * MIB16 + b"}"),
                  lambda p: f"cannot read {p}: larger than Lorimet's limit of 16 MiB"),
    "not UTF-8": (lambda p: p.write_bytes(b'{"theme": "\xff"}'),
                  lambda p: f"cannot read {p}: stream did not contain valid UTF-8"),
}


def snapshot(folder):
    """Every name below `folder`, with the bytes of each regular file."""
    out = {}
    for p in sorted(folder.rglob("*")):
        out[str(p.relative_to(folder))] = p.read_bytes() if p.is_file() and not p.is_fifo() else None
    return out


@pytest.mark.parametrize("kind", UNREADABLE)
def test_a_client_file_that_cannot_be_edited_fails_the_command(machine, kind):
    config = machine.home / ".cursor" / "mcp.json"
    config.parent.mkdir()
    make, reason = UNREADABLE[kind]
    make(config)
    why = reason(config)
    before = snapshot(machine.home)
    closing = "\n" + SKIPPED.format(1) + f"  Cursor: {why}\n"

    every = machine.run("init")
    assert every.returncode == 1
    assert every.stdout == "".join(
        line(d, "skipped", why, width=WIDEST) if d == "Cursor" else line(d, "not installed", width=WIDEST)
        for d in DISPLAYS) + closing
    assert every.stderr == f"lorimet: Cursor: {why}\n"

    named = machine.run("init", "--client", "cursor")
    assert (named.returncode, named.stdout) == (1, line("Cursor", "skipped", why) + closing)
    assert named.stderr == f"lorimet: Cursor: {why}\n"

    as_json = machine.run("--json", "init", "--client", "cursor")
    assert as_json.returncode == 1
    assert [(c["action"], c["detail"]) for c in json.loads(as_json.stdout)["clients"]] == [("skipped", why)]
    assert json.loads(as_json.stderr) == {"error": f"Cursor: {why}"}
    assert snapshot(machine.home) == before


def test_skipped_clients_beside_registered_ones(machine):
    """The closing lines count every client left out, whatever else happened, and the command
    fails; one that points at another copy it cannot remove is left out too."""
    (machine.home / ".cursor").mkdir()
    (machine.home / ".cursor" / "mcp.json").write_text("[]")
    machine.program("opencode", "echo 'lorimet /old/bin/lorimet mcp'")
    gemini = machine.home / ".gemini" / "settings.json"
    gemini.parent.mkdir()
    manual = "remove the `lorimet` server from OpenCode yourself, then run `lorimet init` again"
    names = ("--client", "cursor", "--client", "gemini-cli", "--client", "opencode")
    lines = [
        line("Cursor", "skipped", "this file's top level is not a JSON object", width=10),
        line("Gemini CLI", "would add", str(gemini), width=10),
        "      note: `gemini` is not on PATH, so this goes through the config file instead\n",
        line("OpenCode", "points elsewhere", f"at /old/bin/lorimet; {manual}", width=10),
    ]
    skipped = (SKIPPED.format(2) + "  Cursor: this file's top level is not a JSON object\n"
               f"  OpenCode: points at /old/bin/lorimet; {manual}\n")

    dry = machine.run("init", "--dry-run", *names)
    assert dry.returncode == 1
    assert dry.stdout.startswith("".join(lines[:3]))
    assert dry.stdout.endswith(lines[3] + DRY_RUN + skipped)

    done = machine.run("init", *names)
    assert done.returncode == 1
    assert done.stdout == (lines[0] + line("Gemini CLI", "added", str(gemini), width=10) + lines[2]
                           + lines[3] + "\nRegistered with 1 client(s). Restart them to pick up the tools.\n"
                           + skipped)
    assert done.stderr == ("lorimet: Cursor: this file's top level is not a JSON object; "
                           f"OpenCode: points at /old/bin/lorimet; {manual}\n")
    assert "lorimet" in json.loads(gemini.read_text())["mcpServers"]

    again = machine.run("init", *names)
    assert again.returncode == 1
    assert again.stdout.endswith(lines[3] + "\n" + skipped)


def test_a_byte_order_mark_is_read_past_and_kept(machine):
    config = machine.home / ".cursor" / "mcp.json"
    config.parent.mkdir()
    config.write_bytes(b'\xef\xbb\xbf{\n  "mcpServers": {}\n}\n')
    done = machine.run("init", "--client", "cursor")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(line("Cursor", "added", str(config)))
    text = config.read_bytes()
    assert text.startswith(b'\xef\xbb\xbf{\n  "mcpServers": {\n    "lorimet": {')
    assert json.loads(text[3:]) == {"mcpServers": {"lorimet": {"command": LORIMET, "args": ["mcp"]}}}
    again = machine.run("init", "--client", "cursor")
    assert (again.returncode, again.stdout) == (0, line("Cursor", "already registered", str(config))
                                                + "\nNothing to change: every client found already has this Lorimet.\n")


# An entry of this Lorimet switched off, in each way a file can say so: (client, file under the
# home, its text, the text once switched on, the diff a dry run shows).
SWITCHED_OFF = {
    "disabled": ("cursor", ".cursor/mcp.json",
                 f'{{"mcpServers": {{"lorimet": {{"command": "{LORIMET}", "args": ["mcp"],\n'
                 '  "disabled": true}}}\n',
                 f'{{"mcpServers": {{"lorimet": {{"command": "{LORIMET}", "args": ["mcp"],\n'
                 '  "disabled": false}}}\n',
                 '      -   "disabled": true}}}\n      +   "disabled": false}}}\n'),
    "enabled false": ("gemini-cli", ".gemini/settings.json",
                      f'{{\n  "mcpServers": {{\n    "lorimet": {{\n      "enabled": false,\n'
                      f'      "command": "{LORIMET}",\n      "args": ["mcp"]\n    }}\n  }}\n}}\n',
                      f'{{\n  "mcpServers": {{\n    "lorimet": {{\n      "enabled": true,\n'
                      f'      "command": "{LORIMET}",\n      "args": ["mcp"]\n    }}\n  }}\n}}\n',
                      '      -       "enabled": false,\n      +       "enabled": true,\n'),
    "TOML": ("codex", ".codex/config.toml",
             f'[mcp_servers.lorimet]\ncommand = "{LORIMET}"\nargs = ["mcp"]\nenabled = false\n',
             f'[mcp_servers.lorimet]\ncommand = "{LORIMET}"\nargs = ["mcp"]\nenabled = true\n',
             '      - enabled = false\n      + enabled = true\n'),
}


@pytest.mark.parametrize("way", SWITCHED_OFF)
def test_an_entry_switched_off_is_switched_on(machine, way):
    client, name, off, on, diff = SWITCHED_OFF[way]
    config = machine.home / name
    config.parent.mkdir(parents=True)
    config.write_text(off)
    display = {"cursor": "Cursor", "gemini-cli": "Gemini CLI", "codex": "Codex CLI"}[client]

    dry = machine.run("init", "--dry-run", "--client", client)
    assert (dry.returncode, dry.stderr) == (0, "")
    assert dry.stdout == line(display, "would switch on", str(config)) + diff + DRY_RUN
    assert config.read_text() == off

    done = machine.run("init", "--client", client)
    assert (done.returncode, done.stderr) == (0, "")
    rows = done.stdout.splitlines()
    assert rows[0] == line(display, "switched on", str(config)).rstrip("\n")
    assert rows[1].startswith(f"      backup: {config}.lorimet-backup-")
    assert rows[2:] == ["", "Registered with 1 client(s). Restart them to pick up the tools."]
    assert config.read_text() == on
    assert open(rows[1].split(": ", 1)[1]).read() == off

    as_json = machine.run("--json", "init", "--dry-run", "--client", client)
    assert json.loads(as_json.stdout)["clients"][0]["action"] == "already registered"
    config.write_text(off)
    as_json = machine.run("--json", "init", "--dry-run", "--client", client)
    (entry,) = json.loads(as_json.stdout)["clients"]
    assert (entry["method"], entry["action"], entry["detail"]) == ("config file", "would switch on", str(config))


# -- lorimet init --project ----------------------------------------------------------------------

BLOCK_START = "<!-- lorimet:begin (managed by `lorimet init --project`; edits between these markers are replaced) -->\n"
BLOCK_END = "<!-- lorimet:end -->"
PLAIN_CLOSING = ("Only the lines between the Lorimet markers were touched. Nothing was committed; "
                 "review and commit the files as you would any other change.\n")


def header(machine, mode, who, extra=""):
    return f"lorimet init --project{extra}: {mode} in {machine.repo}, for {who}\n"


def file_line(name, word, readers):
    return f"  {name:<12} {word:<14} read by {readers}\n"


def test_project_outside_a_repository(machine):
    done = machine.run("init", "--project", "--all")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"lorimet: {machine.repo} is not inside a repository (no `.git` above "
                           "it). Run this from the repository whose instruction files should "
                           "carry the block.\n")


def test_project_with_nothing_installed(machine):
    machine.git()
    done = machine.run("init", "--project")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("lorimet: no clients to write for: none of the registry's clients is "
                           f"installed here. Name them with --client ({IDS}), or use --all.\n")
    assert sorted(p.name for p in machine.repo.iterdir()) == [".git"]


def test_project_create_then_up_to_date_then_remove(machine):
    machine.git()
    (machine.home / ".claude").mkdir()
    (machine.home / ".codex").mkdir()
    sub = machine.repo / "src"
    sub.mkdir()
    first = machine.run("init", "--project", cwd=sub)
    assert (first.returncode, first.stderr) == (0, "")
    assert first.stdout == (header(machine, "the Lorimet block", "the clients installed on this machine")
                            + file_line("CLAUDE.md", "created", "Claude Code")
                            + file_line("AGENTS.md", "created", "Codex CLI")
                            + PLAIN_CLOSING)
    text = (machine.repo / "AGENTS.md").read_text()
    assert text.startswith(BLOCK_START) and text.endswith(BLOCK_END + "\n") and len(text) == 1142

    again = machine.run("init", "--project")
    assert again.stdout == (header(machine, "the Lorimet block", "the clients installed on this machine")
                            + file_line("CLAUDE.md", "up to date", "Claude Code")
                            + file_line("AGENTS.md", "up to date", "Codex CLI")
                            + PLAIN_CLOSING)

    (machine.repo / "CLAUDE.md").write_text("# Claude\n\n" + (machine.repo / "CLAUDE.md").read_text())
    removed = machine.run("init", "--project", "--remove")
    assert (removed.returncode, removed.stderr) == (0, "")
    assert removed.stdout == (
        header(machine, "removing the Lorimet block", "the clients installed on this machine")
        + file_line("CLAUDE.md", "removed block", "Claude Code")
        + file_line("AGENTS.md", "removed block", "Codex CLI")
        + "      note: AGENTS.md now holds nothing else; delete it if you do not need it\n"
        + PLAIN_CLOSING)
    assert (machine.repo / "AGENTS.md").read_text() == ""
    assert (machine.repo / "CLAUDE.md").read_text() == "# Claude\n"
    nothing = machine.run("init", "--project", "--remove", "--client", "gemini-cli")
    assert nothing.stdout == (header(machine, "removing the Lorimet block", "the clients named")
                              + file_line("GEMINI.md", "no block", "Gemini CLI") + PLAIN_CLOSING)
    assert not (machine.repo / "GEMINI.md").exists()


def test_project_dry_run_in_text_and_json(machine):
    machine.git()
    (machine.repo / "AGENTS.md").write_bytes(b"# Agents\r\n")
    done = machine.run("init", "--project", "--dry-run", "--client", "codex")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:6] == [
        header(machine, "the Lorimet block", "the clients named", " --dry-run").rstrip("\n"),
        file_line("AGENTS.md", "add block", "Codex CLI").rstrip("\n"),
        "      --- a/AGENTS.md",
        "      +++ b/AGENTS.md",
        "      @@ -1 +1,14 @@",
        "       # Agents",
    ]
    assert lines[6] == "      +"
    assert lines[7] == "      +" + BLOCK_START.rstrip("\n")
    assert lines[-2] == "      +" + BLOCK_END
    assert lines[-1] == "Nothing was written (--dry-run)."
    assert "\r" not in done.stdout
    assert (machine.repo / "AGENTS.md").read_bytes() == b"# Agents\r\n"

    as_json = machine.run("--json", "init", "--project", "--dry-run", "--client", "codex", "--client", "gemini-cli")
    assert as_json.stdout.count("\n") == 1
    doc = ordered(as_json.stdout)
    assert [k for k, _ in doc] == ["root", "dry_run", "remove", "autopilot", "chosen", "unverified_hooks", "files"]
    top = dict(doc)
    assert (top["root"], top["dry_run"], top["remove"], top["autopilot"]) == (str(machine.repo), True, False, False)
    assert (top["chosen"], top["unverified_hooks"]) == (["codex", "gemini-cli"], None)
    agents, gemini = [dict(f) for f in top["files"]]
    assert [k for k, _ in top["files"][0]] == ["file", "clients", "change", "diff", "left_empty", "error"]
    assert (agents["file"], agents["clients"], agents["change"]) == ("AGENTS.md", ["Codex CLI"], "add block")
    assert agents["diff"].startswith("--- a/AGENTS.md\n+++ b/AGENTS.md\n@@ -1 +1,14 @@\n # Agents\r\n+\r\n+<!-- lorimet:begin")
    assert gemini["diff"].startswith("--- /dev/null\n+++ b/GEMINI.md\n@@ -0,0 +1,12 @@\n")
    assert (gemini["change"], gemini["left_empty"], gemini["error"]) == ("create", False, None)
    assert sorted(p.name for p in machine.repo.iterdir()) == [".git", "AGENTS.md"]


def test_project_files_that_are_refused(machine):
    machine.git()
    outside = machine.root / "profile"
    outside.write_text("export PATH=/usr/bin\n")
    (machine.repo / "CLAUDE.md").symlink_to(outside)
    done = machine.run("init", "--project", "--client", "claude-code")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "lorimet: CLAUDE.md is a link that leads outside the repository, so Lorimet will not edit it\n"
    assert outside.read_text() == "export PATH=/usr/bin\n"

    (machine.repo / "CLAUDE.md").unlink()
    elsewhere = machine.root / "elsewhere"
    elsewhere.mkdir()
    (machine.repo / ".claude").symlink_to(elsewhere)
    hooks = machine.run("init", "--project", "--autopilot", "--client", "claude-code")
    assert (hooks.returncode, hooks.stdout) == (1, "")
    assert hooks.stderr == ("lorimet: .claude/settings.local.json is a link that leads outside the "
                            "repository, so Lorimet will not edit it\n")
    (machine.repo / ".claude").unlink()
    (machine.repo / "lorimet-autopilot.toml").symlink_to(outside)
    for args in ([], ["--remove"]):
        autopilot = machine.run("init", "--project", "--autopilot", *args, "--client", "codex")
        assert (autopilot.returncode, autopilot.stdout) == (1, "")
        assert autopilot.stderr == ("lorimet: lorimet-autopilot.toml is a link that leads outside "
                                    "the repository, so Lorimet will not edit it\n")
    assert outside.read_text() == "export PATH=/usr/bin\n"
    assert sorted(p.name for p in elsewhere.iterdir()) == []
    (machine.repo / "lorimet-autopilot.toml").unlink()

    os.mkfifo(machine.repo / "AGENTS.md")
    fifo = machine.run("init", "--project", "--client", "codex")
    assert (fifo.returncode, fifo.stdout, fifo.stderr) == (1, "", "lorimet: cannot read AGENTS.md: not a regular file\n")


def test_project_link_to_another_instruction_file(machine):
    machine.git()
    (machine.repo / "AGENTS.md").write_text("# Shared instructions\n")
    (machine.repo / "CLAUDE.md").symlink_to("AGENTS.md")
    done = machine.run("init", "--project", "--client", "codex", "--client", "claude-code")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:3] == [
        file_line("CLAUDE.md", "added block", "Claude Code").rstrip("\n"),
        file_line("AGENTS.md", "up to date", "Codex CLI").rstrip("\n"),
    ]
    assert (machine.repo / "CLAUDE.md").is_symlink()
    assert (machine.repo / "AGENTS.md").read_text().count(BLOCK_END) == 1


# -- lorimet init --project --autopilot ---------------------------------------------------------

AUTOPILOT_CLOSING = (
    "Only the lines between the Lorimet markers and Lorimet's own hook entries were touched. "
    "lorimet-autopilot.toml is yours to edit: the check command goes there. Nothing was "
    "committed; the hooks file is personal and stays out of git. `lorimet autopilot status` "
    "reports what is in force, `lorimet autopilot off` switches it off.\n")
UNINSTALLED = ("Autopilot is uninstalled here: the file is gone and only Lorimet's hook entries "
               "were taken out. The Lorimet block stays; `lorimet init --project --remove` takes "
               "that out.\n")
FORKS_OFF = ("  automatic forks are off for Codex CLI: the hook system of each is unverified. "
             "Memory still follows the git branch for every client.\n")


def hook_commands(settings):
    """Every (event, args) pair of the hook settings file."""
    doc = json.loads(settings.read_text())
    return sorted((event, tuple(h["args"])) for event, groups in doc.get("hooks", {}).items()
                  for g in groups for h in g["hooks"])


def test_autopilot_on_and_off(machine):
    machine.git()
    settings = machine.repo / ".claude" / "settings.local.json"
    settings.parent.mkdir()
    settings.write_text('{\n  "permissions": {"allow": ["Bash(ls)"]}\n}\n')
    on = machine.run("init", "--project", "--autopilot", "--client", "claude-code", "--client", "codex")
    assert (on.returncode, on.stderr) == (0, "")
    assert on.stdout == (
        header(machine, "the Lorimet block and autopilot", "the clients named", " --autopilot")
        + file_line("CLAUDE.md", "created", "Claude Code")
        + file_line("AGENTS.md", "created", "Codex CLI")
        + file_line("lorimet-autopilot.toml", "created", "every client")
        + file_line(".claude/settings.local.json", "added block", "Claude Code")
        + FORKS_OFF + AUTOPILOT_CLOSING)
    template = (machine.repo / "lorimet-autopilot.toml").read_text()
    assert template.startswith("# Lorimet autopilot for this repository")
    assert '# check = "cargo test"' in template and "enabled = true\n" in template
    hook = ("autopilot", "hook", "--client", "claude-code")
    assert hook_commands(settings) == sorted(
        (e, hook) for e in ("PreToolUse", "PostToolUse", "PostToolUseFailure", "Stop"))
    assert json.loads(settings.read_text())["permissions"] == {"allow": ["Bash(ls)"]}
    instructions = {n: (machine.repo / n).read_text() for n in ("CLAUDE.md", "AGENTS.md")}

    again = machine.run("init", "--project", "--autopilot", "--client", "claude-code", "--client", "codex")
    assert again.stdout.count("up to date") == 4

    off = machine.run("init", "--project", "--autopilot", "--remove", "--client", "claude-code", "--client", "codex")
    assert (off.returncode, off.stderr) == (0, "")
    assert off.stdout == (
        header(machine, "removing autopilot", "the clients named", " --autopilot")
        + file_line("lorimet-autopilot.toml", "removed block", "every client")
        + file_line(".claude/settings.local.json", "removed block", "Claude Code")
        + UNINSTALLED)
    assert not (machine.repo / "lorimet-autopilot.toml").exists()
    assert hook_commands(settings) == []
    assert json.loads(settings.read_text())["permissions"] == {"allow": ["Bash(ls)"]}
    assert {n: (machine.repo / n).read_text() for n in ("CLAUDE.md", "AGENTS.md")} == instructions

    gone = machine.run("init", "--project", "--autopilot", "--remove", "--client", "claude-code")
    assert file_line("lorimet-autopilot.toml", "no block", "every client") in gone.stdout
    assert file_line(".claude/settings.local.json", "no block", "Claude Code") in gone.stdout


def test_autopilot_file_usable_or_replaced(machine):
    machine.git()
    autopilot = machine.repo / "lorimet-autopilot.toml"
    autopilot.write_text('enabled = true\n[fork]\ncheck = "make test"\n')
    usable = machine.run("init", "--project", "--autopilot", "--client", "codex")
    assert file_line("lorimet-autopilot.toml", "up to date", "every client") in usable.stdout
    assert autopilot.read_text() == 'enabled = true\n[fork]\ncheck = "make test"\n'

    autopilot.write_text("enabled = true\n[fork]\nchek = \"make test\"\n")
    autopilot.chmod(0o640)
    replaced = machine.run("init", "--project", "--autopilot", "--client", "codex")
    assert replaced.returncode == 0, replaced.stderr
    lines = replaced.stdout.splitlines()
    at = lines.index(file_line("lorimet-autopilot.toml", "updated block", "every client").rstrip("\n"))
    assert lines[at + 1].startswith(f"      backup: {autopilot}.lorimet-backup-")
    backup = lines[at + 1].split(": ", 1)[1]
    assert open(backup).read() == "enabled = true\n[fork]\nchek = \"make test\"\n"
    assert stat.S_IMODE(os.stat(backup).st_mode) == 0o640
    assert autopilot.read_text().startswith("# Lorimet autopilot for this repository")
    assert stat.S_IMODE(os.stat(autopilot).st_mode) == 0o640

    autopilot.write_bytes(b"enabled = \xff\n")
    as_json = machine.run("--json", "init", "--project", "--autopilot", "--client", "codex")
    files = [ordered(json.dumps(f)) for f in json.loads(as_json.stdout)["files"]]
    last = files[-1]
    assert [k for k, _ in last] == ["file", "clients", "change", "diff", "left_empty", "error", "backup"]
    assert dict(last)["change"] == "updated block"
    assert dict(last)["backup"].startswith(f"{autopilot}.lorimet-backup-")
    assert open(dict(last)["backup"], "rb").read() == b"enabled = \xff\n"
    assert [k for k, _ in files[0]] == ["file", "clients", "change", "diff", "left_empty", "error"]
    assert json.loads(as_json.stdout)["unverified_hooks"] == ["Codex CLI"]


def test_autopilot_under_a_policy_that_switches_it_off(machine):
    machine.git()
    policy = machine.root / "policy.toml"
    policy.write_text("autopilot = false\n")
    refused = machine.run("init", "--project", "--autopilot", "--client", "codex",
                          LORIMET_POLICY_FILE=str(policy))
    assert (refused.returncode, refused.stdout) == (1, "")
    assert "switched off by the machine policy" in refused.stderr and str(policy) in refused.stderr
    assert sorted(p.name for p in machine.repo.iterdir()) == [".git"]
    (machine.repo / "lorimet-autopilot.toml").write_text("enabled = true\n")
    removed = machine.run("init", "--project", "--autopilot", "--remove", "--client", "codex",
                          LORIMET_POLICY_FILE=str(policy))
    assert (removed.returncode, removed.stderr) == (0, "")
    assert removed.stdout.endswith(UNINSTALLED)
    assert sorted(p.name for p in machine.repo.iterdir()) == [".git"]


def test_autopilot_dry_run(machine):
    machine.git()
    done = machine.run("init", "--project", "--autopilot", "--dry-run", "--client", "claude-code")
    assert done.returncode == 0, done.stderr
    assert "      --- /dev/null\n      +++ b/lorimet-autopilot.toml\n" in done.stdout
    assert "      +++ b/.claude/settings.local.json\n" in done.stdout
    assert "automatic forks are off" not in done.stdout
    assert done.stdout.endswith("Nothing was written (--dry-run).\n")
    assert sorted(p.name for p in machine.repo.iterdir()) == [".git"]
