#!/usr/bin/env python3
"""The real program under Xvfb: the window opens, the page loads from the asset table, a
command goes through HostBridge and back, links for a new window reach the browser (reported,
not opened, in the test mode), leaving the page is refused, and a signal ends the process
through the exit hook with code 0. A second run on the same folders sees the page's local
storage and the program's files of the first. A third run, under a window manager, is closed
the way a user closes it: the manager's close asks the window to go (WM_DELETE_WINDOW), and the
process ends through the exit hook with code 0. The second run has GTK_THEME=Adwaita:dark and
the third system settings that ask for a dark theme: the window's theme colour stays the light
one and the web view does not ask the page for its dark look.

    window_test.py PROGRAM ARTIFACTS_DIR SOURCE_DIR
"""
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

PROGRAM, ARTIFACTS, SOURCE = sys.argv[1:4]
IDENTIFIER = "net.larkspan.client"
WAIT_S = 90


def x_answers(address):
    """True when an X server at the socket address completes a connection set-up."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(address)
            s.sendall(struct.pack("<cxHHHHxx", b"l", 11, 0, 0, 0))
            return s.recv(1) == b"\x01"
    except OSError:
        return False


def in_use(number):
    # The abstract socket is shared by every program of the network namespace, also by servers
    # whose lock files live in another /tmp; a client would reach such a server first.
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(f"\0/tmp/.X11-unix/X{number}")
        return True
    except OSError:
        return os.path.exists(f"/tmp/.X{number}-lock")


def start_xvfb():
    """An Xvfb of our own on a display that no other server of this machine uses."""
    rng = random.Random()
    for _ in range(20):
        number = rng.randrange(1000, 30000)
        if in_use(number):
            continue
        xvfb = subprocess.Popen(
            ["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_S
        while xvfb.poll() is None and time.monotonic() < deadline:
            if x_answers(f"/tmp/.X11-unix/X{number}") and x_answers(f"\0/tmp/.X11-unix/X{number}"):
                return xvfb, f":{number}"
            time.sleep(0.05)
        xvfb.kill()
        xvfb.wait()
    sys.exit("Xvfb did not start")


EXPECTED_LINES = [
    "browser: https://example.test/command",
    "browser: https://example.test/new-window",
    "refused: http://127.0.0.1:59999/away",
]


EXIT_LINE = "exit: hook ran"
LIGHT_BACKGROUND = "theme: background #f6f5f4"  # the window colour of Adwaita's light variant


def start_window_manager(display):
    """A small window manager on the display, once it answers as one (EWMH)."""
    env = dict(os.environ, DISPLAY=display)
    wm = subprocess.Popen(["matchbox-window-manager", "-use_titlebar", "yes"], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT_S
    while wm.poll() is None and time.monotonic() < deadline:
        if subprocess.run(["wmctrl", "-m"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return wm
        time.sleep(0.05)
    wm.kill()
    wm.wait()
    sys.exit("the window manager did not start")


def close_by_window_manager(display, pid):
    """Asks the window manager to close the program's window, as its close button does; False
    when the manager never lists a window of the program."""
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        listing = subprocess.run(["wmctrl", "-l", "-p"], env=env, capture_output=True,
                                 text=True).stdout
        for line in listing.splitlines():
            fields = line.split(None, 4)
            if len(fields) >= 3 and fields[2] == str(pid):
                return subprocess.run(["wmctrl", "-i", "-c", fields[0]], env=env).returncode == 0
        time.sleep(0.05)
    return False


def read_report(proc):
    """What the page shows (None when it never came) and the program's other report lines, read
    until the page's line and every expected line are there or the time is up."""
    deadline = time.monotonic() + WAIT_S
    buffer = b""
    page, lines = None, []
    while time.monotonic() < deadline:
        lines = buffer.decode("utf-8", "replace").splitlines()
        for line in lines:
            if line.startswith("page: "):
                page = json.loads(line[len("page: "):])
        if page is not None and all(e in lines for e in EXPECTED_LINES):
            break
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        buffer += chunk
    return page, lines


def read_left(proc):
    """What the ended program printed that is not read yet. Its web processes may hold the pipe
    open a little longer, so this takes what is there instead of waiting for the end."""
    left = b""
    while select.select([proc.stdout], [], [], 0)[0]:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        left += chunk
    return left.decode("utf-8", "replace")


def run_once(display, home, stop, screenshot=None, extra_env=None):
    """Runs the program until its page has reported, then ends it with `stop` (a signal, or a
    function of the display and the process id that asks it to end); gives what the page
    showed, every line the program printed and its exit code."""
    env = dict(os.environ)
    env.pop("GTK_THEME", None)
    env.update(extra_env or {})
    env.update({
        "LARKSPAN_SETTINGS": os.path.join(home, "settings.json"),
        "DISPLAY": display,
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "NO_AT_BRIDGE": "1",
        "LARKSPAN_WINDOW_PROBE": "1",
    })
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.PIPE)
    try:
        page, lines = read_report(proc)
        if page is not None and screenshot:
            subprocess.run(["import", "-display", display, "-window", "root", screenshot],
                           check=True, timeout=WAIT_S)
        if callable(stop):
            stop(display, proc.pid)
        else:
            proc.send_signal(stop)
        try:
            code = proc.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            code = None  # it did not end; killed below
        lines += read_left(proc).splitlines()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return page, lines, code


failures = []
checks = 0


def check(what, ok):
    global checks
    checks += 1
    print(("ok      " if ok else "FAILED  ") + what)
    if not ok:
        failures.append(what)


def main():
    # Every host the program may ask is a closed port on loopback: nothing leaves the machine,
    # and the API line race fails at once, so the page settles on its login form.
    settings = {
        "panel_host": "127.0.0.1:9", "alternate_panel_host": "127.0.0.1:9",
        "catalog_urls": [], "website_host": "127.0.0.1:9",
    }
    default_base = "https://127.0.0.1:9/api/v1"
    os.makedirs(ARTIFACTS, exist_ok=True)
    screenshot = os.path.join(ARTIFACTS, "window-main.png")
    if os.path.exists(screenshot):
        os.remove(screenshot)

    xvfb, display = start_xvfb()
    try:
        with tempfile.TemporaryDirectory() as home:
            with open(os.path.join(home, "settings.json"), "w") as f:
                json.dump(settings, f)
            page, lines, code = run_once(display, home, signal.SIGTERM, screenshot)
            print("first run:", page, lines)
            check("the page loaded and the bridge answered", page is not None
                  and page.get("bridge") == "ok")
            page = page or {}
            check("the page shows the login form", page.get("screen") == "auth"
                  and page.get("login") is True and "登录" in page.get("text", ""))
            check("the native side answers the default API base, logged out",
                  page.get("prefs") == {"apiBase": default_base, "loggedIn": False, "email": ""})
            check("an unknown command is rejected with its text",
                  page.get("unknown") == "未知命令：no_such_command。")
            for line in EXPECTED_LINES:
                check(line, line in lines)
            check("a command run as a task answers", page.get("task") in ("resolved", "rejected"))
            check("the view is 414 x 860", (page.get("width"), page.get("height")) == (414, 860))
            check("SIGTERM ends the program with code 0", code == 0)
            check("SIGTERM ends it through the exit hook", EXIT_LINE in lines)
            check("the screenshot was saved", os.path.getsize(screenshot) > 0
                  if os.path.exists(screenshot) else False)
            data_dir = os.path.join(home, "config", IDENTIFIER)
            check("the data directory was created", os.path.isdir(data_dir))
            check("the window is light", LIGHT_BACKGROUND in lines)
            check("the view does not ask for a dark page", page.get("dark") is False)

            # The second run reads a base the first did not have, so its answer is live; it runs
            # under a dark variant of the theme.
            with open(os.path.join(data_dir, "api-base.json"), "w") as f:
                json.dump({"api_base": "https://panel.example.test/api/v1"}, f)
            page, lines, code = run_once(display, home, signal.SIGHUP,
                                         extra_env={"GTK_THEME": "Adwaita:dark"})
            print("second run:", page, lines)
            page = page or {}
            check("the window stays light under GTK_THEME=Adwaita:dark", LIGHT_BACKGROUND in lines)
            check("the view asks for no dark page under GTK_THEME=Adwaita:dark",
                  page.get("dark") is False)
            check("the second run reads the stored API base",
                  (page.get("prefs") or {}).get("apiBase") == "https://panel.example.test/api/v1")
            check("the page's local storage survived the restart", page.get("runs") == 2)
            check("SIGHUP ends the program with code 0", code == 0)
            check("SIGHUP ends it through the exit hook", EXIT_LINE in lines)

            # The third run's system settings ask for a dark theme and for dark applications.
            os.makedirs(os.path.join(home, "config", "gtk-3.0"), exist_ok=True)
            with open(os.path.join(home, "config", "gtk-3.0", "settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-theme-name=Adwaita-dark\n"
                        "gtk-application-prefer-dark-theme=true\n")
            closed = []
            wm = start_window_manager(display)
            try:
                page, lines, code = run_once(
                    display, home, lambda d, pid: closed.append(close_by_window_manager(d, pid)))
            finally:
                wm.terminate()
                wm.wait()
            print("third run:", page, lines)
            check("the third run's page loaded", (page or {}).get("bridge") == "ok")
            check("the window stays light under a dark theme setting", LIGHT_BACKGROUND in lines)
            check("the view asks for no dark page under a dark theme setting",
                  (page or {}).get("dark") is False)
            check("the window manager closed the window", closed == [True])
            check("closing the window ends the program with code 0", code == 0)
            check("closing the window ends it through the exit hook", EXIT_LINE in lines)
    finally:
        xvfb.terminate()
        xvfb.wait()

    passed = checks - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


sys.exit(main())
