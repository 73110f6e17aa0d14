#!/usr/bin/python3
"""Runs the program as the .deb installs it, the way a service user meets it.

    scripts/deb-smoke.py UNPACKED-ROOT

UNPACKED-ROOT holds the package's files (dpkg-deb --extract). The packaged binary starts
headless on a pseudo-terminal with a private settings file; a CoCo on the other end reads
a sector; `halvex ctl` makes a Disk BASIC disk, inserts it and lists it; the CoCo reads the
new disk's granule table; SIGTERM ends the program and the settings file keeps the disk.
Exits non-zero with the reason on the first thing that goes wrong.
"""

import os
import pty
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "support"))
from coco_client import CoCo  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def holds(pid, path):
    """Whether process pid has path open."""
    folder = f"/proc/{pid}/fd"
    try:
        return any(os.readlink(f"{folder}/{fd}") == path for fd in os.listdir(folder))
    except OSError:
        return False


def fail(text):
    print(f"deb-smoke: {text}", file=sys.stderr)
    sys.exit(1)


def main():
    root = os.path.abspath(sys.argv[1])
    halvex = os.path.join(root, "usr", "bin", "halvex")
    if not os.access(halvex, os.X_OK):
        fail(f"{halvex} is not a program")
    work = tempfile.mkdtemp(prefix="halvex-deb-")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=f"{work}/config",
               XDG_DATA_HOME=f"{work}/data", XDG_RUNTIME_DIR=work)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)

    master, slave = pty.openpty()
    tty.setraw(master)
    slave_path = os.ttyname(slave)
    image = os.path.join(work, "boot.dsk")
    with open(image, "wb") as f:
        f.write(bytes(range(256)) * 2)
    ini = os.path.join(work, "halvex.ini")
    with open(ini, "w") as f:
        f.write(f"[Ports]\nCOM1={slave_path}\n[COM]\nPort=1\n[Disks]\nDisk0={image}\n"
                f"[Control]\nListen=127.0.0.1:{free_port()}\n")

    process = subprocess.Popen([halvex, "--headless", "--config", ini], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(slave)  # the program opens the terminal by its path

    def ctl(*args):
        return subprocess.run([halvex, "ctl", "--config", ini, *args], env=env,
                              capture_output=True, text=True, timeout=20)

    try:
        deadline = time.monotonic() + 20
        while not holds(process.pid, slave_path):
            if time.monotonic() > deadline or process.poll() is not None:
                fail("the program did not open its serial line")
            time.sleep(0.1)
        coco = CoCo(master)
        status, sector = coco.read(0, 1)
        if status != 0 or sector != bytes(range(256)):
            fail(f"the CoCo's sector read failed (status {status})")

        deadline = time.monotonic() + 20
        while ctl("status").returncode == 3 and time.monotonic() < deadline:
            time.sleep(0.2)  # the control API comes up beside the link
        for args in (["new", "basic.dsk", "--format", "decb"], ["insert", "1", "basic.dsk"]):
            done = ctl(*args)
            if done.returncode != 0:
                fail(f"halvex ctl {' '.join(args)}: status {done.returncode}: {done.stderr}")
        listing = ctl("ls", "1")
        if listing.returncode != 0 or "Disk BASIC" not in listing.stdout:
            fail(f"halvex ctl ls 1 gave {listing.returncode}: {listing.stdout}{listing.stderr}")
        # The granule table of a blank disk: track 17, sector 2; every granule free.
        status, fat = coco.read(1, 17 * 18 + 1)
        if status != 0 or fat[:68] != b"\xff" * 68:
            fail("the new disk's granule table is not that of a blank disk")

        process.send_signal(signal.SIGTERM)
        code = process.wait(timeout=10)
        if code != 0:
            fail(f"the program ended with status {code}: {process.stderr.read().decode()}")
        with open(ini) as f:
            saved = f.read()
        if "basic.dsk" not in saved:
            fail(f"the settings file lost the inserted disk:\n{saved}")
    finally:
        if process.poll() is None:
            process.kill()
    print("deb-smoke: the packaged program served a CoCo, took halvex ctl and saved its settings")


if __name__ == "__main__":
    main()
