#!/usr/bin/python3
"""The guard's corpus of ordinary text: packages' own sources and docs, cut into values.

    corpus.py fetch   # apt-get download + dpkg -x, npm pack: each package of corpus_packages.txt
    corpus.py cut     # cut the fetched text into values, dedupe, mix in literal secrets
    corpus.py stats   # how many values of each kind each half holds

Nothing of the packages' text enters the repository: the archives, their trees and the values cut
from them live in two folders outside it, one per half, chosen by a stable hash of the package's
name. The tune half is the one a change of the guard may be tuned on; the held-out half is only
measured, so it keeps telling how the guard fares on text nobody tuned it on:

    tune:     $LORIMET_CORPUS_CACHE    (default /work/corpus-cache)
    held-out: $LORIMET_CORPUS_HELDOUT  (default /work/corpus/heldout)

Each half's values are one JSON line each in values_tune.jsonl / values_heldout.jsonl:
{"id", "pkg", "file", "kind" (line, para, big), "pos" (offset of the cut in the file's text),
"sha" (of the text), "text", and "mixed" when a literal secret was mixed in: the template, the
secrets and the text before the mix}.
"""
import argparse
import concurrent.futures
import gzip
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PACKAGES = HERE / "corpus_packages.txt"

HALVES = ("tune", "heldout")

LINE_MIN, LINE_MAX = 20, 199
PARA_MIN, PARA_MAX = 200, 2000
BIG = 64 << 10
FILE_LIMIT = 256 << 10
LINES_PER_PACKAGE = 56
PARAS_PER_PACKAGE = 28
MIXED_PER_HALF = 25

# Words a credential stands beside: two thirds of the cuts of a package are drawn from the text
# that holds one, so the corpus is dense with the contexts a guard has to tell apart.
AUTH_WORDS = re.compile(
    r"(?i)pass|pwd|token|secret|key|auth|credential|login|session|cookie|bearer|oauth|jwt|otp|"
    r"sign|cert|private|user|sasl|krb|kerberos|ldap|saml|hash|salt|nonce")

CODE_SUFFIXES = {
    ".py", ".go", ".rs", ".rb", ".php", ".pl", ".pm", ".pod", ".t", ".js", ".mjs", ".cjs", ".ts",
    ".mts", ".cts", ".jsx", ".tsx", ".json", ".yaml", ".yml", ".toml", ".md", ".markdown", ".rst",
    ".txt", ".erb", ".rake", ".gemspec", ".ini", ".conf", ".cfg", ".pyi",
}
DOC_NAMES = re.compile(r"(?i)^(readme|news|changes|changelog|history|usage|faq|todo|authors)([._-].*)?$")
SKIPPED_NAMES = re.compile(r"(?i)(^package-lock\.json$|^yarn\.lock$|\.min\.js$|\.map$|^changelog\.debian|"
                           r"^copyright$|^license|^licence|^copying)")


def cache_dir(half):
    if half == "tune":
        return Path(os.environ.get("LORIMET_CORPUS_CACHE", "/work/corpus-cache"))
    return Path(os.environ.get("LORIMET_CORPUS_HELDOUT", "/work/corpus/heldout"))


def values_path(half):
    return cache_dir(half) / f"values_{half}.jsonl"


def half_of(name):
    """The half a package falls in: a stable hash of its name."""
    return HALVES[hashlib.sha256(name.encode()).digest()[0] % 2]


def packages():
    out = []
    for line in PACKAGES.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        source, name = line.split()
        out.append((source, name))
    return out


def safe(name):
    return name.replace("@", "").replace("/", "__")


# ---------------------------------------------------------------------------------------------
# fetch

def fetch_one(source, name):
    half = half_of(name)
    root = cache_dir(half)
    download = root / "download"
    tree = root / "tree" / safe(name)
    if (tree / ".done").exists():
        return name, "cached"
    download.mkdir(parents=True, exist_ok=True)
    if tree.exists():
        shutil.rmtree(tree)
    tree.mkdir(parents=True)
    if source == "deb":
        # The archive is known by its name (NAME_VERSION_ARCH.deb): other fetches run beside this one
        # in the same folder.
        made = sorted(download.glob(f"{name}_*.deb"))
        if not made:
            r = subprocess.run(["apt-get", "download", name], cwd=download, capture_output=True, text=True,
                               timeout=600)
            if r.returncode != 0:
                return name, "failed: " + (r.stderr.strip().splitlines() or ["?"])[-1]
            made = sorted(download.glob(f"{name}_*.deb"))
        if not made:
            return name, "failed: no archive"
        subprocess.run(["dpkg", "-x", str(made[-1]), str(tree)], check=True, timeout=600)
    else:
        r = subprocess.run(["npm", "pack", name, "--pack-destination", str(download), "--json"],
                           cwd=download, capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            return name, "failed: " + (r.stderr.strip().splitlines() or ["?"])[-1]
        info = json.loads(r.stdout)
        archive = download / info[0]["filename"]
        with tarfile.open(archive) as tar:
            # Regular files and folders only, none outside the tree (this Python's tarfile has
            # no extraction filter).
            members = [m for m in tar.getmembers()
                       if (m.isfile() or m.isdir()) and not m.name.startswith("/") and ".." not in Path(m.name).parts]
            tar.extractall(tree, members=members)
    (tree / ".done").write_text(name + "\n")
    return name, "fetched"


def fetch(args):
    todo = packages()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(fetch_one, s, n) for s, n in todo]
        for i, f in enumerate(concurrent.futures.as_completed(futures), 1):
            try:
                name, what = f.result()
            except Exception as e:  # a package that cannot be fetched is reported, not fatal
                name, what = "?", f"failed: {e}"
            print(f"[{i}/{len(todo)}] {name}: {what}", flush=True)
            if what.startswith("failed"):
                failed.append(name)
    if failed:
        print(f"{len(failed)} packages could not be fetched: {' '.join(failed)}")


# ---------------------------------------------------------------------------------------------
# cut

def wanted(path):
    name = path.name
    if SKIPPED_NAMES.search(name):
        return False
    parts = path.parts
    if "man" in parts and (name.endswith(".gz") or re.search(r"\.\d\w*$", name)):
        return True
    stem = name[:-3] if name.endswith(".gz") else name
    suffix = Path(stem).suffix.lower()
    return suffix in CODE_SUFFIXES or bool(DOC_NAMES.match(stem))


def read_text(path):
    try:
        raw = path.read_bytes()[: 8 << 20]
        if path.name.endswith(".gz"):
            raw = gzip.decompress(raw)
    except (OSError, EOFError, gzip.BadGzipFile):
        return None
    raw = raw[:FILE_LIMIT]
    if b"\0" in raw:
        return None
    text = raw.decode("utf-8", errors="replace")
    if "\ufffd" in text[:-4]:  # not UTF-8 (a cut in the last character is fine)
        return None
    text = text.rstrip("\ufffd")
    lines = text.count("\n") + 1
    if len(text) / lines > 300:  # minified or generated
        return None
    return text


def cut_file(text):
    """The cuts of one file's text: (kind, position, value)."""
    lines, paras = [], []
    at = 0
    for raw in text.split("\n"):
        line = raw.strip()
        if LINE_MIN <= len(line) <= LINE_MAX:
            lines.append(("line", at + (len(raw) - len(raw.lstrip())), line))
        at += len(raw) + 1
    # Paragraphs: blocks between blank lines, joined until the next would pass the limit; a
    # block longer than that cut at line breaks.
    blocks, start, at = [], None, 0
    for raw in text.split("\n") + [""]:
        if raw.strip():
            if start is None:
                start = at
        elif start is not None:
            blocks.append((start, text[start:at].rstrip("\n")))
            start = None
        at += len(raw) + 1
    pieces = []
    for pos, block in blocks:
        while len(block) > PARA_MAX:
            cut = block.rfind("\n", 0, PARA_MAX)
            if cut <= 0:
                cut = PARA_MAX
            pieces.append((pos, block[:cut]))
            pos, block = pos + cut + 1, block[cut + 1:]
        pieces.append((pos, block))
    note, note_pos = "", 0
    for pos, piece in pieces:
        if note and len(note) + 2 + len(piece) > PARA_MAX:
            if len(note) >= PARA_MIN:
                paras.append(("para", note_pos, note))
            note = ""
        if not note:
            note, note_pos = piece, pos
        else:
            note += "\n\n" + piece
    if len(note) >= PARA_MIN:
        paras.append(("para", note_pos, note))
    return lines, paras


def package_files(tree):
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames.sort()
        for name in sorted(filenames):
            path = Path(dirpath) / name
            if path.is_symlink() or not path.is_file():
                continue
            if wanted(path.relative_to(tree)):
                yield path


def pick(rng, pool, count):
    """`count` cuts of `pool`, two thirds of them (where there are) from cuts with a word a
    credential stands beside."""
    auth = [c for c in pool if AUTH_WORDS.search(c[-1])]
    other = [c for c in pool if not AUTH_WORDS.search(c[-1])]
    want_auth = min(len(auth), (count * 2 + 2) // 3)
    chosen = rng.sample(auth, want_auth)
    chosen += rng.sample(other, min(len(other), count - want_auth))
    if len(chosen) < count:
        rest = [c for c in auth if c not in chosen]
        chosen += rng.sample(rest, min(len(rest), count - len(chosen)))
    return chosen


def cut_package(half, source, name):
    tree = cache_dir(half) / "tree" / safe(name)
    if not (tree / ".done").exists():
        return []
    rng = random.Random("cut:" + name)
    lines, paras, texts = [], [], []
    for path in package_files(tree):
        text = read_text(path)
        if not text:
            continue
        rel = str(path.relative_to(tree))
        l, p = cut_file(text)
        lines += [(rel,) + c for c in l]
        paras += [(rel,) + c for c in p]
        texts.append((rel, text))
    out = pick(rng, lines, LINES_PER_PACKAGE) + pick(rng, paras, PARAS_PER_PACKAGE)
    # A few 64 KiB values: one in four packages gives one, its largest text cut at a line.
    if hashlib.sha256(("big:" + name).encode()).digest()[0] % 4 == 0 and texts:
        rel, text = max(texts, key=lambda t: len(t[1]))
        if len(text) >= BIG:
            cut = text.rfind("\n", 0, BIG)
            out.append((rel, "big", 0, text[: cut if cut > 0 else BIG]))
    values = []
    for rel, kind, pos, text in out:
        values.append({
            "id": f"{name}:{rel}:{kind}:{pos}",
            "pkg": name, "file": rel, "kind": kind, "pos": pos,
            "sha": hashlib.sha256(text.encode()).hexdigest()[:16],
            "text": text,
        })
    return values


def mix_secrets(half, values, rng):
    """Mixes literal fresh secrets, each in a form of this half's credential templates, into
    `MIXED_PER_HALF` values chosen at random; each is recorded in its value."""
    sys.path.insert(0, str(HERE))
    import credset  # noqa: E402  (beside this file)
    templates = [t for t in credset.load_templates(half, "cred") if "\n" not in t.body.strip()]
    if not templates:
        return 0
    candidates = [v for v in values if v["kind"] != "big"]
    chosen = rng.sample(candidates, min(MIXED_PER_HALF, len(candidates)))
    for v in chosen:
        template = rng.choice(templates)
        text, secrets = template.instance(rng)
        before = v["text"]
        lines = before.split("\n")
        at = rng.randrange(len(lines) + 1)
        lines.insert(at, text)
        v["mixed"] = {"template": template.id, "secrets": secrets, "before": before}
        v["text"] = "\n".join(lines)
        v["sha"] = hashlib.sha256(v["text"].encode()).hexdigest()[:16]
    return len(chosen)


def cut(args):
    by_half = {h: [] for h in HALVES}
    for source, name in packages():
        by_half[half_of(name)].append((source, name))
    seen = set()
    for half in HALVES:  # tune first: a held-out value the tune half holds too is dropped
        values = []
        for source, name in by_half[half]:
            for v in cut_package(half, source, name):
                key = " ".join(v["text"].split())
                if key in seen:
                    continue
                seen.add(key)
                values.append(v)
        rng = random.Random(int.from_bytes(os.urandom(8), "big"))
        mixed = mix_secrets(half, values, rng) if not args.no_mix else 0
        path = values_path(half)
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(".tmp")
        with tmp.open("w") as f:
            for v in values:
                f.write(json.dumps(v, ensure_ascii=False) + "\n")
        tmp.replace(path)
        print(f"{half}: {len(values)} values from {len(by_half[half])} packages, "
              f"{mixed} with a literal secret mixed in: {path}")


def load_values(half):
    path = values_path(half)
    if not path.exists():
        raise SystemExit(f"no corpus values at {path}: run `corpus.py fetch` and `corpus.py cut` first")
    with path.open() as f:
        return [json.loads(line) for line in f]


def stats(args):
    for half in HALVES:
        try:
            values = load_values(half)
        except SystemExit as e:
            print(e)
            continue
        kinds = {}
        for v in values:
            kinds[v["kind"]] = kinds.get(v["kind"], 0) + 1
        pkgs = {v["pkg"] for v in values}
        print(f"{half}: {len(values)} values from {len(pkgs)} packages: {kinds}, "
              f"{sum(1 for v in values if 'mixed' in v)} mixed")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    f = sub.add_parser("fetch", help="fetch and unpack every package of the list")
    f.add_argument("--jobs", type=int, default=4)
    c = sub.add_parser("cut", help="cut the unpacked text into values")
    c.add_argument("--no-mix", action="store_true", help="mix no literal secret in")
    sub.add_parser("stats", help="count the values of each half")
    args = parser.parse_args()
    {"fetch": fetch, "cut": cut, "stats": stats}[args.command](args)


if __name__ == "__main__":
    main()
