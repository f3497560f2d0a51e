"""`lorimet doctor` through the installed command: with and without a daemon and its flag count,
a left-over endpoint, an unreadable policy, and every registry client faked on PATH (registered,
registered to another copy, not registered, and one whose status command hangs).

Every test runs on a machine of its own (the `machine` fixture of the `init` tests): HOME,
LORIMET_HOME and the XDG folders in the test's folder and a PATH holding only fake client
programs, so no real client is run and the real home is never read."""
import json
import time

import pytest

from daemon_helpers import endpoint, wait_for
from test_init import LORIMET, UNREADABLE, WIDEST, Machine, ordered

HINT = "\n`lorimet doctor --verbose` has the full report.\n"
KEYS = ["version", "engine", "binary", "launch_command", "home", "mcp_tools", "data_dir",
        "data_dir_source", "lock", "daemon", "brain", "autopilot", "persistence", "policy",
        "needs_init", "clients"]
# A fake client whose status command prints its answer file and succeeds, or fails without one.
ANSWERING = "[ -f '{answer}' ] && {{ read -r line < '{answer}'; echo \"$line\"; exit 0; }}; exit 1"


@pytest.fixture
def machine(tmp_path):
    m = Machine(tmp_path)
    assert m.private()
    m.data = tmp_path / "data"
    m.env["LORIMET_DATA_DIR"] = str(m.data)
    yield m
    m.run("stop")


def flags_block(ns, count):
    return f"\nFlags\n  {ns}  {count} worth a look; `lorimet flags` lists them\n"


def test_without_a_daemon(machine):
    short = machine.run("doctor")
    assert (short.returncode, short.stderr) == (0, "")
    assert short.stdout.startswith("lorimet 0.3.0\n  binary        ")
    assert f"\n  data dir      {machine.data} (from LORIMET_DATA_DIR)\n" in short.stdout
    assert "\n  daemon        not running (one starts when a client needs it)\n" in short.stdout
    assert short.stdout.endswith("\nNo MCP clients were detected here.\n" + HINT)
    assert "Flags" not in short.stdout

    full = machine.run("doctor", "--verbose")
    assert (full.returncode, full.stderr) == (0, "")
    assert "\nPersistence\n" in full.stdout and "\n  lock          free\n" in full.stdout
    assert full.stdout.endswith("\nNo MCP clients were detected here.\n")

    js = machine.run("--json", "doctor")
    assert (js.returncode, js.stderr, js.stdout.count("\n")) == (0, "", 1)
    assert [k for k, _ in ordered(js.stdout)] == KEYS
    report = json.loads(js.stdout)
    assert (report["data_dir"], report["data_dir_source"]) == (str(machine.data), "environment")
    assert (report["lock"], report["daemon"], report["needs_init"]) == (None, None, False)
    assert not machine.data.exists() or endpoint(machine.data) is None  # nothing was started


def test_a_daemon_and_the_flag_count(machine):
    shop = machine.root / "shop"
    shop.mkdir()
    for key, value in (("db-url", "x"), ("db_url", "x"), ("cache-dir", "y"), ("cache_dir", "y")):
        done = machine.run("put", f"shop:config:{key}", value, cwd=shop, LORIMET_NAMESPACE="shop")
        assert done.returncode == 0, done.stderr
    record = endpoint(machine.data)
    assert record and record.get("port")

    short = machine.run("doctor", cwd=shop, LORIMET_NAMESPACE="shop")
    assert (short.returncode, short.stderr) == (0, "")
    assert short.stdout.endswith("\nNo MCP clients were detected here.\n" + flags_block("shop", 2) + HINT)
    assert f"\n  daemon        127.0.0.1:{record['port']}, process {record['pid']}, version 0.3.0" \
        in short.stdout

    full = machine.run("doctor", "--verbose", cwd=shop, LORIMET_NAMESPACE="shop")
    assert full.returncode == 0
    assert full.stdout.endswith("\nNo MCP clients were detected here.\n" + flags_block("shop", 2))
    assert f"\n  lock          held by process {record['pid']}\n" in full.stdout

    js = machine.run("--json", "doctor", "--verbose", cwd=shop, LORIMET_NAMESPACE="shop")
    pairs = ordered(js.stdout)
    assert [k for k, _ in pairs] == KEYS + ["flags"]
    assert pairs[-1] == ("flags", [("namespace", "shop"), ("count", 2)])
    report = json.loads(js.stdout)
    assert report["daemon"]["port"] == record["port"] and report["daemon"]["version_matches"]
    assert report["lock"] == {"pid": record["pid"], "port": record["port"]}

    # A project without flags still gets its line, with the count 0.
    other = machine.run("doctor", cwd=shop, LORIMET_NAMESPACE="quiet")
    assert other.stdout.endswith(flags_block("quiet", 0) + HINT)


def test_a_left_over_endpoint_is_removed_and_nothing_is_started(machine):
    done = machine.run("put", "k", "v")
    assert done.returncode == 0, done.stderr
    left = (machine.data / "lorimet.endpoint").read_text()
    assert machine.run("stop").returncode == 0
    wait_for(lambda: endpoint(machine.data) is None, "the daemon to go")
    (machine.data / "lorimet.endpoint").write_text(left)

    short = machine.run("doctor")
    assert (short.returncode, short.stderr) == (0, "")
    assert "Flags" not in short.stdout
    assert "\n  daemon        not running (one starts when a client needs it)\n" in short.stdout
    assert not (machine.data / "lorimet.endpoint").exists()


def test_an_unreadable_policy_still_gives_the_report(machine):
    policy = machine.root / "policy.toml"
    policy.write_text("this is = = not toml\n")
    stopped = machine.run("ls", LORIMET_POLICY_FILE=str(policy))
    assert stopped.returncode == 1 and f"the policy file {policy} could not be read" in stopped.stderr

    full = machine.run("doctor", "--verbose", LORIMET_POLICY_FILE=str(policy))
    assert (full.returncode, full.stderr) == (0, "")
    assert "\n  policy        UNREADABLE: " in full.stdout
    assert "\n  brain         switched off by the machine policy\n" in full.stdout
    assert f"\nPolicy\n  file          {policy}\n  UNREADABLE    " in full.stdout
    assert "\n  Every command but this one stops until an administrator fixes it.\n" in full.stdout
    js = machine.run("--json", "doctor", LORIMET_POLICY_FILE=str(policy))
    assert js.returncode == 0
    assert json.loads(js.stdout)["policy"]["file"] == str(policy)


def test_a_policy_file_named_but_not_there_is_named(machine):
    """LORIMET_POLICY_FILE naming no file takes no part, as if unset, but the report says which
    file it named, so a mistyped path does not pass for a variable nobody set."""
    missing = machine.root / "polcy.toml"
    for env, line in [({"LORIMET_POLICY_FILE": str(missing)},
                       f"none (LORIMET_POLICY_FILE names {missing}, which does not exist)"),
                      ({}, "none (LORIMET_POLICY_FILE is not set)")]:
        full = machine.run("doctor", "--verbose", **env)
        assert (full.returncode, full.stderr) == (0, "")
        assert f"\n  extra file    {line}\n" in full.stdout, full.stdout


def test_every_client_faked(machine):
    clients = json.loads(machine.run("--json", "doctor").stdout)["clients"]
    assert len(clients) == 16
    answers = {}
    for c in clients:
        if c["command"]:
            answers[c["id"]] = machine.root / f"{c['id']}.answer"
            answers[c["id"]].write_text(f"lorimet: {LORIMET} mcp\n")
            machine.program(c["command"], ANSWERING.format(answer=answers[c["id"]]))
    # A client whose registration is read from its configuration file even with its program on
    # PATH is installed through that file instead, and `init` writes the entry.
    for c in json.loads(machine.run("--json", "doctor").stdout)["clients"]:
        if c["checked"]["how"] == "file":
            if c["command"]:
                (machine.bin / c["command"]).unlink()
                del answers[c["id"]]
            path = machine.root / c["user_config"]
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("{}\n")
    done = machine.run("init")
    assert done.returncode == 0, done.stdout + done.stderr

    width = max(len(c["display"]) for c in clients)
    registered = machine.run("doctor")
    assert (registered.returncode, registered.stderr) == (0, "")
    for c in clients:
        assert f"\n  {c['display']:<{width}}  registered" in registered.stdout, c["id"]
    assert registered.stdout.endswith("\nEvery detected client has Lorimet registered.\n" + HINT)

    # Another copy, not registered, and a status command that never answers (its own child
    # keeps the output open for ten minutes): the report still ends, after the 15-second limit
    # (the minute's bound below only catches a wait for the command).
    answers["codex"].write_text("lorimet: /opt/old/bin/lorimet mcp\n")
    answers["gemini-cli"].unlink()
    machine.program("grok", "/bin/sleep 600 & /bin/sleep 600")
    started = time.monotonic()
    full = machine.run("doctor", "--verbose")
    took = time.monotonic() - started
    assert (full.returncode, full.stderr) == (0, "")
    assert 14 < took < 60, took
    assert "\n  Codex CLI (codex)  [registered, but not to this Lorimet]\n" in full.stdout
    assert "\n    points at   /opt/old/bin/lorimet\n" in full.stdout
    assert "\n  Gemini CLI (gemini-cli)  [not registered]\n" in full.stdout
    grok = full.stdout[full.stdout.index("\n  Grok Build (grok)  [unknown]\n"):]
    assert "\n    checked     asked `grok mcp " in grok
    assert "did not answer within 15 seconds\n" in grok.split("\n    why         ", 1)[1].split("\n")[0] + "\n"
    assert full.stdout.endswith("\nRun `lorimet init` to register with: Codex CLI, Gemini CLI.\n"
                                "Registration is unknown for 1 detected client(s): Grok Build.\n")


UNVERIFIED = "  (registry entry unverified)"
GEMINI_ENTRY = {"mcpServers": {"lorimet": {"command": LORIMET, "args": ["mcp"]}}}


def summary_line(display, status, suffix=""):
    return f"\n  {display:<{WIDEST}}  {status}{suffix}\n"


@pytest.mark.parametrize("kind", UNREADABLE)
def test_a_client_that_cannot_be_checked_is_counted(machine, kind):
    """"Every detected client has Lorimet registered." only when it is so: a detected client
    whose file cannot be read is unknown, and the closing line says how many are."""
    gemini = machine.home / ".gemini" / "settings.json"
    gemini.parent.mkdir()
    gemini.write_text(json.dumps(GEMINI_ENTRY))
    cursor = machine.home / ".cursor" / "mcp.json"
    cursor.parent.mkdir()
    make, reason = UNREADABLE[kind]
    make(cursor)

    short = machine.run("doctor")
    assert (short.returncode, short.stderr) == (0, "")
    assert summary_line("Gemini CLI", "registered") in short.stdout
    assert summary_line("Cursor", "unknown", UNVERIFIED) in short.stdout
    assert short.stdout.endswith("\nRegistration is unknown for 1 detected client(s): Cursor.\n" + HINT)

    full = machine.run("doctor", "--verbose")
    cursor_block = full.stdout[full.stdout.index("\n  Cursor (cursor)  [unknown]\n"):]
    assert cursor_block.split("\n")[4] == f"    why         {reason(cursor)}"
    assert full.stdout.endswith("\nRegistration is unknown for 1 detected client(s): Cursor.\n")

    report = json.loads(machine.run("--json", "doctor").stdout)
    (entry,) = [c for c in report["clients"] if c["id"] == "cursor"]
    assert (entry["registered"], entry["unknown_because"]) == (None, reason(cursor))
    assert report["needs_init"] is False

    # Once the file reads, every detected client is registered.
    if cursor.is_dir():
        cursor.rmdir()
    else:
        cursor.unlink()
    cursor.write_text(json.dumps(GEMINI_ENTRY))
    assert machine.run("doctor").stdout.endswith("\nEvery detected client has Lorimet registered.\n" + HINT)


def test_an_entry_switched_off_is_not_registered(machine):
    cursor = machine.home / ".cursor" / "mcp.json"
    cursor.parent.mkdir()
    cursor.write_text(json.dumps({"mcpServers": {"lorimet": {"command": LORIMET, "args": ["mcp"], "disabled": True}}}))

    short = machine.run("doctor")
    assert summary_line("Cursor", "registered, but switched off", UNVERIFIED) in short.stdout
    assert short.stdout.endswith("\nRun `lorimet init` to register with: Cursor.\n" + HINT)
    full = machine.run("doctor", "--verbose").stdout
    block = full[full.index("\n  Cursor (cursor)  [registered, but switched off]\n"):]
    assert block.split("\n")[2:5] == ["    command     (this client ships none)",
                                       f"    checked     read {cursor}",
                                       "    fix         run `lorimet init` to switch it on"]
    report = json.loads(machine.run("--json", "doctor").stdout)
    (entry,) = [c for c in report["clients"] if c["id"] == "cursor"]
    assert (entry["registered"], entry["switched_off"], report["needs_init"]) == (False, True, True)
    assert [k for k, _ in ordered(json.dumps(entry))][4:7] == ["installed", "registered", "switched_off"]

    assert machine.run("init", "--client", "cursor").returncode == 0
    assert json.loads(cursor.read_text())["mcpServers"]["lorimet"]["disabled"] is False
    # A byte-order mark in front changes nothing.
    cursor.write_bytes(b"\xef\xbb\xbf" + cursor.read_bytes())
    short = machine.run("doctor")
    assert summary_line("Cursor", "registered", UNVERIFIED) in short.stdout
    assert short.stdout.endswith("\nEvery detected client has Lorimet registered.\n" + HINT)
