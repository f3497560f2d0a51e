"""`lorimet doctor`, `doctor --verbose` and `--json doctor` measured from the outside beside
`lorimet --version` (the cost of starting the command at all), alternated in one run, wall time
p50/p95, on two temporary machines:

- all sixteen known clients installed and answering at once (each client with a status command
  has a fake program that says it is registered; the others have their configuration folders),
  with a running daemon on the data directory (so the report asks it about autopilot and the
  command asks it for the project's flag count), inside a repository with an autopilot file;
- no client installed and no daemon.

HOME, LORIMET_HOME, the XDG folders and the data directory are in a temporary folder and PATH
holds only the fake programs. LORIMET_BENCH_RUNS sets the runs of each (default 50)."""
import json
import os
import subprocess
import tempfile

from timing import LORIMET, once as timed

RUNS = int(os.environ.get("LORIMET_BENCH_RUNS", "50"))
PROGRAMS = ["claude", "codex", "gemini", "grok", "cline", "opencode", "qwen", "copilot", "devin",
            "openhands"]
FOLDERS = [".cursor", ".kiro", ".codeium/windsurf", ".config/zed", ".config/Code", ".factory"]
FORMS = [("doctor", ["doctor"]), ("doctor --verbose", ["doctor", "--verbose"]),
         ("--json doctor", ["--json", "doctor"])]


def p50_p95(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, (len(s) * 95) // 100)]


def show(name, samples):
    p50, p95 = p50_p95(samples)
    print(f"{name:44} p50 {p50 * 1e3:7.2f} ms   p95 {p95 * 1e3:7.2f} ms   ({len(samples)} runs)")


def machine(root, clients):
    home = os.path.join(root, "home")
    bin_dir = os.path.join(root, "bin")
    repo = os.path.join(root, "shop")
    os.makedirs(bin_dir)
    os.makedirs(os.path.join(repo, ".git"))
    os.makedirs(home)
    with open(os.path.join(repo, "lorimet-autopilot.toml"), "w") as f:
        f.write("enabled = true\n")
    if clients:
        for name in PROGRAMS:
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\necho 'lorimet: {LORIMET} mcp'\n")
            os.chmod(path, 0o755)
        for folder in FOLDERS:
            os.makedirs(os.path.join(home, folder))
    env = {"PATH": bin_dir, "HOME": home, "LORIMET_HOME": home, "LANG": "C.UTF-8",
           "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
           "LORIMET_DATA_DIR": os.path.join(root, "data"),
           "LORIMET_LAUNCH": json.dumps([LORIMET])}
    return env, repo


def measure(title, env, repo):
    print(title)
    samples = {"lorimet --version": []} | {name: [] for name, _ in FORMS}
    os.chdir(repo)  # the report and the flag count are about the repository the command runs in
    for _ in range(RUNS):
        samples["lorimet --version"].append(timed([LORIMET, "--version"], env))
        for name, args in FORMS:
            samples[name].append(timed([LORIMET, *args], env))
    for name, values in samples.items():
        show("  " + name, values)


def main():
    with tempfile.TemporaryDirectory() as root:
        env, repo = machine(os.path.join(root, "busy"), clients=True)
        subprocess.run([LORIMET, "put", "k", "v"], env=env, cwd=repo, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            report = json.loads(subprocess.run([LORIMET, "--json", "doctor"], env=env, cwd=repo,
                                               capture_output=True, text=True, check=True).stdout)
            installed = sum(c["installed"] for c in report["clients"])
            assert installed == 16 and report["daemon"] and "flags" in report, report
            measure("sixteen clients answering, a running daemon:", env, repo)
        finally:
            subprocess.run([LORIMET, "stop"], env=env, cwd=repo, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        env, repo = machine(os.path.join(root, "bare"), clients=False)
        measure("no client installed, no daemon:", env, repo)
        os.chdir(root)


if __name__ == "__main__":
    main()
