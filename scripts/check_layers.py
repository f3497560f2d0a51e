#!/usr/bin/env python3
"""The layer check: holds the tree to the rank table in cmake/layers.cmake.

1. Includes. A file belongs to the library whose folder holds it most closely (tests/, bench/
   and fuzz/ mirror the source folders). It may include its own library's headers and those of
   the libraries its library uses, directly or through others; nothing above it and nothing
   beside it. Boost.Beast is included only by the daemon (and the daemon's benchmark, whose
   peer is a bare Beast server).
2. Folders. Every source folder is a library of the table or a part of one (LORIMET_PARTS), so
   a nested folder is a library exactly when the table has its row.
3. Namespaces. Every namespace a source file declares is `lorimet::<folder>` or lies inside it
   (`lorimet::brain::summary` for app/brain/summary/, `lorimet::core` for core/), so a
   qualified name leads to its folder. A folder named like a C++ keyword takes a trailing
   underscore (`export_`).
4. The README's layout block, between its two markers, is the table's own: `--write` puts it
   there.

Usage: check_layers.py [--root DIR] [--write]
"""
import argparse
import pathlib
import re
import sys

BEAST_OK = ("app/daemon/", "bench/daemon/")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
# Namespaces of other libraries that a file may reopen to specialise their templates.
FOREIGN = {"std", "fmt", "nlohmann", "boost", "re2", "testing"}
KEYWORDS = {"export", "namespace", "class", "default", "delete", "new", "operator", "template"}
BEGIN = "<!-- layout: made from cmake/layers.cmake by scripts/check_layers.py --write -->"
END = "<!-- end of layout -->"


def read_rows(text, variable):
    """The quoted rows of `set(variable ...)`, each split at its first " | " into the words
    before it and the description after it."""
    block = re.search(r"set\(" + variable + r"\b(.*?)^\)", text, re.S | re.M)
    if not block:
        return []
    rows = []
    for row in re.findall(r'^\s*"([^"]+)"\s*$', block.group(1), re.M):
        words, _, description = row.partition("|")
        rows.append((words.split(), description.strip()))
    return rows


class Table:
    def __init__(self, root):
        text = (root / "cmake" / "layers.cmake").read_text()
        self.libs = {}         # name -> (folder, uses, description), in rank order
        for words, description in read_rows(text, "LORIMET_LAYERS"):
            name, folder, *uses = words
            self.libs[name] = (folder, [u for u in uses if u != "-"], description)
        self.parts = {}        # folder -> (library, description)
        for words, description in read_rows(text, "LORIMET_PARTS"):
            folder, lib = words
            self.parts[folder] = (lib, description)

    def closure(self, name):
        seen, todo = set(), [name]
        while todo:
            n = todo.pop()
            if n in seen:
                continue
            seen.add(n)
            todo.extend(self.libs[n][1])
        return seen

    def owner(self, rel):
        """The library whose folder holds `rel` most closely, or None."""
        best, best_len = None, -1
        for name, (folder, _, _) in self.libs.items():
            if rel.startswith(folder + "/") and len(folder) > best_len:
                best, best_len = name, len(folder)
        return best


def sources(root):
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel.startswith("build") or "/node_modules/" in rel:
            continue
        yield path, rel


def check_includes(root, table):
    allowed = {name: table.closure(name) for name in table.libs}
    mirror = {}
    for name, (folder, _, _) in table.libs.items():
        mirror[name] = folder[4:] if folder.startswith("app/") else folder
    problems = []
    include = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
    for path, rel in sources(root):
        top = rel.split("/", 1)[0]
        if top in ("tests", "bench", "fuzz"):
            inner = rel.split("/", 1)[1]
            lib, best = None, -1
            for name, short in mirror.items():
                if inner.startswith(short + "/") and len(short) > best:
                    lib, best = name, len(short)
            if lib is None:
                continue  # shared fixtures (tests/common) and scripts
        else:
            lib = table.owner(rel)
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
                                    f"app/daemon/: {target}")
                continue
            if target.startswith(("tests/", "bench/", "fuzz/")):
                continue
            dest = table.owner(target)
            if dest is None:
                continue  # a file of the same folder named without its path
            if dest not in allowed[lib]:
                problems.append(f"{rel}:{lineno}: {table.libs[lib][0]} may not include {target} "
                                f"({table.libs[dest][0]} is not below it in cmake/layers.cmake)")
    return problems


def check_folders(root, table):
    """Every folder that holds sources is a library's or a part's, and each part lies in the
    folder of the library it names."""
    problems = []
    known = {folder for folder, _, _ in table.libs.values()}
    for folder, (lib, _) in table.parts.items():
        if lib not in table.libs:
            problems.append(f"cmake/layers.cmake: part {folder} names no library `{lib}`")
        elif table.owner(folder + "/x") != lib:
            problems.append(f"cmake/layers.cmake: part {folder} does not lie in "
                            f"{table.libs[lib][0]}/, the folder of `{lib}`")
    for _, rel in sources(root):
        if rel.split("/", 1)[0] not in ("app", "core", "support", "python"):
            continue
        folder = rel.rsplit("/", 1)[0]
        if folder not in known and folder not in table.parts:
            problems.append(f"{rel}: its folder {folder}/ is neither a library nor a part of one "
                            f"in cmake/layers.cmake")
    for name, (folder, _, _) in table.libs.items():
        if folder.rsplit("/", 1)[-1] == "build":
            problems.append(f"cmake/layers.cmake: `{name}` lives in a folder named build, which "
                            f"reads as build output")
    return problems


def in_number(text, i):
    """Whether the quote at `i` stands inside a numeric literal (a digit separator)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "'."):
        j -= 1
    return text[j].isdigit() and i + 1 < len(text) and text[i + 1].isalnum()


def strip_code(text):
    """The text with comments, string and character literals blanked out (line breaks kept)."""
    out, i, n = [], 0, len(text)
    raw = re.compile(r'R"([^(\s]{0,16})\(')
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and raw.match(text, i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = raw.match(text, i)
            close = ")" + m.group(1) + '"'
            j = text.find(close, m.end())
            j = n if j < 0 else j + len(close)
            out.append("\"\"" + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            # A digit separator (1'000, 0xFF'FF) is not a character literal; U'A' is one.
            if c == "'" and in_number(text, i):
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def declared_namespaces(text):
    """Every named namespace a file declares, fully qualified by the namespaces around it."""
    code = strip_code(text)
    token = re.compile(r"\b(?:inline\s+)?namespace\s+([A-Za-z_][\w:]*)?\s*(\{|=)|[{}]")
    stack = []      # per open brace: the namespace path it opens, or None
    found = []
    for m in token.finditer(code):
        here = next((p for p in reversed(stack) if p is not None), [])
        if m.group(0) == "}":
            if stack:
                stack.pop()
            continue
        if m.group(0) == "{":
            stack.append(None)
            continue
        name, opener = m.group(1), m.group(2)
        if opener == "=":
            continue  # an alias
        if name is None:
            stack.append(here + ["(anonymous)"])
            continue
        path = here + name.split("::")
        stack.append(path)
        found.append("::".join(path))
    return found


def expected_namespace(folder):
    if folder == "python":
        return "lorimet::python"
    parts = folder.split("/")
    if parts[0] == "app":
        parts = parts[1:]
    return "::".join(["lorimet"] + [p + "_" if p in KEYWORDS else p for p in parts])


def check_namespaces(root, table):
    problems = []
    for path, rel in sources(root):
        if rel.split("/", 1)[0] not in ("app", "core", "support", "python"):
            continue
        folder = rel.rsplit("/", 1)[0]
        want = expected_namespace(folder)
        names = [ns for ns in declared_namespaces(path.read_text(errors="replace"))
                 if ns.split("::", 1)[0] not in FOREIGN]
        inside = [ns for ns in names if ns == want or ns.startswith(want + "::")]
        for ns in names:
            # The namespaces around the folder's own are opened on the way to it.
            if ns in inside or (inside and want.startswith(ns + "::")):
                continue
            problems.append(f"{rel}: namespace {ns} is not {want}, which its folder "
                            f"{folder}/ asks for")
    return problems


def layout_block(table):
    """The README's layout list: every library in rank order, each part under its library."""
    rows = []
    for name, (folder, _, description) in table.libs.items():
        rows.append((folder + "/", description))
        for part, (lib, text) in table.parts.items():
            if lib == name:
                rows.append(("  " + part + "/", text))
    width = max(len(f) for f, _ in rows) + 2
    return "\n".join(f"    {f.ljust(width)}{d}".rstrip() for f, d in rows)


def check_readme(root, table, write):
    readme = root / "README.md"
    text = readme.read_text()
    begin, end = text.find(BEGIN), text.find(END)
    if begin < 0 or end < begin:
        return [f"README.md: no layout block between `{BEGIN}` and `{END}`"]
    want = BEGIN + "\n\n" + layout_block(table) + "\n\n"
    if text[begin:end] == want:
        return []
    if write:
        readme.write_text(text[:begin] + want + text[end:])
        print("layers: README.md's layout block written anew")
        return []
    return ["README.md: the layout block is not the rank table's "
            "(scripts/check_layers.py --write puts it there)"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--write", action="store_true", help="write the README's layout block")
    args = parser.parse_args()
    table = Table(args.root)
    problems = (check_includes(args.root, table) + check_folders(args.root, table)
                + check_namespaces(args.root, table)
                + check_readme(args.root, table, args.write))
    for p in problems:
        print(p)
    if problems:
        print(f"layers: {len(problems)} problem(s) with the rank table")
        return 1
    print("layers: every include, folder, namespace and the README follow the rank table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
