#!/usr/bin/python3
"""Makes the README's screenshots again: docs/main-window.png and docs/printer-window.png.

Starts the built program on a private Xvfb display under openbox (so the windows have a
real frame), with a temporary settings file: both panels open, two disks inserted and
COM1 mapped to a pseudo-terminal. On the terminal's other end it plays a CoCo 3 (init,
the time, sector reads, a status call and a write) and captures the main window, then
prints a short BASIC listing with a flush and captures the printer window that opens.

    scripts/screenshots.py [build-dir]      # default: build

Needs xvfb, openbox, xdotool and imagemagick: it installs what is missing with
scripts/install-deps.sh --packaging.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import coco_client  # noqa: E402

SECTORS = 35 * 18  # a single-sided 35-track disk, 630 sectors

LISTING = (
    '10 REM HALVEX PRINTER TEST\r'
    '20 CLS:PRINT "HELLO FROM THE COCO"\r'
    '30 FOR I=1 TO 10\r'
    '40 PRINT I, I*I, SQR(I)\r'
    '50 NEXT I\r'
    '60 OPEN "D",#1,"SCORES.DAT",32\r'
    '70 LPRINT "DONE"\r'
    'RUN\r'
)


def run(*args, **kw):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kw).stdout


def start_display(env):
    """Starts Xvfb on a free display number and openbox on it; returns the processes."""
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=(wfd,), stderr=subprocess.DEVNULL)
    os.close(wfd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(rfd, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(rfd)
    env["DISPLAY"] = ":" + number.decode().strip()
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL)
    for _ in range(100):  # the window manager is up when it has announced itself
        if subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                          capture_output=True, text=True).stdout.count("window id"):
            break
        time.sleep(0.1)
    return xvfb, wm


def find_window(env, title):
    out = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$",
              env=env)
    return out.split()[0]


def settle(env, window):
    """Waits until the window has kept its size for half a second: the panels slide
    open and a loaded machine may take longer than usual."""
    last = None
    for _ in range(40):
        size = run("xdotool", "getwindowgeometry", window, env=env).split("Geometry:")[1]
        if size == last:
            return
        last = size
        time.sleep(0.5)


def capture(env, window, name):
    """The window with its frame, without PNG time stamps so that a re-run changes only
    what the picture shows."""
    settle(env, window)
    time.sleep(0.5)  # the last repaint after the last resize
    raw = os.path.join(DOCS, name + ".tmp.png")
    run("import", "-frame", "-window", window, raw, env=env)
    run("convert", raw, "-strip", os.path.join(DOCS, name))
    os.remove(raw)


class CoCo(coco_client.CoCo):
    """The shared client, with a pause between requests as a CoCo makes them."""

    def pause(self, seconds=0.15):
        time.sleep(seconds)  # lets the log show the requests one by one, as a CoCo does


def make_disk(path, seed):
    """A disk of noise, so that every sector shows its own checksum in the log."""
    with open(path, "wb") as f:
        f.write(random.Random(seed).randbytes(SECTORS * 256))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    program = os.path.join(build, "halvex")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing: build it first (./test.sh or ./run.sh)")
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "--packaging"],
                   check=True)
    os.makedirs(DOCS, exist_ok=True)

    tmp = tempfile.mkdtemp(prefix="halvex-shots-")
    procs = []
    master, slave = os.openpty()
    try:
        disks = os.path.join(tmp, "disks")
        os.makedirs(disks)
        make_disk(os.path.join(disks, "SYSTEM.DSK"), 1)
        make_disk(os.path.join(disks, "GAMES.DSK"), 2)
        config = os.path.join(tmp, "config")
        os.makedirs(config)
        with open(os.path.join(config, "halvex.ini"), "w") as f:
            f.write("[Version]\nINI=1\n[COM]\nPort=1\nBaud=115200\n"
                    "[Logging]\nLogFlag=1\nStatsFlag=1\n[Position]\nTop=40\nLeft=40\n"
                    f"[Disks]\nDisk0={disks}/SYSTEM.DSK\nDisk1={disks}/GAMES.DSK\n"
                    f"[Ports]\nCOM1={os.ttyname(slave)}\n")

        env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "XDG_"))}
        env.pop("WAYLAND_DISPLAY", None)
        env.update(XDG_CONFIG_HOME=config, XDG_DATA_HOME=os.path.join(tmp, "data"),
                   XDG_RUNTIME_DIR=tmp, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        xvfb, wm = start_display(env)
        procs += [xvfb, wm]
        app = subprocess.Popen([program], env=env, stderr=subprocess.DEVNULL)
        procs.append(app)
        main_window = find_window(env, "Halvex Server")
        settle(env, main_window)  # the two panels slide open

        coco = CoCo(master)
        coco.send([0x49])                      # OP_INIT
        coco.pause()
        coco.time()
        coco.pause()
        for lsn in (0, 1, 2, 307, 308):
            coco.read(0, lsn)
            coco.pause()
        coco.send([0x47, 0, 0x26])             # OP_GETSTAT, drive 0, SS.DSize
        coco.pause()
        coco.write(1, 20, bytes(range(256)))
        coco.pause()
        coco.read(1, 20)
        coco.pause(0.5)
        capture(env, main_window, "main-window.png")

        for ch in LISTING.encode("ascii"):
            coco.send([0x50, ch])              # OP_PRINT
        coco.send([0x46])                      # OP_PRINTFLUSH
        printer_window = find_window(env, "Virtual Printer Window")
        capture(env, printer_window, "printer-window.png")
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        os.close(master)
        os.close(slave)
        shutil.rmtree(tmp, ignore_errors=True)
    print("docs/main-window.png and docs/printer-window.png made")


if __name__ == "__main__":
    main()
