#!/usr/bin/env python3
"""Fails when a native source includes a header of a layer above its own.

The layers point one way: shell -> app -> the subsystems -> app core -> client -> platform
types. Among the subsystems, kernel may use account and netguard, account may use netguard,
shop and board may use account, and board may use the shop's panel command frame; nothing
points back up.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# The command layer's bottom half, which every subsystem may use.
APP_CORE = {"app/app.h", "app/state.h", "app/tasks.h", "app/channel.h", "app/command.h",
            "app/files.h", "app/conn_log.h", "app/data_dir.h", "app/settings_file.h"}

BASE = {"client", "platform"}
ALLOWED = {
    "client": {"client"},
    "runtime": {"client", "runtime"},
    "platform": {"client", "platform"},
    "app_core": BASE | {"app_core"},
    "netguard": BASE | {"app_core", "netguard", "runtime"},
    "account": BASE | {"app_core", "account", "netguard"},
    "kernel": BASE | {"app_core", "kernel", "account", "netguard", "runtime"},
    "shop": BASE | {"app_core", "shop", "account"},
    "board": BASE | {"app_core", "board", "account", "shop"},
    "app": BASE | {"app_core", "app", "account", "kernel", "netguard", "shop", "board",
                   "runtime"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of_header(inc):
    top = inc.split("/", 1)[0]
    if top == "app":
        return "app_core" if inc in APP_CORE else "app"
    return top


def layer_of_file(path):
    rel = path.relative_to(ROOT).as_posix()
    if rel.startswith("src/"):
        top = rel.split("/")[1]
        if top == "app":
            name = "app/" + Path(rel).name
            stem = name.rsplit(".", 1)[0]
            return "app_core" if (stem + ".h") in APP_CORE or name in APP_CORE else "app"
        return top
    return rel.split("/")[0]


def main():
    faults = []
    files = [p for d in ("src", "client", "runtime") for p in (ROOT / d).rglob("*")
             if p.suffix in (".h", ".cc")]
    for path in files:
        layer = layer_of_file(path)
        allowed = ALLOWED.get(layer)
        if allowed is None:  # the shell and anything new at the top may use every layer
            continue
        for inc in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = layer_of_header(inc)
            if target in ALLOWED and target not in allowed:
                faults.append(f"{path.relative_to(ROOT)}: includes {inc} ({layer} -> {target})")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
