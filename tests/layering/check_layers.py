#!/usr/bin/env python3
"""Checks that no source file includes a header of a higher layer.

The layers are read from the numbered list in the README's "Layout" section, bottom first; each
line names its folders in backquotes ("`runtime/`"). A file may include headers of its own folder
and of lower layers only. A top-level folder with sources that the list does not name (and that is
not one of the folders outside the layers) fails the check too, so a new folder cannot slip past
it.

Usage: check_layers.py SOURCE_ROOT
"""
import os
import re
import sys

OUTSIDE = {"tests", "bench", "fuzz", "examples", "scripts", "cmake", "build", "docs", "node_modules"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')


def read_layers(readme):
    levels = {}
    in_layout = False
    level = 0
    with open(readme, encoding="utf-8") as text:
        for line in text:
            if line.startswith("## "):
                in_layout = line.strip() == "## Layout"
                continue
            if not in_layout:
                continue
            match = re.match(r"^(\d+)\.\s", line)
            if not match:
                continue
            level += 1
            for folder in re.findall(r"`([A-Za-z0-9_]+)/`", line):
                levels[folder] = level
    return levels


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    levels = read_layers(os.path.join(root, "README.md"))
    if not levels:
        print("layering: the README has no numbered list of layers under '## Layout'")
        return 1

    problems = []
    for entry in sorted(os.listdir(root)):
        path = os.path.join(root, entry)
        if not os.path.isdir(path) or entry.startswith(".") or entry in OUTSIDE:
            continue
        sources = []
        for folder, _, files in os.walk(path):
            sources += [os.path.join(folder, f) for f in files if f.endswith(SOURCE_SUFFIXES)]
        if not sources:
            continue
        if entry not in levels:
            problems.append(f"{entry}/: a folder with sources that the README's layer list does not name")
            continue
        own = levels[entry]
        for source in sorted(sources):
            with open(source, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    if target == entry or target not in levels:
                        continue
                    if levels[target] >= own:
                        where = "a higher layer" if levels[target] > own else "another folder of the same layer"
                        relative = os.path.relpath(source, root)
                        problems.append(f"{relative}:{number}: includes {target}/, {where} than {entry}/")

    for problem in problems:
        print("layering: " + problem)
    if problems:
        return 1
    print(f"layering: {len(levels)} folders in {max(levels.values())} layers, no include reaches up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
