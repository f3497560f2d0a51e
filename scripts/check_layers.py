#!/usr/bin/env python3
"""Refuses #include lines that break the rank table in cmake/layers.cmake.

A file belongs to the library whose folder holds it most closely (tests/, bench/ and fuzz/
mirror the source folders). It may include its own library's headers and those of the
libraries its library uses, directly or through others; nothing above it and nothing beside
it. Boost.Beast is included only by the daemon and the proxy (and the daemon's benchmark, whose
peer is a bare Beast server).
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BEAST_OK = ("app/daemon/", "app/proxy/", "bench/daemon/")


def read_table():
    text = (ROOT / "cmake" / "layers.cmake").read_text()
    rows = re.findall(r'^\s*"([^"]+)"\s*$', text, re.M)
    table = {}
    for row in rows:
        name, folder, *uses = row.split()
        table[name] = (folder, [u for u in uses if u != "-"])
    return table


def closure(table, name):
    seen, todo = set(), [name]
    while todo:
        n = todo.pop()
        if n in seen:
            continue
        seen.add(n)
        todo.extend(table[n][1])
    return seen


def owner(table, rel):
    """The library whose folder holds `rel` most closely, or None."""
    best, best_len = None, -1
    for name, (folder, _) in table.items():
        if rel.startswith(folder + "/") and len(folder) > best_len:
            best, best_len = name, len(folder)
    return best


def main():
    table = read_table()
    allowed = {name: closure(table, name) for name in table}
    mirror = {}
    for name, (folder, _) in table.items():
        short = folder[4:] if folder.startswith("app/") else folder
        mirror[name] = short
    problems = []
    include = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or not path.is_file():
            continue
        rel = path.relative_to(ROOT).as_posix()
        if rel.startswith("build") or "/node_modules/" in rel:
            continue
        top = rel.split("/", 1)[0]
        if top in ("tests", "bench", "fuzz"):
            inner = rel.split("/", 1)[1]
            # The mirrored folder: the longest library folder the file sits in.
            lib, best = None, -1
            for name, short in mirror.items():
                if inner.startswith(short + "/") and len(short) > best:
                    lib, best = name, len(short)
            if lib is None:
                continue  # shared fixtures (tests/common) and scripts
        else:
            lib = owner(table, rel)
            if lib is None:
                continue
        for lineno, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            kind, target = m.groups()
            if kind == "<":
                if target.startswith("boost/beast") and not rel.startswith(BEAST_OK):
                    problems.append(f"{rel}:{lineno}: Boost.Beast is included only in "
                                    f"app/daemon/ and app/proxy/: {target}")
                continue
            if target.startswith(("tests/", "bench/", "fuzz/")):
                continue
            dest = owner(table, target)
            if dest is None:
                continue  # a file of the same folder named without its path
            if dest not in allowed[lib]:
                problems.append(f"{rel}:{lineno}: {table[lib][0]} may not include {target} "
                                f"({table[dest][0]} is not below it in cmake/layers.cmake)")
    for p in problems:
        print(p)
    if problems:
        print(f"layers: {len(problems)} include(s) break the rank table")
        return 1
    print("layers: every include follows the rank table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
