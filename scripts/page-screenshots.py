#!/usr/bin/python3
"""Makes the README's screenshots of the control page again: docs/control-page-phone.png
and docs/control-page-desktop.png.

Starts the built program headless with a temporary settings file (a library of three
disks, COM1 on a pseudo-terminal), plays a CoCo 3 on the line (reads, a write, a
printed listing) and captures the page in headless Chromium at phone size (390 x 844)
and at desktop size (1280 x 900).

    scripts/page-screenshots.py [build-dir]      # default: build

Needs chromium, chromium-driver and python3-selenium (scripts/install-deps.sh).
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))

LISTING = (b'10 REM HALVEX PRINTER TEST\r20 CLS:PRINT "HELLO FROM THE COCO"\r30 FOR I=1 TO 10\r'
           b'40 PRINT I, I*I, SQR(I)\r50 NEXT I\r70 LPRINT "DONE"\rRUN\r')


def read_on(coco, stop):
    lsn = 30
    while not stop.is_set():
        coco.read(0, lsn)
        lsn += 1
        time.sleep(0.02)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    program = os.path.join(build, "halvex")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing: build it first (./test.sh or ./run.sh)")
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh")], check=True)
    from page_fixture import Halvex, chrome, noise, set_viewport, SECTORS

    halvex = Halvex(program)
    with open(halvex.image_path("OS9BOOT.DSK"), "wb") as f:
        f.write(noise(SECTORS * 2 * 256, 9))
    driver = None
    try:
        halvex.start()
        coco = halvex.coco
        coco.send([0x49])  # OP_INIT
        for lsn in (0, 1, 2, 307, 308):
            coco.read(0, lsn)
            time.sleep(0.1)
        coco.send([0x47, 0, 0x26])  # OP_GETSTAT, drive 0, SS.DSize
        coco.write(0, 20, bytes(range(256)))
        coco.print_bytes(LISTING)
        halvex.api("/drives/1/insert", "POST", {"image": "GAMES.DSK"})
        halvex.api("/drives/1/protect", "POST", {"on": True})
        coco.read(1, 18)

        driver = chrome(tempfile.mkdtemp(prefix="halvex-chromium-"))
        driver.get(f"{halvex.base}/#key={halvex.key}")
        for name, width, height, mobile in (("phone", 390, 844, True), ("desktop", 1280, 900, False)):
            set_viewport(driver, width, height, mobile)
            driver.refresh()
            time.sleep(1.5)
            # The CoCo keeps reading drive 0, so that its green LED shows lit.
            stop = threading.Event()
            reader = threading.Thread(target=read_on, args=(coco, stop))
            reader.start()
            time.sleep(0.5)
            driver.save_screenshot(os.path.join(DOCS, f"control-page-{name}.png"))
            stop.set()
            reader.join()
    finally:
        if driver:
            driver.quit()
        halvex.close()
    print("docs/control-page-phone.png and docs/control-page-desktop.png made")


if __name__ == "__main__":
    main()
