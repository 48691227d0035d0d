#!/usr/bin/python3
"""Fails when a source file includes a header of a layer it may not use.

Each folder is one library; the table below is what each may include (its
own folder always). Includes are the project's quoted "folder/file.h" ones.
"""
import pathlib
import re
import sys

ALLOWED = {
    "platform": set(),
    "check": {"platform"},
    "download": {"platform"},
    "machineinfo": {"platform"},
    "ui": {"platform"},
    "workflow": {"check", "download", "machineinfo", "ui", "platform", "resources"},
    "app": {"workflow", "check", "download", "machineinfo", "ui", "platform", "resources"},
    "probe": {"platform"},
    "tools": {"check", "download", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def main(root: pathlib.Path) -> int:
    bad = []
    for folder, allowed in ALLOWED.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for used in INCLUDE.findall(path.read_text("utf-8", "replace")):
                if used != folder and used not in allowed:
                    bad.append(f"{path.relative_to(root)} includes {used}/")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])))
