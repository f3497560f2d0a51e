"""`lorimet init --dry-run` with all sixteen known clients installed, measured from the outside
beside `lorimet --version` (the cost of starting the command at all), alternated in one run.

The machine is a temporary one: HOME, LORIMET_HOME and the XDG folders in a temporary folder, a
PATH holding only fake client programs that answer at once (every status command says "not
registered", so each client with a command is asked once and planned as `mcp add`), and the
detection folders of the clients without a command. Nothing is written: it is a dry run.

LORIMET_BENCH_RUNS sets the runs of each (default 100)."""
import json
import os
import subprocess
import tempfile

from timing import LORIMET, once as timed

RUNS = int(os.environ.get("LORIMET_BENCH_RUNS", "100"))
PROGRAMS = ["claude", "codex", "gemini", "grok", "cline", "opencode", "qwen", "copilot", "devin",
            "openhands"]
FOLDERS = [".cursor", ".kiro", ".codeium/windsurf", ".config/zed", ".config/Code", ".factory"]


def p50_p95(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, (len(s) * 95) // 100)]


def show(name, samples):
    p50, p95 = p50_p95(samples)
    print(f"{name:44} p50 {p50 * 1e3:7.2f} ms   p95 {p95 * 1e3:7.2f} ms   ({len(samples)} runs)")
    return p50


def machine(root):
    home = os.path.join(root, "home")
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir)
    for name in PROGRAMS:
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho 'No MCP server found' >&2\nexit 1\n")
        os.chmod(path, 0o755)
    for folder in FOLDERS:
        os.makedirs(os.path.join(home, folder))
    return {"PATH": bin_dir, "HOME": home, "LORIMET_HOME": home, "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "LORIMET_LAUNCH": json.dumps([LORIMET])}


def main():
    with tempfile.TemporaryDirectory() as root:
        env = machine(root)
        os.chdir(root)  # project-scope paths are looked up from here
        plan = subprocess.run([LORIMET, "--json", "init", "--dry-run"], env=env, cwd=root,
                              capture_output=True, text=True, check=True)
        actions = [c["action"] for c in json.loads(plan.stdout)["clients"]]
        assert "not installed" not in actions, actions
        version, init = [], []
        for _ in range(RUNS):
            version.append(timed([LORIMET, "--version"], env))
            init.append(timed([LORIMET, "init", "--dry-run"], env))
        base = show("lorimet --version", version)
        top = show("lorimet init --dry-run (16 clients installed)", init)
        print(f"init --dry-run costs {(top - base) * 1e3:.2f} ms over starting the command "
              f"({top / base:.2f}x at p50)")


if __name__ == "__main__":
    main()
