"""`lorimet watch --json` under load: clients make MCP tool calls (`lorimet_get`, each one event
on the daemon's bus) as fast as they can against one `lorimet serve`, in phases of
LORIMET_BENCH_SECONDS (default 2) seconds, alternated in one run:

- without a watcher: the daemon's tool-call rate, the peer;
- with `watch --json` writing into a pipe that this script drains: the tool-call rate again,
  and the events per second the watcher printed, beside the events the daemon published (a
  watcher that falls behind skips what it lost rather than slowing the daemon down).

The clients are LORIMET_BENCH_CLIENTS (default 4) processes, one MCP session each, so that the
Python interpreter is not what limits the rate."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SECONDS = float(os.environ.get("LORIMET_BENCH_SECONDS", "2"))
CLIENTS = int(os.environ.get("LORIMET_BENCH_CLIENTS", "4"))
ROUNDS = 3
LORIMET = shutil.which("lorimet") or "/usr/local/bin/lorimet"


def worker(data, seconds):
    """One client: an MCP session, then tool calls until the time is up; prints the count."""
    e = json.load(open(os.path.join(data, "lorimet.endpoint")))
    conn = http.client.HTTPConnection("127.0.0.1", e["port"], timeout=60)
    headers = {"Authorization": "Bearer " + e["token"], "Content-Type": "application/json",
               "Accept": "application/json, text/event-stream"}

    def post(message):
        conn.request("POST", "/mcp", body=json.dumps(message), headers=headers)
        r = conn.getresponse()
        r.read()
        return r

    r = post({"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "bench", "version": "1"}}})
    headers["Mcp-Session-Id"] = r.getheader("Mcp-Session-Id")
    post({"jsonrpc": "2.0", "method": "notifications/initialized"})
    body = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "lorimet_get", "arguments": {"key": "bench"}}}
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.readline()  # the start signal, so that every client starts at once
    n = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        body["id"] = n + 1
        post(body)
        n += 1
    print(n)


def calls_per_second(data):
    procs = [subprocess.Popen([sys.executable, __file__, "--worker", data, str(SECONDS)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for _ in range(CLIENTS)]
    for p in procs:
        assert p.stdout.readline() == "ready\n"
    start = time.perf_counter()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    total = sum(int(p.communicate(timeout=SECONDS + 60)[0]) for p in procs)
    return total, time.perf_counter() - start


class Watcher:
    """`lorimet watch --json` into a pipe drained by a thread that counts its lines."""

    def __init__(self, data):
        self.proc = subprocess.Popen([LORIMET, "--data-dir", data, "watch", "--json"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert json.loads(self.proc.stdout.readline())["kind"] == "hello"
        self.lines = 0
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        fd = self.proc.stdout.fileno()
        while chunk := os.read(fd, 1 << 16):
            self.lines += chunk.count(b"\n")

    def cpu_seconds(self):
        """The watcher's user and system time so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.thread.join()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        daemon = subprocess.Popen([LORIMET, "--data-dir", data, "serve", "--port", "0",
                                   "--idle-timeout", "120"], stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    if "port" in json.load(open(os.path.join(data, "lorimet.endpoint"))):
                        break
                except (OSError, ValueError):
                    pass
                time.sleep(0.02)
            print(f"{CLIENTS} clients, {SECONDS:g} s per phase, lorimet_get tool calls over MCP")
            for _ in range(ROUNDS):
                calls, took = calls_per_second(data)
                print(f"  without a watcher      {calls / took:9.0f} calls/s")
                w = Watcher(data)
                before, cpu = w.lines, w.cpu_seconds()
                calls, took = calls_per_second(data)
                # The connected lines of the sessions come on top of one event per call.
                time.sleep(0.2)  # let the watcher print what it still holds
                shown, cpu = w.lines - before, w.cpu_seconds() - cpu
                w.stop()
                print(f"  with watch --json      {calls / took:9.0f} calls/s   watcher printed "
                      f"{shown / took:9.0f} events/s ({shown} of {calls + CLIENTS} events), "
                      f"using {cpu / took:4.0%} of a core")
        finally:
            subprocess.run([LORIMET, "--data-dir", data, "stop"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            daemon.wait(timeout=30)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker(sys.argv[2], float(sys.argv[3]))
    else:
        main()
