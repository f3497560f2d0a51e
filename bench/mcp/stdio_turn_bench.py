"""Small gets behind a slow call in `lorimet --ephemeral mcp`, for each build named, in one run.

The private server holds 8 values of 1 MiB and 20 small ones. Each round writes one slow call,
waits until the server has read it out of the pipe, and writes 20 small `lorimet_get` calls
behind it: a whole `lorimet_at` listing (8 MiB), a put of 1 MiB, and `lorimet_list` (a listing,
which hands reading on before it runs, as a reference). For each slow call: the gets' time from
their write to their answer (median and largest, over every round) and how many of them were
answered after the slow call.

  python3 bench/mcp/stdio_turn_bench.py BUILD_DIR [BUILD_DIR ...]

LORIMET_BENCH_ROUNDS sets the rounds of each slow call (default 20)."""
import array
import fcntl
import json
import os
import select
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "run"))
from timing import LORIMET  # noqa: E402

ROUNDS = int(os.environ.get("LORIMET_BENCH_ROUNDS", "20"))
GETS = 20
MIB = 1 << 20


class Server:
    def __init__(self, build):
        env = {k: v for k, v in os.environ.items() if k not in ("LORIMET_NAMESPACE", "PYTHONPATH")}
        env.update(PYTHONPATH=os.path.join(build, "python"), LORIMET_BUILD_DIR=build)
        self.proc = subprocess.Popen([LORIMET, "--ephemeral", "mcp", "--namespace", "bench"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.buf = b""
        self.send([{"jsonrpc": "2.0", "id": 0, "method": "initialize",
                    "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                               "clientInfo": {"name": "bench", "version": "1"}}}])
        self.line()
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def send(self, messages):
        self.proc.stdin.write(b"".join(json.dumps(m).encode() + b"\n" for m in messages))
        self.proc.stdin.flush()

    def drained(self):
        """Waits until the server has read everything sent so far out of the pipe."""
        waiting = array.array("i", [0])
        while True:
            fcntl.ioctl(self.proc.stdin.fileno(), termios.FIONREAD, waiting)
            if waiting[0] == 0:
                return
            time.sleep(0.0005)

    def line(self):
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            select.select([fd], [], [])
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise RuntimeError("the server ended its output")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, name, arguments, ident="c"):
        self.send([{"jsonrpc": "2.0", "id": ident, "method": "tools/call",
                    "params": {"name": name, "arguments": arguments}}])
        return self.line()["result"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def tool_call(ident, name, arguments):
    return {"jsonrpc": "2.0", "id": ident, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


def measure(build):
    server = Server(build)
    for i in range(8):
        server.call("lorimet_put", {"key": f"bench:big:{i}", "value": chr(97 + i) * MIB})
    for i in range(GETS):
        server.call("lorimet_put", {"key": f"bench:k{i}", "value": f"v{i}"})
    branches = server.call("lorimet_branches", {})["structuredContent"]["branches"]
    seq = next(b["seq"] for b in branches if b["name"] == "main")
    slow_calls = [("lorimet_at whole", "lorimet_at", {"seq": seq}),
                  ("lorimet_put 1 MiB", "lorimet_put", {"key": "bench:big:new", "value": "z" * MIB}),
                  ("lorimet_list", "lorimet_list", {})]
    print(f"{build}")
    for label, name, arguments in slow_calls:
        latencies, after, slow_took = [], 0, []
        for _ in range(ROUNDS):
            server.send([tool_call("slow", name, arguments)])
            server.drained()
            gets = [tool_call(i, "lorimet_get", {"key": f"bench:k{i}"}) for i in range(GETS)]
            start = time.perf_counter()
            server.send(gets)
            slow_seen = False
            for _ in range(1 + GETS):
                answer = server.line()
                took = (time.perf_counter() - start) * 1e3
                if answer["id"] == "slow":
                    slow_seen = True
                    slow_took.append(took)
                else:
                    latencies.append(took)
                    after += slow_seen
        latencies.sort()
        slow_took.sort()
        print(f"  behind {label:18} gets p50 {latencies[len(latencies) // 2]:8.2f} ms  "
              f"max {latencies[-1]:8.2f} ms   answered after it {after:4}/{len(latencies)}   "
              f"(it: p50 {slow_took[len(slow_took) // 2]:7.1f} ms)")
        sys.stdout.flush()
    server.close()


def main():
    builds = [os.path.abspath(b) for b in sys.argv[1:]] or [os.path.abspath("build")]
    print(f"{ROUNDS} rounds of one slow call and {GETS} small gets written once it is read")
    for build in builds:
        measure(build)


if __name__ == "__main__":
    main()
