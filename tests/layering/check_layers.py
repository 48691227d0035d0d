#!/usr/bin/python3
"""Fails when a source file includes a header of a layer it may not use.

Each folder under src/ is one library; the table below is what each may
include (its own folder always). tools/ is the publisher's tool over the
engine. Includes are the project's quoted "folder/file.h" ones.
"""
import pathlib
import re
import sys

ALLOWED = {
    "src/platform": set(),
    "src/resources": set(),
    "src/hash": {"platform"},
    "src/manifest": {"platform"},
    "src/download": {"manifest", "platform"},
    "src/patch": {"download", "hash", "platform"},
    "src/transfer": {"patch", "download", "manifest", "hash", "platform"},
    "src/machineinfo": {"platform"},
    "src/ui": {"platform"},
    "src/workflow": {"transfer", "manifest", "download", "patch", "hash", "machineinfo", "ui", "platform", "resources"},
    "src/app": {"workflow", "transfer", "manifest", "download", "patch", "hash", "machineinfo", "ui", "platform", "resources"},
    "src/probe": {"platform"},
    "tools": {"manifest", "download", "patch", "hash", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def cycle(table: dict) -> list:
    """A chain of folders that leads back to its start, or []."""
    graph = {folder.split("/")[-1]: allowed for folder, allowed in table.items()}
    done, path = set(), []

    def visit(node):
        if node in path:
            return path[path.index(node):] + [node]
        if node in done:
            return []
        path.append(node)
        for used in sorted(graph.get(node, ())):
            found = visit(used)
            if found:
                return found
        path.pop()
        done.add(node)
        return []

    for node in sorted(graph):
        found = visit(node)
        if found:
            return found
    return []


def main(root: pathlib.Path) -> int:
    bad = []
    loop = cycle(ALLOWED)
    if loop:
        bad.append("the layer table has a cycle: " + " -> ".join(loop))
    known = {folder.split("/")[-1] for folder in ALLOWED}
    for folder in sorted((root / "src").iterdir()):
        if folder.is_dir() and folder.name not in known:
            bad.append(f"src/{folder.name}/ is not in the layer table")
    for folder, allowed in ALLOWED.items():
        own = folder.split("/")[-1]
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for used in INCLUDE.findall(path.read_text("utf-8", "replace")):
                if used != own and used not in allowed:
                    bad.append(f"{path.relative_to(root)} includes {used}/")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])))
