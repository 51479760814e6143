#!/usr/bin/env python3
"""Checks that the library's folders include only the layers below them.

    platform < foundation < dbf, typemap < crypto < access < sqlite < virtual < provider < python

A source of one folder may include headers of its own folder and of every folder to its left;
dbf and typemap stand side by side and include neither each other. Every `#include "folder/..."`
line of the sources under those folders is checked; each one that reaches up or sideways is
printed as file:line with the two folders, and the exit status is 1.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository holding this script)
"""

import pathlib
import re
import sys

# The folders in layer order; folders of one entry are peers.
LAYERS = [
    ("platform",),
    ("foundation",),
    ("dbf", "typemap"),
    ("crypto",),
    ("access",),
    ("sqlite",),
    ("virtual",),
    ("provider",),
    ("python",),
]
RANK = {folder: rank for rank, peers in enumerate(LAYERS) for folder in peers}
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')


def violations(root):
    """(file, line number, folder, included folder, included path) of each include that is not
    of a lower layer or the file's own folder."""
    found = []
    for folder, path in library_sources(root, sorted(RANK)):
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target == folder or target not in RANK:
                continue
            if RANK[target] < RANK[folder]:
                continue
            included = line.split('"')[1]
            found.append((path.relative_to(root), number, folder, target, included))
    return found


def library_sources(root, folders):
    """(folder, path) of each source file under the folders of `root`, folder by folder."""
    for folder in folders:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield folder, path


def tree_root(argv, doc, name):
    """The folder a check's command line names (ROOT, or the repository holding the scripts), or
    None when the line is wrong or names no folder, with the reason printed."""
    if len(argv) > 2:
        print(doc.strip().splitlines()[-1], file=sys.stderr)
        return None
    root = pathlib.Path(argv[1] if len(argv) == 2 else pathlib.Path(__file__).parents[1])
    root = root.resolve()
    if not root.is_dir():
        print(f"{name}: no folder {root}", file=sys.stderr)
        return None
    return root


def report(lines, name, summary):
    """Prints a check's findings and, when there are any, their count with the summary; the exit
    status."""
    for line in lines:
        print(line)
    if not lines:
        return 0
    print(f"{name}: {len(lines)} {summary}", file=sys.stderr)
    return 1


def main(argv):
    root = tree_root(argv, __doc__, "check_layers")
    if root is None:
        return 2
    lines = []
    for path, number, folder, target, included in violations(root):
        where = "beside" if RANK[target] == RANK[folder] else "above"
        lines.append(f"{path}:{number}: {folder}/ includes {included} of {target}/, "
                     f"a layer {where} it")
    return report(lines, "check_layers", "include(s) break the layer order")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
