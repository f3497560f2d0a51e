"""The hook runner per client event, measured from the outside as a client runs it: one
`lorimet autopilot hook --client claude-code` process per event with the event on its standard
input, p50/p99, beside `python3 -c pass` (the floor of any command the launcher runs) and
`lorimet --version`, alternated in one run:

- `PreToolUse` of `ls` (not risky: the project file, the rules and the daemon's endpoint are
  read, nothing is posted);
- `PreToolUse` of `rm -rf build` through a warm daemon with a live agent session (a real fork),
  and the `PostToolUse` that settles it (exit 0: merged back), timed separately;
- `PreToolUse` of `rm -rf build` with no daemon running (nothing is started);
- `PreToolUse` of a risky command that carries credentials, which the record withholds (a
  fork through the warm daemon, settled by its `PostToolUse` outside the timing).

LORIMET_BENCH_RUNS sets the runs (default 100)."""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"
with open(LORIMET) as f:
    INTERPRETER = f.readline()[2:].strip()
RUNS = int(os.environ.get("LORIMET_BENCH_RUNS", "100"))


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, (len(s) * 99) // 100)]


def show(name, samples):
    p50, p99 = percentiles(samples)
    print(f"{name:48} p50 {p50 * 1e3:7.2f} ms   p99 {p99 * 1e3:7.2f} ms   ({len(samples)} runs)")


def timed(argv, env, cwd, stdin=b""):
    start = time.perf_counter()
    subprocess.run(argv, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=env, cwd=cwd, check=True)
    return time.perf_counter() - start


class Agent:
    """A `lorimet mcp` whose client calls itself claude-code: the session autopilot forks."""

    def __init__(self, env, cwd):
        self.proc = subprocess.Popen([LORIMET, "mcp"], env=env, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf, self.next_id = b"", 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "claude-code", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        ident, self.next_id = self.next_id, self.next_id + 1
        self.send({"jsonrpc": "2.0", "id": ident, "method": method, "params": params})
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            if not select.select([fd], [], [], 60)[0]:
                sys.exit("the agent's proxy did not answer")
            self.buf += os.read(fd, 65536)
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def branch(self):
        answer = self.request("tools/call", {"name": "lorimet_get", "arguments": {"key": "k"}})
        return answer["result"]["structuredContent"]["current_branch"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def main():
    work = tempfile.mkdtemp(prefix="hook-bench-")
    repo = os.path.join(work, "shop")
    os.makedirs(os.path.join(repo, ".git"))
    open(os.path.join(repo, "lorimet-autopilot.toml"), "w").close()
    env = {k: v for k, v in os.environ.items()
           if k not in ("LORIMET_NAMESPACE", "LORIMET_POLICY_FILE", "CLAUDE_PROJECT_DIR")}
    env["LORIMET_DATA_DIR"] = os.path.join(work, "warm")
    cold = dict(env, LORIMET_DATA_DIR=os.path.join(work, "cold"))
    hook = [LORIMET, "autopilot", "hook", "--client", "claude-code"]

    def event(name, **members):
        return json.dumps({"hook_event_name": name, "cwd": repo, "tool_use_id": "t1",
                           "tool_name": "Bash", **members}).encode()

    ls = event("PreToolUse", tool_input={"command": "ls"})
    rm = event("PreToolUse", tool_input={"command": "rm -rf build"})
    secret = event("PreToolUse", tool_input={
        "command": "PGPASSWORD=Xk9pQ2wE psql postgres://app:q9Zk/3Lm+Xp7Rw==@db -c 'select 1' "
                   "&& curl -H 'X-API-Key: 8f14e45fceea167a5a36dedd4bea2543' https://x "
                   "&& rm -rf build"})
    done = event("PostToolUse", tool_response={"stdout": "exit: 0"})

    agent = Agent(env, repo)
    rows = {k: [] for k in ("python3 -c pass", "lorimet --version", "hook: ls (not risky)",
                            "hook: rm -rf build, fork (warm daemon)",
                            "hook: its PostToolUse, merged back", "hook: rm -rf build, no daemon",
                            "hook: credentials && rm -rf build, fork")}
    try:
        # The proxy opens its session in the daemon with its first tool call.
        if agent.branch() != "main":
            sys.exit("the agent is not on main")
        # One round first, to see that the events really fork and merge.
        timed(hook, env, repo, rm)
        if agent.branch() != "autopilot/main/1":
            sys.exit("the risky command did not fork the agent's memory")
        timed(hook, env, repo, done)
        if agent.branch() != "main":
            sys.exit("the settle did not bring the agent back to main")
        for _ in range(RUNS):
            rows["python3 -c pass"].append(timed([INTERPRETER, "-c", "pass"], env, repo))
            rows["lorimet --version"].append(timed([LORIMET, "--version"], env, repo))
            rows["hook: ls (not risky)"].append(timed(hook, env, repo, ls))
            rows["hook: rm -rf build, fork (warm daemon)"].append(timed(hook, env, repo, rm))
            rows["hook: its PostToolUse, merged back"].append(timed(hook, env, repo, done))
            rows["hook: rm -rf build, no daemon"].append(timed(hook, cold, repo, rm))
            rows["hook: credentials && rm -rf build, fork"].append(timed(hook, env, repo, secret))
            timed(hook, env, repo, done)
        # The last round really forked and merged.
        if agent.branch() != "main":
            sys.exit("the agent was left on a fork")
    finally:
        agent.close()
        subprocess.run([LORIMET, "stop"], env=env, capture_output=True, timeout=60)
        shutil.rmtree(work, ignore_errors=True)
    for name, samples in rows.items():
        show(name, samples)


if __name__ == "__main__":
    main()
