#!/usr/bin/env python3
"""Start-up of the program against a bare GTK + WebKitGTK program (larkspan-bare-window), run
alternately in pairs, each run on an X server of its own (Xvfb, software rendering) with a
fresh home, data and cache folder and settings that point every host at a closed loopback
port. For each program it prints min / median / max of:

- the time to the first answered command (the first answer to a page message, noted by the
  preloaded liblarkspan-first-answer.so),
- the time to the first frame with content (more than a handful of colours in the window,
  seen by larkspan-frame-watch),
- RSS of the UI, web and network processes at 5 s, and the CPU time each used in the first 5 s,

and the median of each as a ratio to the bare program's median. Run by hand, on a machine as
quiet as you can get it:

    bench/startup/startup_bench.py [--build build] [--pairs 10] [--program-env NAME=VALUE]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SAMPLE_AT_S = 5.0
FRAME_LIMIT_S = 30.0
# An empty window, or one in its background colour, has one or two colours; text has dozens.
CONTENT_COLOURS = 16
TICK = os.sysconf("SC_CLK_TCK")
# The names the kernel keeps (15 bytes) of WebKit's helper processes.
KINDS = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def closed_port():
    """A loopback port that nothing listens on (it was free a moment ago)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    """An Xvfb of our own: it picks a display number that no server of this machine uses and
    names it once it accepts clients."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=[write_end],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number.isdigit():
        stop(xvfb)
        sys.exit("Xvfb did not start")
    return xvfb, f":{number}"


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def proc_stat(pid):
    """(parent pid, comm, CPU seconds, RSS MiB) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        with open(f"/proc/{pid}/status") as f:
            rss_kib = next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
    except (OSError, ValueError):
        return None
    comm = stat[stat.index("(") + 1:stat.rindex(")")]
    fields = stat[stat.rindex(")") + 2:].split()
    # fields[0] is the state (field 3 of proc(5)); utime and stime are fields 14 and 15.
    return int(fields[1]), comm, (int(fields[11]) + int(fields[12])) / TICK, rss_kib / 1024


def sample_tree(root):
    """CPU seconds and RSS MiB of the UI process and of its web and network processes (the
    sandbox starts them as grandchildren), summed per kind."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st:
                table[int(name)] = st
    out = {k: {"cpu": 0.0, "rss": 0.0} for k in ("ui", "web", "network")}
    if root not in table:
        return out

    def descends(pid):
        seen = set()
        while pid in table and pid not in seen:
            if pid == root:
                return True
            seen.add(pid)
            pid = table[pid][0]
        return False

    for pid, (_, comm, cpu, rss) in table.items():
        kind = "ui" if pid == root else KINDS.get(comm) if descends(pid) else None
        if kind:
            out[kind]["cpu"] += cpu
            out[kind]["rss"] += rss
    return out


def run_once(command, hook, watch, extra_env):
    """One start of a program on a fresh X server and home, with `extra_env` on top of the
    common environment; its figures."""
    xvfb, display = start_xvfb()
    home = tempfile.mkdtemp(prefix="larkspan-startup-")
    program = None
    try:
        port = closed_port()
        closed = f"127.0.0.1:{port}"
        settings = {
            "panel_host": closed, "alternate_panel_host": closed, "website_host": closed,
            "catalog_urls": [f"https://{closed}/apis.json"] * 6,
        }
        with open(os.path.join(home, "settings.json"), "w") as f:
            json.dump(settings, f)
        answer_file = os.path.join(home, "first-answer")
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "LD_PRELOAD")}
        env.update({
            "DISPLAY": display, "HOME": home, "NO_AT_BRIDGE": "1",
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "LARKSPAN_SETTINGS": os.path.join(home, "settings.json"),
        })
        watcher = subprocess.Popen([watch, str(CONTENT_COLOURS), str(FRAME_LIMIT_S)], env=env,
                                   stdout=subprocess.PIPE, text=True)
        env.update({"LD_PRELOAD": hook, "LARKSPAN_BENCH_ANSWER_FILE": answer_file, **extra_env})
        start = time.monotonic()
        program = subprocess.Popen([command], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(max(0.0, start + SAMPLE_AT_S - time.monotonic()))
        sample = sample_tree(program.pid)
        try:
            out, _ = watcher.communicate(timeout=FRAME_LIMIT_S)
        except subprocess.TimeoutExpired:
            watcher.kill()
            out, _ = watcher.communicate()
        frame = float(out) - start if out.strip() else float("nan")
        try:
            with open(answer_file) as f:
                answer = float(f.read()) - start
        except (OSError, ValueError):
            answer = float("nan")
        figures = {"first answered command (s)": answer, "first frame with content (s)": frame}
        for kind in ("ui", "web", "network"):
            figures[f"RSS {kind} at 5 s (MiB)"] = sample[kind]["rss"]
        for kind in ("ui", "web", "network"):
            figures[f"CPU {kind} first 5 s (s)"] = sample[kind]["cpu"]
        return figures
    finally:
        if program is not None:
            stop(program)
            try:
                os.killpg(program.pid, signal.SIGKILL)  # helpers left behind by the sandbox
            except ProcessLookupError:
                pass
        stop(xvfb)
        shutil.rmtree(home, ignore_errors=True)


def spread(values):
    vals = [v for v in values if v == v]  # without the runs that never got there
    if not vals:
        return None
    return min(vals), statistics.median(vals), max(vals)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"),
                        help="the build folder (default: build)")
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--program", help="the program to measure (default: the build's larkspan)")
    parser.add_argument("--program-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the measured program only, to try a "
                        "setting against the unchanged bare program (repeatable)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    programs = {
        "bare": os.path.join(build, "bench", "startup", "larkspan-bare-window"),
        "larkspan": os.path.abspath(args.program
                                    or os.path.join(build, "src", "shell", "larkspan")),
    }
    hook = os.path.join(build, "bench", "startup", "liblarkspan-first-answer.so")
    watch = os.path.join(build, "bench", "startup", "larkspan-frame-watch")
    for path in [*programs.values(), hook, watch]:
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build first")

    extra = {"bare": {}, "larkspan": dict(e.split("=", 1) for e in args.program_env)}
    runs = {name: [] for name in programs}
    for i in range(args.pairs):
        # The order changes every pair, so a drift in the machine's load hits both alike.
        order = ["bare", "larkspan"] if i % 2 == 0 else ["larkspan", "bare"]
        for name in order:
            figures = run_once(programs[name], hook, watch, extra[name])
            runs[name].append(figures)
            print(f"pair {i + 1}/{args.pairs} {name}: " +
                  ", ".join(f"{v:.2f}" for v in figures.values()), file=sys.stderr, flush=True)

    print(f"{args.pairs} pairs; min / median / max; ratio = median / bare median")
    print(f"{'':32} {'bare':>20} {'larkspan':>20} {'ratio':>7}")
    for metric in runs["bare"][0]:
        cells = []
        medians = []
        for name in programs:
            s = spread([r[metric] for r in runs[name]])
            cells.append("-" if s is None else f"{s[0]:.2f} {s[1]:.2f} {s[2]:.2f}")
            medians.append(None if s is None else s[1])
        ratio = (f"{medians[1] / medians[0]:.2f}" if None not in medians and medians[0] > 0
                 else "-")
        print(f"{metric:32} {cells[0]:>20} {cells[1]:>20} {ratio:>7}")


if __name__ == "__main__":
    main()
