#!/usr/bin/python3
"""The control page in headless Chromium against the real program, with a CoCo on a pty.

    test_control_page.py BUILD/halvex OUTPUT-DIR [unittest arguments]

Screenshots of the page at phone and desktop size go to OUTPUT-DIR.
"""

import os
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_fixture import Halvex, chrome, noise, set_viewport  # noqa: E402

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

PROGRAM = None
OUTPUT = None
ERR_READ, ERR_WRITE = 0xF4, 0xF5


class ControlPage(unittest.TestCase):
    """One program and one browser for the cases that build on each other's state."""

    @classmethod
    def setUpClass(cls):
        cls.halvex = Halvex(PROGRAM)
        cls.halvex.start()
        cls.profile = tempfile.mkdtemp(prefix="halvex-chromium-")
        cls.driver = chrome(cls.profile)
        set_viewport(cls.driver, 1280, 900, mobile=False)
        url = cls.halvex.page_url()
        assert url == f"{cls.halvex.base}/?key={cls.halvex.key}", url
        cls.driver.get(url)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.halvex.close()

    def setUp(self):
        self.coco = self.halvex.coco
        self.coco.drain()
        # A notice or dialog left over from the case before is closed.
        self.driver.execute_script(
            "document.querySelectorAll('dialog[open]').forEach(d => d.close());"
            "document.getElementById('notices').replaceChildren();")

    # --- helpers ---

    def wait(self, condition, what, timeout=10):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: condition())
        except TimeoutException:
            self.fail(f"timed out waiting for {what}")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def drive_name(self, n):
        return self.text(f"#drive-{n}-image")

    def wait_drive(self, n, name):
        self.wait(lambda: self.drive_name(n) == name, f"drive {n} to show {name!r}")

    def library_names(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#library-list .image-row')].map(r => r.dataset.name);")

    def click(self, css):
        """Clicks what css finds, again if the page redrew it meanwhile."""
        def attempt():
            try:
                element = self.find(css)
                self.driver.execute_script(
                    "arguments[0].scrollIntoView({block: 'center', behavior: 'instant'});", element)
                element.click()
                return True
            except StaleElementReferenceException:
                return False
        self.wait(attempt, f"{css} to click")

    def api_drive(self, n):
        status, body = self.halvex.api("/status")
        self.assertEqual(status, 200)
        return body["drives"][n]

    def insert_from_dialog(self, n, filter_text, name):
        self.click(f"#drive-{n} .insert")
        self.wait(lambda: self.find("#insert-dialog").get_attribute("open") is not None, "the insert dialog")
        box = self.find("#insert-filter")
        box.send_keys(filter_text)
        self.wait(lambda: self.click_choice(name), f"{name} among the choices")
        self.wait_drive(n, name)

    def click_choice(self, name):
        """Clicks the insert dialog's choice of name; False while it is not there (the list
        is filled again when the library has been fetched)."""
        try:
            for button in self.driver.find_elements(By.CSS_SELECTOR, "#insert-list .choice"):
                if button.find_element(By.CSS_SELECTOR, ".choice-name").text == name:
                    button.click()
                    return True
        except StaleElementReferenceException:
            pass
        return False

    def statistics(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#statistics dd')].map(e => e.textContent);")

    def served_statistics(self, **shown):
        """The server's statistics once they show the request just served (shown: some of
        their texts). They are handed over at the next interval, not with the reply, so a
        status read at once may still hold the ones before."""
        found = {}

        def settled():
            found.update(self.halvex.api("/status")[1]["statistics"])
            return all(found.get(name) == text for name, text in shown.items())
        self.wait(settled, f"the statistics to show {shown}")
        return found

    def wait_statistics(self, texts):
        """Waits until the page shows the ten texts the server gave."""
        self.assertEqual(len(texts), 10)
        self.wait(lambda: sorted(self.statistics()) == sorted(texts.values()),
                  f"the statistics {texts}, the page shows {self.statistics()}")

    def choices(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#insert-list .choice-name')].map(e => e.textContent);")

    def confirm(self, yes):
        self.wait(lambda: self.find("#confirm-dialog").get_attribute("open") is not None, "the confirmation")
        question = self.text("#confirm-text")
        self.find("#confirm-yes" if yes else "#confirm-dialog button[value=no]").click()
        return question

    def notices(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#notices .notice')].map(n => n.textContent);")

    # --- cases ---

    def test_1_shows_the_servers_state(self):
        self.assertNotIn("key=", self.driver.current_url, "the key stays in the address bar")
        self.wait(lambda: self.text("#connection") == "Live", "the event stream")
        self.wait_drive(0, "SYSTEM.DSK")
        self.assertEqual(self.drive_name(1), "empty")
        self.assertEqual(self.drive_name(2), "ARCHIVE.DSK")
        self.assertIn(os.path.join(self.halvex.outside, "ARCHIVE.DSK"), self.text("#drive-2 .drive-origin"))
        self.assertEqual(self.drive_name(3), "empty")
        self.wait(lambda: sorted(self.library_names()) == ["GAMES.DSK", "SYSTEM.DSK"], "the library")
        self.assertIn("Drive 0", self.text('#library-list [data-name="SYSTEM.DSK"]'))
        _, status = self.halvex.api("/status")
        self.wait_statistics(status["statistics"])
        self.assertEqual(self.text("#stat-lastopcode"), "NONE")
        self.assertEqual(self.find("#port-select").get_attribute("value"), str(status["port"]["number"]))
        self.assertTrue(self.find(f'input[name=machine][value="{status["machine"]}"]').is_selected())
        self.assertEqual(self.find("#logging-switch").is_selected(), status["logging"])

    def test_2_insert_protect_eject_reach_the_coco(self):
        games = self.halvex.disks["GAMES.DSK"]
        self.insert_from_dialog(1, "gam", "GAMES.DSK")
        self.assertEqual(self.coco.read(1, 3), (0, games[3 * 256:4 * 256]))

        # Write protect from the page: the CoCo's next write is refused, the file is kept.
        sector = bytes(range(256))
        self.click('label[for="drive-1-protect"]')
        self.wait(lambda: self.api_drive(1)["protect"] is True, "drive 1 protected")
        self.assertEqual(self.coco.write(1, 7, sector), ERR_WRITE)
        with open(self.halvex.image_path("GAMES.DSK"), "rb") as f:
            self.assertEqual(f.read(), games)
        self.click('label[for="drive-1-protect"]')
        self.wait(lambda: self.api_drive(1)["protect"] is False, "drive 1 writable")
        self.assertEqual(self.coco.write(1, 7, sector), 0)
        with open(self.halvex.image_path("GAMES.DSK"), "rb") as f:
            f.seek(7 * 256)
            self.assertEqual(f.read(256), sector)

        self.click("#drive-1 .eject")
        self.wait_drive(1, "empty")
        self.assertEqual(self.coco.read(1, 0), (ERR_READ, None))
        self.wait(lambda: "Drive" not in self.text('#library-list [data-name="GAMES.DSK"]'),
                  "the library to show GAMES.DSK in no drive")

    def test_3_upload_insert_and_delete(self):
        content = noise(40 * 256, 4)
        upload = os.path.join(self.profile, "UPLOAD.DSK")
        with open(upload, "wb") as f:
            f.write(content)
        self.find("#upload-input").send_keys(upload)
        self.wait(lambda: "UPLOAD.DSK" in self.library_names(), "the uploaded image in the library")
        with open(self.halvex.image_path("UPLOAD.DSK"), "rb") as f:
            self.assertEqual(f.read(), content)

        # The same name again: the page asks before it replaces anything.
        self.find("#upload-input").send_keys(upload)
        self.assertIn("already in the library", self.confirm(yes=False))

        self.insert_from_dialog(3, "UPL", "UPLOAD.DSK")
        self.assertEqual(self.coco.read(3, 5), (0, content[5 * 256:6 * 256]))

        # Delete while mounted: refused, the file stays.
        self.click('#library-list [data-name="UPLOAD.DSK"] button.danger')
        self.assertIn("UPLOAD.DSK", self.confirm(yes=True))
        self.wait(lambda: any("eject it" in n for n in self.notices()), "the refusal")
        self.assertTrue(os.path.exists(self.halvex.image_path("UPLOAD.DSK")))
        self.assertIn("UPLOAD.DSK", self.library_names())

        self.click("#drive-3 .eject")
        self.wait_drive(3, "empty")
        self.click('#library-list [data-name="UPLOAD.DSK"] button.danger')
        self.confirm(yes=True)
        self.wait(lambda: "UPLOAD.DSK" not in self.library_names(), "the deleted image to go")
        self.assertFalse(os.path.exists(self.halvex.image_path("UPLOAD.DSK")))

    def test_3_file_dropped_on_a_drive_is_uploaded_and_inserted(self):
        # A drop as the file manager makes it: a DataTransfer holding one file.
        self.driver.execute_script("""
            const bytes = new Uint8Array(10 * 256).map((_, i) => (i * 7 + (i >> 8)) & 255);
            const data = new DataTransfer();
            data.items.add(new File([bytes], 'DROP.DSK'));
            const card = document.getElementById('drive-1');
            for (const type of ['dragenter', 'dragover', 'drop'])
              card.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));""")
        self.wait_drive(1, "DROP.DSK")
        expected = bytes((i * 7 + (i >> 8)) & 255 for i in range(2 * 256, 3 * 256))
        self.assertEqual(self.coco.read(1, 2), (0, expected))
        self.wait(lambda: "DROP.DSK" in self.library_names(), "the dropped image in the library")
        self.click("#drive-1 .eject")
        self.wait_drive(1, "empty")

    def test_3_name_with_a_percent_sign(self):
        # "%" is the API's escape character: the page must send it escaped and show it plain.
        path = os.path.join(self.profile, "100%.DSK")
        with open(path, "wb") as f:
            f.write(noise(4 * 256, 6))
        self.find("#upload-input").send_keys(path)
        self.wait(lambda: "100%25.DSK" in self.library_names(), "the image in the library")
        self.assertTrue(os.path.exists(self.halvex.image_path("100%.DSK")))
        self.assertEqual(self.text('#library-list [data-name="100%25.DSK"] .image-name'), "100%.DSK")
        self.click('#library-list [data-name="100%25.DSK"] button.danger')
        self.confirm(yes=True)
        self.wait(lambda: "100%25.DSK" not in self.library_names(), "the image to go")
        self.assertFalse(os.path.exists(self.halvex.image_path("100%.DSK")))

    def test_3_new_disk_basic_and_its_files(self):
        # "New disk" makes a formatted Disk BASIC disk by default; its file list says so.
        self.click("#new-disk-button")
        self.find("#new-disk-name").send_keys("FRESH.DSK")
        self.click('#new-disk-dialog button[value="make"]')
        self.wait(lambda: "FRESH.DSK" in self.library_names(), "the new disk in the library")
        self.assertEqual(os.path.getsize(self.halvex.image_path("FRESH.DSK")), 35 * 18 * 256)
        self.click('#library-list [data-name="FRESH.DSK"] button.small')
        self.wait(lambda: "Disk BASIC" in self.text("#files-body"), "the disk's file list")
        self.assertIn("No files.", self.text("#files-body"))
        self.driver.execute_script("document.getElementById('files-dialog').close();")
        self.click('#library-list [data-name="FRESH.DSK"] button.danger')
        self.confirm(yes=True)
        self.wait(lambda: "FRESH.DSK" not in self.library_names(), "the new disk to go")

    def test_3_add_from_a_link_reaches_the_coco(self):
        # A link typed into the page: the server fetches it, the bar follows, drive 3 gets it.
        server = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "control",
                                          "fetch_server.py")],
            stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            self.click("#link-button")
            self.find("#link-url").send_keys(f"http://127.0.0.1:{port}/slow.dsk")
            Select(self.find("#link-drive")).select_by_value("3")
            self.click('#link-dialog button[value="fetch"]')
            self.wait(lambda: self.driver.execute_script(
                "const p = document.querySelector('#library-progress progress');"
                "return p !== null && p.value > 0 && p.value < 100;"), "the fetch's progress bar")
            self.wait(lambda: any("slow.dsk fetched and inserted into drive 3" in n for n in self.notices()),
                      "the fetch's end")
            self.assertEqual(self.api_drive(3)["image"], "slow.dsk")
            image = bytes(((i * 7 + i // 256) & 0xFF) for i in range(2048))
            self.assertEqual(self.coco.read(3, 5), (0, image[5 * 256:6 * 256]))
            self.assertEqual(self.halvex.api("/drives/3/eject", "POST", {})[0], 200)

            # A link that fails says why, and leaves nothing behind.
            self.click("#link-button")
            self.find("#link-url").send_keys(f"http://127.0.0.1:{port}/missing.dsk")
            self.click('#link-dialog button[value="fetch"]')
            self.wait(lambda: any("HTTP 404 Not Found" in n for n in self.notices()), "the 404")
            self.assertNotIn("missing.dsk", os.listdir(self.halvex.library))
        finally:
            server.kill()
            server.wait()
            server.stdout.close()
        self.click('#library-list [data-name="slow.dsk"] button.danger')
        self.confirm(yes=True)
        self.wait(lambda: "slow.dsk" not in self.library_names(), "the fetched image to go")

    def test_4_too_large_upload_is_refused(self):
        big = os.path.join(self.profile, "HUGE.DSK")
        with open(big, "wb") as f:
            f.write(noise(1048576 + 256, 5))
        self.find("#upload-input").send_keys(big)
        self.wait(lambda: any("too large" in n for n in self.notices()), "the refusal of a large upload")
        self.assertNotIn("HUGE.DSK", self.library_names())
        # Nothing of it is left in the folder, not even a temporary file.
        self.assertEqual(sorted(os.listdir(self.halvex.library)), sorted(self.library_names()))

    def test_5_leds_and_statistics_follow_the_coco(self):
        # Records every LED colour drive 0 shows, however briefly.
        self.driver.execute_script("""
            window.ledsSeen = new Set();
            const led = document.querySelector('#drive-0 .led');
            new MutationObserver(() => window.ledsSeen.add(led.className))
              .observe(led, { attributes: true, attributeFilter: ['class'] });""")
        system = self.halvex.disks["SYSTEM.DSK"]
        stop = time.monotonic() + 1.5
        lsn = 0
        while time.monotonic() < stop:
            self.assertEqual(self.coco.read(0, lsn % 100), (0, system[lsn % 100 * 256:(lsn % 100 + 1) * 256]))
            lsn += 1
        self.wait(lambda: "led green" in self.driver.execute_script("return [...window.ledsSeen];"),
                  "the green LED of drive 0")
        self.assertEqual(self.coco.write(0, 200, system[200 * 256:201 * 256]), 0)
        self.wait(lambda: "led red" in self.driver.execute_script("return [...window.ledsSeen];"),
                  "the red LED of drive 0")
        self.wait(lambda: self.find("#drive-0 .led").get_attribute("class") == "led", "the LED to go out")

        self.wait_statistics(self.served_statistics(LastOpCode="OP_WRITE", LastLSN="200"))
        self.assertEqual(self.text("#stat-lastopcode"), "OP_WRITE")
        self.assertEqual(self.text("#stat-lastlsn"), "200")
        self.assertGreaterEqual(int(self.text("#stat-sectorsread")), lsn)
        self.wait(lambda: "OP_WRITE[0] LSN[200]" in self.text("#log-text"), "the write in the activity log")

    def test_6_printer_output_appears(self):
        self.coco.print_bytes(b"HELLO FROM THE COCO\r\x1bE BOLD\r")
        self.wait(lambda: "HELLO FROM THE COCO" in self.text("#printer-text"), "the printed line")
        self.assertIn("^[E BOLD", self.text("#printer-text"))
        # Bytes waiting for a flush show as such; "Flush now" prints them.
        self.coco.print_bytes(b"WAITING LINE\r", flush=False)
        self.wait(lambda: self.halvex.api("/status")[1]["printer"]["pending"] > 0, "pending printer bytes")
        self.click("#flush-button")
        self.wait(lambda: "WAITING LINE" in self.text("#printer-text"), "the flushed line")

    def test_7_phone_and_desktop(self):
        for name, width, height, mobile, scheme in (("phone", 390, 844, True, "light"),
                                                    ("phone-dark", 390, 844, True, "dark"),
                                                    ("desktop", 1280, 900, False, "light")):
            with self.subTest(name):
                set_viewport(self.driver, width, height, mobile, scheme)
                self.driver.execute_script("window.scrollTo(0, 0);")
                time.sleep(0.3)
                self.assertLessEqual(self.driver.execute_script(
                    "return document.documentElement.scrollWidth;"), width, "no sideways scrolling")
                small = self.driver.execute_script("""
                    const out = [];
                    for (const e of document.querySelectorAll('button, a, select, input, label.switch, .segmented label')) {
                      if (e.closest('dialog:not([open])') || e.closest('.offscreen') || e.classList.contains('offscreen')) continue;
                      const r = e.getBoundingClientRect();
                      if (r.width === 0 && r.height === 0) continue;   // not shown at this size
                      if (e.matches('.skip')) continue;               // shown only while focused
                      if (r.width < 44 || r.height < 44) out.push(`${e.outerHTML.slice(0, 80)} ${r.width}x${r.height}`);
                    }
                    return out;""")
                if mobile:
                    self.assertEqual(small, [], "touch targets under 44 px")
                self.driver.save_screenshot(os.path.join(OUTPUT, f"page-{name}.png"))
        set_viewport(self.driver, 1280, 900, mobile=False)

    def test_7_every_control_has_a_name(self):
        nameless = self.driver.execute_script("""
            const out = [];
            for (const e of document.querySelectorAll('button, select, input, a')) {
              if (e.classList.contains('offscreen')) continue;
              const named = e.getAttribute('aria-label') || (e.labels && e.labels.length) || e.textContent.trim();
              if (!named) out.push(e.outerHTML.slice(0, 80));
            }
            return out;""")
        self.assertEqual(nameless, [])

    def test_8_reconnects_after_a_restart(self):
        self.halvex.stop()
        self.wait(lambda: "lost" in self.text("#connection"), "the page to say the connection is lost")
        # While the server is down its settings change: the page must show the new state.
        with open(self.halvex.settings) as f:
            settings = f.read()
        settings = settings.replace("[Disks]\n", f"[Disks]\nDisk3={self.halvex.library}/GAMES.DSK\n")
        with open(self.halvex.settings, "w") as f:
            f.write(settings)
        self.halvex.start()
        self.wait(lambda: self.text("#connection") == "Live", "the page to reconnect", timeout=30)
        self.wait_drive(3, "GAMES.DSK")
        self.assertEqual(self.coco.read(3, 1)[0], 0)


    def test_9_port_machine_and_logging_pickers(self):
        self.wait(lambda: self.text("#connection") == "Live", "the event stream")
        self.click('input[name=machine][value="1"]')
        self.wait(lambda: self.halvex.api("/status")[1]["baud"] == 38400, "CoCo 1 at 38,400 bps")
        self.wait(lambda: self.text("#baud") == "38,400 bps", "the page to show 38,400 bps")
        self.click('input[name=machine][value="3"]')
        self.wait(lambda: self.halvex.api("/status")[1]["baud"] == 115200, "CoCo 3 at 115,200 bps")

        # Logging off: the CoCo's requests still count but add no line.
        self.click('label[for="logging-switch"]')
        self.wait(lambda: self.halvex.api("/status")[1]["logging"] is False, "logging off")
        self.click("#log-clear")
        self.assertEqual(self.coco.read(0, 3)[0], 0)
        self.wait_statistics(self.served_statistics(LastOpCode="OP_READ", LastLSN="3"))
        self.assertEqual(self.text("#log-text"), "")
        self.click('label[for="logging-switch"]')
        self.wait(lambda: self.halvex.api("/status")[1]["logging"] is True, "logging on")
        self.assertEqual(self.coco.read(0, 4)[0], 0)
        self.wait(lambda: "OP_READ[0] LSN[4]" in self.text("#log-text"), "the read in the log")

        # "No Device" closes the line: the CoCo gets no reply until COM1 is picked again.
        Select(self.find("#port-select")).select_by_value("0")
        self.wait(lambda: self.halvex.api("/status")[1]["port"]["number"] == 0, "no port")
        with self.assertRaises(AssertionError):
            self.coco.send([0x52, 0, 0, 0, 1])
            self.coco.receive(1, timeout=0.5)
        # A serial port drops what comes while it is closed; the pty keeps it for its next
        # reader, whose reply could come in part before a drain and in part after it.
        termios.tcflush(self.halvex.slave, termios.TCIFLUSH)
        Select(self.find("#port-select")).select_by_visible_text("COM1")
        self.wait(lambda: self.halvex.api("/status")[1]["port"]["number"] == 1, "COM1")
        self.coco.drain()
        self.assertEqual(self.coco.read(0, 1)[0], 0)


class WithoutKey(unittest.TestCase):
    """A visit without the key sees how to get the address and nothing else."""

    @classmethod
    def setUpClass(cls):
        cls.halvex = Halvex(PROGRAM)
        cls.halvex.start()
        cls.driver = chrome(tempfile.mkdtemp(prefix="halvex-chromium-"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.halvex.close()

    def test_nothing_of_the_state_is_shown(self):
        for name, address in (("no key", "/"), ("wrong key", "/?key=" + "0" * 32),
                              ("the page's script", "/app.js"), ("the API", "/api/v1/status")):
            with self.subTest(name):
                self.driver.get(self.halvex.base + address)
                time.sleep(0.5)
                page = self.driver.page_source
                for secret in ("SYSTEM.DSK", "ARCHIVE.DSK", "COM1", "OP_", self.halvex.key):
                    self.assertNotIn(secret, page)
                if address in ("/", "/?key=" + "0" * 32):
                    self.assertIn("halvex ctl url", self.driver.find_element(By.TAG_NAME, "body").text)
                    status = self.driver.execute_async_script(
                        "fetch('/api/v1/status').then(r => arguments[0](r.status));")
                    self.assertEqual(status, 401)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    OUTPUT = os.path.abspath(sys.argv[2])
    os.makedirs(OUTPUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
