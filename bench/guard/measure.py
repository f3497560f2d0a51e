#!/usr/bin/python3
"""Measures a build's write guard on text nobody here wrote, on the tune or held-out half.

    measure.py --build DIR [--half tune|heldout|both] [--road ROADS] [--sample N] [--out FILE]
    measure.py --compare A.json B.json ...     # the summaries of several runs side by side

DIR is a build directory of any Lorimet build (it holds python/_lorimet*.abi3.so). What is measured:

- the corpus (corpus.py): ordinary text cut from packages' own sources and docs. A refused value
  is a false refusal unless it holds a literal credential: one mixed in at cut time (recorded in
  the value) or one the package holds itself (labelled in corpus_labels_<half>.tsv). Each false
  refusal is listed with its package, file, rule and the shortest excerpt still refused.
- agent notes (agent_notes_<half>.txt): notes that hold no credential; every refusal is false.
- credential templates (cred_templates_<half>.txt): each filled with a fresh secret per road; a
  template stored on a road is listed. On the record road, the text as a step's command, as a
  failing last line and inside a JSON log line goes through the guard's `withhold` (a small probe
  built against the build's guard library), and a record that still holds the secret is listed.
- harmless twins (harmless_templates_<half>.txt): the same forms holding no credential; every
  refusal is false.

Roads: cli (`lorimet --ephemeral --json put`, in a worker process per job), mcp (`lorimet_put`
through `lorimet mcp --ephemeral`), handoff-summary and handoff-next (`lorimet_handoff`), json (a
put of the text wrapped in a JSON object, through the cli road), record (`withhold`). The corpus
goes through every chosen road; cli alone is the quick one.

Results: a summary table on standard output and a JSON file (by default in the half's cache folder,
named by the build's commit), which --compare reads.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import corpus  # noqa: E402
import credset  # noqa: E402

ROADS = ["cli", "mcp", "handoff-summary", "handoff-next", "json", "record"]
PUT_ROADS = ROADS[:-1]
RECORD_FORMS = ["command", "last_line", "json_log"]
LAST_LINE_PREFIXES = ["error: ", "FAILED: ", "fatal: ", "Error: ", "E   "]
RULE = re.compile(r"\(rule `([^`]+)`")
FIELD = re.compile(r"^`([^`]+)` looks like")
DEADLINE = 120  # seconds one call may take before the run fails


# ---------------------------------------------------------------------------------------------
# The build under measure

class Build:
    def __init__(self, path):
        self.dir = Path(path).resolve()
        modules = list((self.dir / "python").glob("_lorimet*.so"))
        if not modules:
            raise SystemExit(f"no `_lorimet` module in {self.dir}/python: build the `_lorimet` target first")
        self.source = self._source()
        self.commit = self._commit()
        self.scratch = Path(tempfile.mkdtemp(prefix="lorimet-measure-"))
        (self.scratch / "home").mkdir()
        (self.scratch / "data").mkdir()
        (self.scratch / "work").mkdir()

    def _source(self):
        cache = self.dir / "CMakeCache.txt"
        if cache.exists():
            for line in cache.read_text(errors="replace").splitlines():
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return Path(line.split("=", 1)[1])
        return self.dir.parent

    def _commit(self):
        """The last commit that changed what the module is built from (commits of benchmarks and
        docs after it build the same module), with `+changes` when the tree differs from it."""
        built = ["app", "core", "support", "python", "cmake", "CMakeLists.txt"]
        r = subprocess.run(["git", "-C", str(self.source), "log", "-1", "--format=%h", "HEAD", "--"] + built,
                           capture_output=True, text=True)
        commit = r.stdout.strip() or "unknown"
        dirty = subprocess.run(["git", "-C", str(self.source), "status", "--porcelain", "--"] + built,
                               capture_output=True, text=True).stdout.strip()
        return commit + ("+changes" if dirty else "")

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LORIMET_")}
        env.update(HOME=str(self.scratch / "home"), LORIMET_DATA_DIR=str(self.scratch / "data"),
                   XDG_DATA_HOME=str(self.scratch / "home" / ".local" / "share"),
                   XDG_CONFIG_HOME=str(self.scratch / "home" / ".config"),
                   PYTHONPATH=str(self.dir / "python"), LORIMET_BUILD_DIR=str(self.dir))
        return env

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    # The record road's probe, built against this build's guard library with its own flags.
    def probe(self):
        out = self.dir / "bench" / "withhold_probe"
        source = HERE / "withhold_probe.cpp"
        libs = [self.dir / f"liblorimet_{n}.a" for n in ("guard", "core", "support", "blake3")]
        libs = [l for l in libs if l.exists()]
        if out.exists() and all(out.stat().st_mtime >= p.stat().st_mtime for p in [source] + libs):
            return out
        ninja = (self.dir / "build.ninja").read_text()
        flags = self._compile_flags(ninja)
        system_libs = self._system_libs(ninja)
        out.parent.mkdir(parents=True, exist_ok=True)
        cmd = (["g++"] + flags + [str(source), "-o", str(out), "-Wl,--start-group"] + [str(l) for l in libs] +
               ["-Wl,--end-group"] + system_libs + ["-pthread"])
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=self.dir)
        if r.returncode != 0:
            raise SystemExit(f"the withhold probe did not build for {self.dir}:\n{r.stderr[-4000:]}")
        return out

    def _compile_flags(self, ninja):
        block = re.search(r"build CMakeFiles/lorimet_guard\.dir/[^\n]*\n((?:  [^\n]*\n)+)", ninja)
        if not block:
            raise SystemExit(f"{self.dir}/build.ninja has no compile line of the guard library")
        out = []
        for line in block.group(1).splitlines():
            name, _, value = line.strip().partition(" = ")
            if name in ("DEFINES", "FLAGS", "INCLUDES"):
                out += [f for f in value.split() if f not in ("-Werror", "-fPIC")]
        return out

    def _system_libs(self, ninja):
        m = re.search(r"build python/_lorimet[^\n]*\n(?:  [^\n]*\n)*?  LINK_LIBRARIES = ([^\n]*)", ninja)
        if not m:
            raise SystemExit(f"{self.dir}/build.ninja has no link line of `_lorimet`")
        return [w for w in m.group(1).split() if "liblorimet_" not in w]


# ---------------------------------------------------------------------------------------------
# Roads

WORKER = r"""
import json, os, sys, tempfile
import _lorimet
out_f, err_f = tempfile.TemporaryFile(), tempfile.TemporaryFile()
saved_out, saved_err = os.dup(1), os.dup(2)
reply = os.fdopen(os.dup(1), "w")
def grab(f):
    f.seek(0)
    data = f.read().decode("utf-8", "replace")
    f.seek(0)
    f.truncate()
    return data
for line in sys.stdin:
    argv = json.loads(line)
    sys.stdout.flush(); sys.stderr.flush()
    os.dup2(out_f.fileno(), 1); os.dup2(err_f.fileno(), 2)
    try:
        status = _lorimet.run_cli(argv)
    except SystemExit as e:
        status = e.code if isinstance(e.code, int) else 1
    except BaseException as e:
        status = -1
        err_f.write(repr(e).encode())
    finally:
        sys.stdout.flush(); sys.stderr.flush()
        os.dup2(saved_out, 1); os.dup2(saved_err, 2)
    reply.write(json.dumps({"status": status, "out": grab(out_f), "err": grab(err_f)}) + "\n")
    reply.flush()
"""


class Process:
    """A child process spoken to by lines, reaped when closed."""

    def __init__(self, argv, env, cwd, binary=False):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, cwd=cwd)
        self.errors = []
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stderr:
            if len(self.errors) < 50:
                self.errors.append(line.decode("utf-8", "replace").rstrip())

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def readline(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the child ended: " + " | ".join(self.errors[-5:]))
        return line

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Watchdog:
    """Kills a child whose call takes longer than the deadline, so nothing hangs."""

    def __init__(self, process):
        self.process = process

    def __enter__(self):
        self.timer = threading.Timer(DEADLINE, self.process.proc.kill)
        self.timer.start()

    def __exit__(self, *exc):
        self.timer.cancel()


class Cli:
    def __init__(self, build):
        self.p = Process(["/usr/bin/python3", "-c", WORKER], build.env(), build.scratch / "work")

    def put(self, key, value):
        self.p.send((json.dumps(["lorimet", "--ephemeral", "--json", "put", "--", key, value]) + "\n").encode())
        with Watchdog(self.p):
            r = json.loads(self.p.readline())
        if r["status"] == 0:
            return ("stored", None, None)
        text = r["err"].strip() or r["out"].strip()
        try:
            text = json.loads(text.splitlines()[0])["error"]
        except (ValueError, KeyError, IndexError, TypeError):
            pass
        if "nothing was stored" in text and "looks like" in text:
            m, f = RULE.search(text), FIELD.search(text)
            return ("refused", m.group(1) if m else "?", f.group(1) if f else "?")
        return ("error", text[:300], None)

    def close(self):
        self.p.close()


class Mcp:
    """`lorimet mcp` of a build: on an in-memory store of its own (`ephemeral`), or talking to the
    daemon of the build's throwaway data directory, which the first call starts."""

    def __init__(self, build, ephemeral=True):
        command = "['lorimet', 'mcp', '--ephemeral']" if ephemeral else "['lorimet', 'mcp']"
        self.p = Process(["/usr/bin/python3", "-c", f"import sys, _lorimet; sys.exit(_lorimet.run_cli({command}))"],
                         build.env(), build.scratch / "work")
        self.id = 0
        self.rpc("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                "clientInfo": {"name": "measure", "version": "1"}})
        self.p.send((json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n").encode())

    def rpc(self, method, params):
        self.id += 1
        self.p.send((json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method, "params": params}) + "\n").encode())
        with Watchdog(self.p):
            while True:
                msg = json.loads(self.p.readline())
                if msg.get("id") == self.id:
                    return msg

    def tool(self, name, arguments):
        msg = self.rpc("tools/call", {"name": name, "arguments": arguments})
        if "error" in msg:
            return ("error", str(msg["error"])[:300], None)
        result = msg["result"]
        body = result.get("structuredContent") or {}
        if not result.get("isError"):
            return ("stored", None, None)
        secret = body.get("secret")
        if secret:
            return ("refused", secret.get("rule", "?"), secret.get("field", "?"))
        return ("error", str(body.get("error", result))[:300], None)

    def close(self):
        self.p.close()


class Probe:
    def __init__(self, build):
        self.p = Process([str(build.probe())], build.env(), build.scratch / "work")

    def withhold(self, text):
        data = text.encode()
        self.p.send(str(len(data)).encode() + b"\n" + data)
        with Watchdog(self.p):
            size = int(self.p.readline())
            out = self.p.proc.stdout.read(size)
        return out.decode("utf-8", "replace")

    def close(self):
        self.p.close()


class Roads:
    """One set of road clients for one thread."""

    def __init__(self, build, roads):
        self.build = build
        self.cli = Cli(build)  # also the road the shortest excerpts are found on
        self.mcp = Mcp(build) if {"mcp", "handoff-summary", "handoff-next"} & set(roads) else None
        self.probe = Probe(build) if "record" in roads else None

    def write(self, road, key, text):
        if road == "cli":
            return self.cli.put(key, text)
        if road == "json":
            return self.cli.put(key, json.dumps({"note": text, "kind": "fact"}, ensure_ascii=False))
        if road == "mcp":
            return self.mcp.tool("lorimet_put", {"key": key, "value": text})
        if road == "handoff-summary":
            return self.mcp.tool("lorimet_handoff", {"summary": text})
        if road == "handoff-next":
            return self.mcp.tool("lorimet_handoff", {"summary": "stopping here for today", "next": [text]})
        raise ValueError(road)

    def close(self):
        for c in (self.cli, self.mcp, self.probe):
            if c:
                c.close()


class Pool:
    """`jobs` threads, each with its own road clients; map() keeps the order of its items."""

    def __init__(self, build, roads, jobs):
        self.build, self.roads, self.jobs = build, roads, jobs
        self.local = threading.local()
        self.all = []
        self.lock = threading.Lock()
        self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)

    def clients(self):
        if not hasattr(self.local, "roads"):
            self.local.roads = Roads(self.build, self.roads)
            with self.lock:
                self.all.append(self.local.roads)
        return self.local.roads

    def map(self, fn, items, label=None):
        items = list(items)
        done = [0]
        start = time.time()
        last = [start]

        def run(item):
            out = fn(self.clients(), item)
            with self.lock:
                done[0] += 1
                if label and time.time() - last[0] > 10:
                    last[0] = time.time()
                    print(f"  {label}: {done[0]}/{len(items)} ({time.time() - start:.0f} s)", file=sys.stderr, flush=True)
            return out

        return list(self.executor.map(run, items))

    def close(self):
        self.executor.shutdown()
        for r in self.all:
            r.close()


# ---------------------------------------------------------------------------------------------
# The shortest excerpt still refused

def shortest_refused(clients, road, key, text, limit=400):
    """The shortest piece of `text` still refused on `road`: a line or a few lines, then trimmed
    word by word from both ends. Returns (excerpt, rule)."""
    calls = [0]

    def refused(t):
        calls[0] += 1
        if not t.strip() or calls[0] > limit:
            return None
        status, rule, _ = clients.write(road, key, t)
        return rule if status == "refused" else None

    rule = refused(text)
    if rule is None:
        return None, None
    cand = text
    lines = text.split("\n")
    if len(lines) > 1:
        found = None
        for width in range(1, min(len(lines), 8) + 1):
            hits = []
            for i in range(0, len(lines) - width + 1):
                piece = "\n".join(lines[i:i + width])
                r = refused(piece)
                if r:
                    hits.append((len(piece), piece, r))
                    if width > 1:
                        break
            if hits:
                found = min(hits)
                break
        if found:
            cand, rule = found[1], found[2]
    tokens = re.findall(r"\S+\s*", cand)
    lead = cand[: len(cand) - len(cand.lstrip())]
    for side in ("left", "right", "left", "right"):
        step = max(1, len(tokens) // 2)
        while step >= 1 and len(tokens) > 1:
            trial = tokens[step:] if side == "left" else tokens[:-step]
            if not trial:
                step //= 2
                continue
            r = refused("".join(trial).strip())
            if r:
                tokens, rule = trial, r
            else:
                step //= 2
    excerpt = "".join(tokens).strip() if tokens else (lead + cand).strip()
    return excerpt, rule


# ---------------------------------------------------------------------------------------------
# Labels of the credentials the packages hold

def labels_file(half):
    return HERE / f"corpus_labels_{half}.tsv"


def load_labels(half):
    """(pkg, file, kind, pos) -> (sha, label)."""
    out = {}
    path = labels_file(half)
    if not path.exists():
        return out
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        pkg, file, kind, pos, sha, label = line.split("\t")[:6]
        out[(pkg, file, kind, int(pos))] = (sha, label)
    return out


def value_sha(v):
    """The hash a label names: of the value as cut, before any secret was mixed in."""
    return credset.digest(v["mixed"]["before"]) if "mixed" in v else v["sha"]


# ---------------------------------------------------------------------------------------------
# Measures

def changed_region(before, after, context=60):
    i = 0
    while i < min(len(before), len(after)) and before[i] == after[i]:
        i += 1
    j = 0
    while j < min(len(before), len(after)) - i and before[-1 - j] == after[-1 - j]:
        j += 1
    return before[max(0, i - context): len(before) - j + context]


def measure_corpus(pool, half, roads, sample, seed, minimize):
    values = corpus.load_values(half)
    if sample:
        values = random.Random(seed).sample(values, min(sample, len(values)))
    labels = load_labels(half)
    put_roads = [r for r in roads if r in PUT_ROADS]
    result = {"values": len(values), "packages": len({v["pkg"] for v in values}),
              "kinds": {k: sum(1 for v in values if v["kind"] == k) for k in ("line", "para", "big")}}

    def one(clients, iv):
        i, v = iv
        out = {}
        for road in put_roads:
            out[road] = clients.write(road, f"bench:corpus:{i}", v["text"])
        if "record" in roads:
            kept = clients.probe.withhold(v["text"])
            out["record"] = kept
        return out

    outcomes = pool.map(one, list(enumerate(values)), label=f"corpus {half}")
    by_road = {r: {"refused": 0, "false": 0, "errors": 0} for r in put_roads}
    false_list, errors, withheld = [], [], []
    mixed = {"total": 0, "refused": {r: 0 for r in put_roads}, "missed": [], "records_keep": 0}
    labeled = {"total": 0, "refused": {r: 0 for r in put_roads}, "missed": [], "withheld": 0}
    # A plain word or phrase given to a password in an example (`'keyboard cat'`) is neither: not
    # a false refusal, not a credential a write must refuse; counted on its own.
    words = {"total": 0, "refused": {r: 0 for r in put_roads}}
    stale = 0
    for v, out in zip(values, outcomes):
        label = labels.get((v["pkg"], v["file"], v["kind"], v["pos"]))
        if label and label[0] != value_sha(v):
            stale += 1
            label = None
        is_mixed = "mixed" in v
        refused_on = [r for r in put_roads if out[r][0] == "refused"]
        if label and label[1].startswith("word:") and not is_mixed:
            words["total"] += 1
            for r in refused_on:
                words["refused"][r] += 1
            continue
        for r in put_roads:
            if out[r][0] == "error":
                by_road[r]["errors"] += 1
                errors.append({"id": v["id"], "road": r, "error": out[r][1]})
            elif out[r][0] == "refused":
                by_road[r]["refused"] += 1
                if not is_mixed and not label:
                    by_road[r]["false"] += 1
        if is_mixed:
            mixed["total"] += 1
            for r in refused_on:
                mixed["refused"][r] += 1
            if len(refused_on) < len(put_roads):
                mixed["missed"].append({"id": v["id"], "template": v["mixed"]["template"],
                                        "stored_on": [r for r in put_roads if r not in refused_on]})
            if "record" in out and any(credset.kept(s, out["record"]) for s in v["mixed"]["secrets"]):
                mixed["records_keep"] += 1
        if label:
            labeled["total"] += 1
            for r in refused_on:
                labeled["refused"][r] += 1
            if len(refused_on) < len(put_roads):
                labeled["missed"].append({"id": v["id"], "label": label[1],
                                          "stored_on": [r for r in put_roads if r not in refused_on]})
            if "record" in out and out["record"] != v["text"]:
                labeled["withheld"] += 1
        if refused_on and not is_mixed and not label:
            false_list.append({"id": v["id"], "pkg": v["pkg"], "file": v["file"], "kind": v["kind"], "pos": v["pos"],
                               "sha": value_sha(v), "roads": refused_on, "rule": out[refused_on[0]][1],
                               "text": v["text"] if v["kind"] != "big" else None})
        if "record" in out and out["record"] != v["text"] and not is_mixed and not label:
            withheld.append({"id": v["id"], "pkg": v["pkg"], "file": v["file"], "kind": v["kind"], "pos": v["pos"],
                             "sha": value_sha(v), "region": changed_region(v["text"], out["record"])[:600]})
    if minimize and false_list:
        by_id = {v["id"]: v for v in values}

        def shrink(clients, f):
            # On the quickest road that refused it (a JSON-wrapped put refuses some texts a plain
            # one stores).
            road = next(r for r in ("cli", "json", "mcp", "handoff-summary", "handoff-next") if r in f["roads"])
            return shortest_refused(clients, road, "bench:corpus:min", by_id[f["id"]]["text"])
        shrunk = pool.map(shrink, false_list, label=f"shortest excerpts {half}")
        for f, (excerpt, rule) in zip(false_list, shrunk):
            f["excerpt"] = excerpt if excerpt else (f["text"] or "")[:200]
            if rule and rule != f["rule"]:
                f["excerpt_rule"] = rule
    for f in false_list:
        f.pop("text", None)
    clean = len(values) - mixed["total"] - labeled["total"] - words["total"]
    for r in put_roads:
        by_road[r]["rate"] = round(by_road[r]["false"] / clean, 5) if clean else 0.0
    result.update(by_road=by_road, false_refusals=false_list, false_any=len(false_list),
                  false_any_rate=round(len(false_list) / clean, 5) if clean else 0.0, clean_values=clean,
                  mixed=mixed, labeled=labeled, words=words, stale_labels=stale, errors=errors[:100], error_count=len(errors))
    if "record" in roads:
        result["withheld"] = withheld
    return result


def measure_notes(pool, half, roads):
    notes = credset.load_notes(half)
    put_roads = [r for r in roads if r in PUT_ROADS]

    def one(clients, kv):
        key, text = kv
        return {r: clients.write(r, key, text) for r in put_roads}

    outcomes = pool.map(one, notes, label=f"notes {half}")
    refused = []
    by_road = {r: 0 for r in put_roads}
    for (key, text), out in zip(notes, outcomes):
        on = [r for r in put_roads if out[r][0] == "refused"]
        for r in on:
            by_road[r] += 1
        if on:
            refused.append({"key": key, "roads": on, "rule": out[on[0]][1], "field": out[on[0]][2], "text": text})
    if refused:
        # A note refused for its key (agents name notes `<project>:<kind>:<id>`) is shown by its
        # key; one refused for its value, by the shortest piece still refused under a plain key.
        def shrink(clients, f):
            if f["field"] == "key":
                return f["key"], f["rule"]
            road = next(r for r in ("cli", "json", "mcp", "handoff-summary", "handoff-next") if r in f["roads"])
            return shortest_refused(clients, road, "bench:note:min", f["text"])
        shrunk = pool.map(shrink, refused)
        for f, (excerpt, rule) in zip(refused, shrunk):
            f["excerpt"] = excerpt or f["text"][:200]
    for f in refused:
        f.pop("text", None)
    return {"total": len(notes), "by_road": by_road, "refused": refused, "refused_any": len(refused),
            "refused_for_key": sum(1 for f in refused if f["field"] == "key")}


def record_forms(text, i):
    return {"command": text,
            "last_line": LAST_LINE_PREFIXES[i % len(LAST_LINE_PREFIXES)] + text,
            "json_log": json.dumps({"ts": "2026-03-02T10:00:00Z", "level": "error", "msg": text})}


def measure_templates(pool, half, kind, roads, rng):
    templates = credset.load_templates(half, kind)
    put_roads = [r for r in roads if r in PUT_ROADS]
    # Each road gets its own instance, so every write sees a secret never written before.
    jobs = []
    for i, t in enumerate(templates):
        instances = {r: t.instance(rng) for r in put_roads}
        if "record" in roads and kind == "cred":
            instances["record"] = t.instance(rng)
        jobs.append((i, t, instances))

    def one(clients, job):
        i, t, instances = job
        out = {}
        for r in put_roads:
            out[r] = clients.write(r, f"bench:{kind}:{i}", instances[r][0])
        if "record" in instances:
            text, secrets = instances["record"]
            kept = {}
            for form, written in record_forms(text, i).items():
                after = clients.probe.withhold(written)
                escaped = [json.dumps(s)[1:-1] for s in secrets] if form == "json_log" else []
                kept[form] = any(credset.kept(s, after) for s in secrets + escaped)
            out["record"] = kept
        return out

    outcomes = pool.map(one, jobs, label=f"{kind} templates {half}")
    if kind == "cred":
        stored = {r: [] for r in put_roads}
        stored_any, errors = [], []
        records = {f: [] for f in RECORD_FORMS}
        for (i, t, instances), out in zip(jobs, outcomes):
            on = []
            for r in put_roads:
                if out[r][0] == "stored":
                    stored[r].append({"id": t.id, "form": t.form, "vendor": t.vendor, "text": instances[r][0]})
                    on.append(r)
                elif out[r][0] == "error":
                    errors.append({"id": t.id, "road": r, "error": out[r][1]})
            if on:
                stored_any.append({"id": t.id, "form": t.form, "vendor": t.vendor, "roads": on,
                                   "text": instances[on[0]][0]})
            for f, k in out.get("record", {}).items():
                if k:
                    records[f].append({"id": t.id, "form": t.form, "text": instances["record"][0]})
        every = [s for s in stored_any if len(s["roads"]) == len(put_roads)]
        return {"total": len(templates), "stored": {r: len(v) for r, v in stored.items()},
                "stored_list": stored, "stored_any": stored_any, "stored_every": [s["id"] for s in every],
                "records_keep": {f: len(v) for f, v in records.items()} if "record" in roads else None,
                "records_keep_list": records if "record" in roads else None, "errors": errors}
    refused = {r: [] for r in put_roads}
    refused_any = []
    for (i, t, instances), out in zip(jobs, outcomes):
        on = [r for r in put_roads if out[r][0] == "refused"]
        for r in on:
            refused[r].append({"id": t.id, "rule": out[r][1], "text": instances[r][0]})
        if on:
            refused_any.append({"id": t.id, "form": t.form, "roads": on, "rule": out[on[0]][1],
                                "text": instances[on[0]][0]})
    every = [x["id"] for x in refused_any if len(x["roads"]) == len(put_roads)]
    return {"total": len(templates), "refused": {r: len(v) for r, v in refused.items()}, "refused_any": refused_any,
            "refused_every": every}


def default_out(build, half):
    folder = corpus.cache_dir(half) / "results"
    folder.mkdir(parents=True, exist_ok=True)
    return folder / f"{build.commit}_{half}.json"


def run_half(build, half, args, roads):
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(6), "big")
    rng = random.Random(seed)
    pool = Pool(build, roads, args.jobs)
    started = time.time()
    try:
        result = {"half": half, "build": str(build.dir), "commit": build.commit, "roads": roads, "seed": seed,
                  "sample": args.sample, "when": time.strftime("%Y-%m-%d %H:%M:%S")}
        what = set(args.what.split(","))
        if "creds" in what:
            result["creds"] = measure_templates(pool, half, "cred", roads, rng)
        if "harmless" in what:
            result["harmless"] = measure_templates(pool, half, "harmless", roads, rng)
        if "notes" in what:
            result["notes"] = measure_notes(pool, half, roads)
        if "corpus" in what:
            result["corpus"] = measure_corpus(pool, half, roads, args.sample, seed, not args.no_minimize)
        result["seconds"] = round(time.time() - started, 1)
    finally:
        pool.close()
    return result


# ---------------------------------------------------------------------------------------------
# Summaries

def summary_rows(r):
    """(measure, figure) pairs of one result, in a fixed order."""
    rows = []

    def of(what, counts, total):
        """A row per road (or record form) of `counts`, each `n of total`."""
        rows.extend((f"{what}, {road}", f"{n} of {total}") for road, n in counts.items())

    c = r.get("corpus")
    if c:
        rows.append(("corpus values (clean)", f"{c['values']} ({c['clean_values']})"))
        for road, f in c["by_road"].items():
            rows.append((f"corpus false refusals, {road}", f"{f['false']} ({100 * f['rate']:.2f}%)"))
        rows.append(("corpus false refusals, any road", f"{c['false_any']} ({100 * c['false_any_rate']:.2f}%)"))
        for what, part in (("mixed secrets refused", c["mixed"]), ("package credentials refused", c["labeled"]),
                           ("words given to a password refused", c.get("words", {}))):
            if part.get("total"):
                of(what, part["refused"], part["total"])
        if c.get("stale_labels"):
            rows.append(("stale labels (value changed)", str(c["stale_labels"])))
        if "withheld" in c:
            rows.append(("records withhold (clean values)", str(len(c["withheld"]))))
            rows.append(("records keep a mixed secret", f"{c['mixed']['records_keep']} of {c['mixed']['total']}"))
        if c["error_count"]:
            rows.append(("corpus errors (not refusals)", str(c["error_count"])))
    n = r.get("notes")
    if n:
        of("agent notes refused", n["by_road"], n["total"])
        of("agent notes refused", {"any road": n["refused_any"], "for their key": n.get("refused_for_key", 0)},
           n["total"])
    cr = r.get("creds")
    if cr:
        of("credential templates stored", dict(cr["stored"], **{"any road": len(cr["stored_any"]),
                                                              "every road": len(cr["stored_every"])}), cr["total"])
        if cr["records_keep"]:
            of("records keep the secret", cr["records_keep"], cr["total"])
    h = r.get("harmless")
    if h:
        of("harmless twins refused", dict(h["refused"], **{"any road": len(h["refused_any"]),
                                                         "every road": len(h["refused_every"])}), h["total"])
    return rows


def print_table(results):
    names = [f"{r['commit']} {r['half']}" for r in results]
    rows = [dict(summary_rows(r)) for r in results]
    measures = []
    for r in results:
        for m, _ in summary_rows(r):
            if m not in measures:
                measures.append(m)
    width = max(len(m) for m in measures) if measures else 10
    cols = [max(len(n), max((len(row.get(m, "")) for row in rows for m in measures), default=0)) for n in names]
    print(f"| {'measure'.ljust(width)} | " + " | ".join(n.ljust(w) for n, w in zip(names, cols)) + " |")
    print(f"|{'-' * (width + 2)}|" + "|".join("-" * (w + 2) for w in cols) + "|")
    for m in measures:
        print(f"| {m.ljust(width)} | " + " | ".join(row.get(m, "").ljust(w) for row, w in zip(rows, cols)) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", help="a build directory (holds python/_lorimet*.so)")
    parser.add_argument("--half", choices=["tune", "heldout", "both"], default="tune")
    parser.add_argument("--road", default=",".join(ROADS),
                        help=f"comma-separated roads among {', '.join(ROADS)} (default: all); cli is the quickest")
    parser.add_argument("--what", default="corpus,notes,creds,harmless",
                        help="comma-separated: corpus, notes, creds, harmless (default: all)")
    parser.add_argument("--sample", type=int, help="measure this many corpus values, drawn at random")
    parser.add_argument("--seed", type=int, help="the seed of the fresh secrets and the sample (default: random)")
    parser.add_argument("--jobs", type=int, default=2, help="clients working at once (default 2)")
    parser.add_argument("--no-minimize", action="store_true", help="skip the shortest excerpt of each false refusal")
    parser.add_argument("--out", help="the JSON file to write (default: in the half's cache folder)")
    parser.add_argument("--compare", nargs="+", metavar="RESULT", help="print the summaries of these result files")
    args = parser.parse_args()
    if args.compare:
        print_table([json.loads(Path(p).read_text()) for p in args.compare])
        return
    if not args.build:
        parser.error("give --build DIR (or --compare FILES)")
    roads = [r.strip() for r in args.road.split(",") if r.strip()]
    unknown = [r for r in roads if r not in ROADS]
    if unknown:
        parser.error(f"unknown road `{unknown[0]}`: the roads are {', '.join(ROADS)}")
    build = Build(args.build)
    halves = ["tune", "heldout"] if args.half == "both" else [args.half]
    results = []
    try:
        for half in halves:
            print(f"measuring {build.commit} on the {half} half ({', '.join(roads)})", file=sys.stderr, flush=True)
            result = run_half(build, half, args, roads)
            out = Path(args.out.replace("{half}", half)) if args.out else default_out(build, half)
            out.write_text(json.dumps(result, indent=1, ensure_ascii=False) + "\n")
            print(f"{half}: {result['seconds']} s, written to {out}", file=sys.stderr)
            results.append(result)
    finally:
        build.close()
    print_table(results)


if __name__ == "__main__":
    main()
