#!/usr/bin/python3
"""What one open control page costs the headless program: its CPU while the CoCo reads
at the CoCo 3 wire rate (43 sector reads a second) and the page follows the events,
against the same with no page; and the round trips per second to the CoCo, as fast as
it can ask, with the page against without. Both in one run, phases alternated:

    bench/bench_page.py [build-dir]        # default: build

Needs chromium, chromium-driver and python3-selenium.
"""

import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
from page_fixture import Halvex, chrome  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
RATE = 43        # sector reads a second: what 115,200 bps carries
SECONDS = 8


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def paced(halvex, seconds):
    """Reads at the wire rate; returns the program's CPU in % of one core."""
    coco = halvex.coco
    start_cpu, start = cpu_seconds(halvex.process.pid), time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        coco.read(0, n % 600)
        n += 1
        pause = start + n / RATE - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    return 100 * (cpu_seconds(halvex.process.pid) - start_cpu) / (time.monotonic() - start)


def flat_out(halvex, seconds):
    """Reads one after another as fast as the replies come; returns round trips/s."""
    coco = halvex.coco
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        coco.read(0, n % 600)
        n += 1
    return n / (time.monotonic() - start)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    halvex = Halvex(os.path.join(build, "halvex"))
    driver = None
    try:
        halvex.start()
        driver = chrome(tempfile.mkdtemp(prefix="halvex-chromium-"))
        results = {"none": {"cpu": [], "trips": []}, "page": {"cpu": [], "trips": []}}
        for round_ in range(2):
            for phase in ("none", "page"):
                if phase == "page":
                    driver.get(f"{halvex.base}/#key={halvex.key}")
                    while driver.execute_script("return document.getElementById('connection').textContent") != "Live":
                        time.sleep(0.1)
                else:
                    driver.get("about:blank")
                time.sleep(1)
                results[phase]["cpu"].append(paced(halvex, SECONDS))
                results[phase]["trips"].append(flat_out(halvex, SECONDS / 2))
        mean = lambda xs: sum(xs) / len(xs)  # noqa: E731
        none, page = results["none"], results["page"]
        print(f"headless program, {RATE} sector reads/s, logging on, {SECONDS} s per phase, 2 rounds")
        print(f"  CPU, no page:          {mean(none['cpu']):.2f}% of one core")
        print(f"  CPU, one page open:    {mean(page['cpu']):.2f}% of one core")
        print(f"  round trips/s, no page:   {mean(none['trips']):.0f}")
        print(f"  round trips/s, one page:  {mean(page['trips']):.0f}")
        print(f"  ratio (page / no page):   {mean(page['trips']) / mean(none['trips']):.3f}  (target >= 0.95)")
    finally:
        if driver:
            driver.quit()
        halvex.close()


if __name__ == "__main__":
    main()
