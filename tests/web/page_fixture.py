"""The real program with its control page, a CoCo on a pseudo-terminal, and Chromium.

Used by the browser tests and by scripts/page-screenshots.py. Needs Debian's chromium,
chromium-driver and python3-selenium; run with /usr/bin/python3.
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import json

import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from coco_client import CoCo  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

SECTORS = 35 * 18  # a single-sided 35-track disk


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def noise(size, seed):
    """Bytes of noise, so that every sector has its own checksum."""
    return random.Random(seed).randbytes(size)


class Halvex:
    """build/halvex --headless in a temporary home: COM1 on a pty, the control API on a
    free port (of loopback, or of every address with host="0.0.0.0"), a library with two
    disks and one disk mounted from outside it."""

    def __init__(self, program, host="127.0.0.1"):
        self.program = program
        self.tmp = tempfile.mkdtemp(prefix="halvex-web-")
        self.config = os.path.join(self.tmp, "config")
        self.data = os.path.join(self.tmp, "data")
        self.library = os.path.join(self.data, "halvex", "disks")
        self.outside = os.path.join(self.tmp, "elsewhere")
        for d in (self.config, self.outside):
            os.makedirs(d)
        os.makedirs(self.library, mode=0o700)
        self.disks = {"SYSTEM.DSK": noise(SECTORS * 256, 1), "GAMES.DSK": noise(SECTORS * 256, 2)}
        for name, content in self.disks.items():
            with open(os.path.join(self.library, name), "wb") as f:
                f.write(content)
        with open(os.path.join(self.outside, "ARCHIVE.DSK"), "wb") as f:
            f.write(noise(SECTORS * 256, 3))
        self.port = free_port()
        self.master, self.slave = os.openpty()
        self.coco = CoCo(self.master)
        self.settings = os.path.join(self.config, "halvex.ini")
        with open(self.settings, "w") as f:
            f.write("[Version]\nINI=1\n[COM]\nPort=1\nBaud=115200\n"
                    "[Logging]\nLogFlag=1\nStatsFlag=1\n"
                    f"[Disks]\nDisk0={self.library}/SYSTEM.DSK\nDisk2={self.outside}/ARCHIVE.DSK\n"
                    f"[Ports]\nCOM1={os.ttyname(self.slave)}\n"
                    f"[Control]\nListen={host}:{self.port}\nMaxUpload=1048576\n")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "XDG_"))}
        self.env.update(XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=self.data, XDG_RUNTIME_DIR=self.tmp,
                        LANG="C.UTF-8", LC_ALL="C.UTF-8", QT_QPA_PLATFORM="offscreen")
        self.process = None
        self.key = None

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self.stderr = open(os.path.join(self.tmp, "stderr.txt"), "ab")
        self.process = subprocess.Popen(
            [self.program, "--headless", "--print-to", os.path.join(self.tmp, "printer.txt")],
            env=self.env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        key_file = os.path.join(self.config, "halvex", "control-key")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"halvex ended at start with status {self.process.returncode}: "
                                     + open(self.stderr.name, errors="replace").read())
            if os.path.exists(key_file):
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        break
                except OSError:
                    pass
            time.sleep(0.1)
        else:
            raise AssertionError("the control API did not start listening")
        with open(key_file) as f:
            self.key = f.read().strip()

    def page_url(self):
        """The page's address with the key in its fragment, as `halvex ctl url` prints it
        (its first line: with a wildcard address it prints one for each interface)."""
        out = subprocess.run([self.program, "ctl", "--config", self.settings, "url"], env=self.env,
                             capture_output=True, text=True, timeout=10)
        if out.returncode != 0:
            raise AssertionError(f"halvex ctl url failed ({out.returncode}): {out.stderr}")
        return out.stdout.strip().splitlines()[0]

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.stderr.close()
        self.process = None

    def close(self):
        self.stop()
        os.close(self.master)
        os.close(self.slave)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def forget_key(self):
        """Removes the key file: the next start makes a new key."""
        os.remove(os.path.join(self.config, "halvex", "control-key"))

    def api(self, path, method="GET", body=None):
        """A request with the key, as a script would send it; returns (status, JSON)."""
        data = None if body is None else json.dumps(body).encode()
        headers = {"Authorization": "Bearer " + self.key}
        if data is not None:
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(self.base + "/api/v1" + path, data=data, method=method,
                                         headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                text = reply.read()
                return reply.status, json.loads(text) if text else None
        except urllib.error.HTTPError as e:
            text = e.read()
            try:
                return e.code, json.loads(text)
            except ValueError:
                return e.code, None

    def fetch(self, path):
        """A plain GET of path with no key, as a browser's first visit sends it; returns
        (status, headers, body)."""
        try:
            with urllib.request.urlopen(self.base + path, timeout=10) as reply:
                return reply.status, reply.headers, reply.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def image_path(self, name):
        return os.path.join(self.library, name)


def chrome(profile_dir):
    """Headless Chromium with a fresh profile, quiet about the network."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--disable-dev-shm-usage", f"--user-data-dir={profile_dir}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def set_viewport(driver, width, height, mobile, scheme="light", scale=1):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": scale, "mobile": mobile})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
    if mobile:
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
    else:
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})
