"""A forwarded tool call with git following on and off: two `lorimet mcp` proxies of one daemon,
each started in its own repository made by git, one whose `lorimet-autopilot.toml` leaves
following on and one that switches it off (`[follow] git_branch = false`). Each round sends one
`lorimet_get` through each, alternated, and times it from the request written to the answer
read; p50/p99. With following on, every call first reads the project file, HEAD and the reflog's
tail; nothing changes in git, so nothing is posted.

LORIMET_BENCH_RUNS sets the rounds (default 500)."""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"
RUNS = int(os.environ.get("LORIMET_BENCH_RUNS", "500"))


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, (len(s) * 99) // 100)]


def git(repo, *args):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="A", GIT_AUTHOR_EMAIL="a@example.com",
               GIT_COMMITTER_NAME="A", GIT_COMMITTER_EMAIL="a@example.com")
    subprocess.run(["git", *args], cwd=repo, env=env, check=True, capture_output=True)


class Agent:
    def __init__(self, env, cwd):
        self.proc = subprocess.Popen([LORIMET, "mcp", "--namespace", "bench"], env=env, cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.buf, self.next_id = b"", 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()

    def request(self, method, params):
        ident, self.next_id = self.next_id, self.next_id + 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": ident, "method": method,
                                          "params": params}).encode() + b"\n")
        self.proc.stdin.flush()
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            if not select.select([fd], [], [], 60)[0]:
                sys.exit("the proxy did not answer")
            self.buf += os.read(fd, 65536)
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def get(self):
        start = time.perf_counter()
        answer = self.request("tools/call", {"name": "lorimet_get", "arguments": {"key": "k"}})
        elapsed = time.perf_counter() - start
        if answer["result"].get("isError"):
            sys.exit(f"the call failed: {answer}")
        return elapsed, answer["result"]["structuredContent"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def main():
    work = tempfile.mkdtemp(prefix="follow-bench-")
    env = {k: v for k, v in os.environ.items() if k not in ("LORIMET_NAMESPACE", "LORIMET_POLICY_FILE")}
    env["LORIMET_DATA_DIR"] = os.path.join(work, "data")
    agents = {}
    try:
        for name, text in (("following on", "[follow]\ngit_branch = true\n"),
                           ("following off", "[follow]\ngit_branch = false\n")):
            repo = os.path.join(work, name.replace(" ", "-"))
            os.makedirs(repo)
            git(repo, "init", "-q", "-b", "main")
            with open(os.path.join(repo, "README"), "w") as f:
                f.write("hello\n")
            git(repo, "add", "README")
            git(repo, "commit", "-q", "-m", "first")
            with open(os.path.join(repo, "lorimet-autopilot.toml"), "w") as f:
                f.write(text)
            agents[name] = Agent(env, repo)
        # The first calls start the daemon and the follower.
        for agent in agents.values():
            for _ in range(20):
                agent.get()
        # Following works: a new git branch moves the first agent's memory.
        on_repo = os.path.join(work, "following-on")
        git(on_repo, "checkout", "-q", "-b", "topic")
        if agents["following on"].get()[1]["current_branch"] != "topic":
            sys.exit("memory did not follow git")
        rows = {name: [] for name in agents}
        for _ in range(RUNS):
            for name, agent in agents.items():
                rows[name].append(agent.get()[0])
        for name, samples in rows.items():
            p50, p99 = percentiles(samples)
            print(f"lorimet_get through lorimet mcp, {name:14} p50 {p50 * 1e6:8.1f} us   "
                  f"p99 {p99 * 1e6:8.1f} us   ({len(samples)} calls)")
    finally:
        for agent in agents.values():
            agent.close()
        subprocess.run([LORIMET, "stop"], env=env, capture_output=True, timeout=60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
