#!/usr/bin/python3
"""Labels of the literal credentials the corpus's packages hold themselves.

    labels.py review --half tune RESULT.json ...   # every value a run refused or withheld,
                                                   # not labelled yet, written out for review
    labels.py add --half tune ID LABEL [ID LABEL ...]

A labelled value counts as a credential: refusing it is right (recall), not a false refusal. The
labels live in corpus_labels_<half>.tsv, keyed by package, file, kind of cut, position of the cut
in the file and a hash of the value as cut (no text of the packages): a value whose text changed
no longer matches its label, and a run counts such labels as stale.

What is labelled: a signed JSON Web Token, a private key block with its key, a TOTP seed, a
published test key or token, a password given in an example (`hunter2` given to a password, a
URL's password, a Basic credential). What is not: a key block's first line alone, a placeholder,
a name, a type, an expression, a reference, a public key or id.
"""
import argparse
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import corpus  # noqa: E402
import measure  # noqa: E402

HEADER = ("# The literal credentials the corpus's packages hold (labels.py). Columns: package, file,\n"
          "# kind of cut, position of the cut in the file, hash of the value as cut, what it holds.\n")


def review(args):
    values = {v["id"]: v for v in corpus.load_values(args.half)}
    labels = measure.load_labels(args.half)
    seen = {}
    for path in args.results:
        r = json.loads(Path(path).read_text())
        if r["half"] != args.half:
            continue
        c = r.get("corpus", {})
        for f in c.get("false_refusals", []):
            e = seen.setdefault(f["id"], {"refused": set(), "withheld": set(), "excerpt": f.get("excerpt")})
            e["refused"].add(f"{r['commit']}:{f['rule']}")
        for w in c.get("withheld", []):
            e = seen.setdefault(w["id"], {"refused": set(), "withheld": set(), "excerpt": None})
            e["withheld"].add(r["commit"])
            e.setdefault("region", w["region"])
    out = []
    for n, (vid, e) in enumerate(sorted(seen.items())):
        v = values.get(vid)
        if not v or (v["pkg"], v["file"], v["kind"], v["pos"]) in labels:
            continue
        text = v["mixed"]["before"] if "mixed" in v else v["text"]
        out.append(f"### {vid}\nrefused: {' '.join(sorted(e['refused'])) or '-'}   withheld: "
                   f"{' '.join(sorted(e['withheld'])) or '-'}\nexcerpt: {e.get('excerpt')}\n"
                   f"{text[:2500]}\n")
    target = corpus.cache_dir(args.half) / f"review_{args.half}.txt"
    target.write_text("\n".join(out))
    print(f"{len(out)} values to review: {target}")


def add(args):
    values = {v["id"]: v for v in corpus.load_values(args.half)}
    path = measure.labels_file(args.half)
    lines = path.read_text().splitlines() if path.exists() else HEADER.rstrip("\n").split("\n")
    pairs = list(zip(args.pairs[::2], args.pairs[1::2]))
    for vid, label in pairs:
        v = values.get(vid)
        if v is None:
            raise SystemExit(f"no value `{vid}` in the {args.half} half")
        lines.append("\t".join([v["pkg"], v["file"], v["kind"], str(v["pos"]), measure.value_sha(v), label]))
    head = [l for l in lines if l.startswith("#")]
    body = sorted(set(l for l in lines if l.strip() and not l.startswith("#")))
    path.write_text("\n".join(head + body) + "\n")
    print(f"{len(pairs)} labels added: {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("review")
    r.add_argument("--half", choices=corpus.HALVES, required=True)
    r.add_argument("results", nargs="+")
    a = sub.add_parser("add")
    a.add_argument("--half", choices=corpus.HALVES, required=True)
    a.add_argument("pairs", nargs="+", help="ID LABEL pairs")
    args = parser.parse_args()
    if args.command == "add" and len(args.pairs) % 2:
        parser.error("give ID LABEL pairs")
    {"review": review, "add": add}[args.command](args)


if __name__ == "__main__":
    main()
