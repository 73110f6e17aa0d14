#!/usr/bin/python3
"""The control page in headless Chromium against the real program, with a CoCo on a pty.

    test_control_page.py BUILD/halvex OUTPUT-DIR [unittest arguments]

Screenshots of the page at phone and desktop size go to OUTPUT-DIR.
"""

import base64
import io
import os
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_fixture import Halvex, chrome, noise, set_viewport  # noqa: E402

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

PROGRAM = None
OUTPUT = None
ERR_READ, ERR_WRITE = 0xF4, 0xF5
# What every reply of the page must carry, so that nothing inline or foreign runs in it.
PAGE_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self' data: blob:; connect-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}
NO_KEY_TEXT = ("This page needs the address with its key.",
               "On the machine that runs Halvex Server, run halvex ctl url and open the address it prints.")
# The controls that change something on the server, on state the fixture's program
# starts with (drive 0 holds a disk, so its own state leaves them enabled).
SERVER_CONTROLS = ("#drive-0 .insert", "#drive-0 .eject", "#drive-0-protect", "#upload-button",
                   "#new-disk-button", '#library-list [data-name="GAMES.DSK"] button.danger',
                   '#library-list [data-name="GAMES.DSK"] button.download', "#flush-button",
                   "#port-select", 'input[name=machine][value="2"]', "#logging-switch", "#qr-button")
# What works on the page's own copy and stays usable without the server.
LOCAL_CONTROLS = ("#log-copy", "#log-clear", "#printer-download")
EJECT_FIRST = "eject it first: the CoCo keeps its own copy of this disk's table"


def policy_violations(driver):
    """The browser's log lines since the last call that report a blocked inline script or
    style, or any other breach of the page's Content-Security-Policy."""
    return [e["message"] for e in driver.get_log("browser") if "Content Security Policy" in e["message"]]


class PageCase(unittest.TestCase):
    """What the browser cases share: waiting, finding, reading the page."""

    driver = None

    def tearDown(self):
        self.assertEqual(policy_violations(self.driver), [], "the page broke its Content-Security-Policy")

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

    def shown(self, css):
        """The element's text as the reader sees it, '' when it is not shown."""
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e && e.checkVisibility() ? e.innerText : '';",
            css)

    def stored_key(self):
        return self.driver.execute_script("return sessionStorage.getItem('halvex-key');")

    def disabled(self, selectors):
        """Which of selectors' elements are disabled (by themselves or by a fieldset)."""
        return self.driver.execute_script(
            "return arguments[0].filter(s => { const e = document.querySelector(s);"
            " if (!e) throw new Error('no ' + s); return e.matches(':disabled'); });", list(selectors))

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

    def check_phone_dialog(self):
        """Opens "Open on a phone" and checks that it shows what the server's /qr answers:
        the code and the address, or (409) why a phone cannot reach this server."""
        status, reply = self.halvex.api("/qr")
        self.assertIn(status, (200, 409), reply)
        self.click("#qr-button")
        self.wait(lambda: self.find("#qr-dialog").get_attribute("open") is not None, "the phone dialog")
        if status == 200:
            self.assertRegex(reply["url"], r"^http://[^/]+:%d/#key=%s$" % (self.halvex.port, self.halvex.key))
            self.assertNotRegex(reply["url"], r"^http://(127\.|\[::1\]|localhost)", "a phone cannot reach loopback")
            self.wait(lambda: self.shown("#qr-url") == reply["url"], "the address beside the code")
            # The server's SVG drawn as a picture, square and large enough to scan.
            self.wait(lambda: self.driver.execute_script(
                "const i = document.getElementById('qr-image'); return i.complete && i.naturalWidth > 0;"),
                "the code's picture")
            width, height = self.driver.execute_script(
                "const r = document.getElementById('qr-image').getBoundingClientRect(); return [r.width, r.height];")
            self.assertGreaterEqual(width, 150)
            self.assertAlmostEqual(width, height, delta=1)
            self.assertTrue(self.driver.execute_script(
                "return document.getElementById('qr-image').src.startsWith('blob:');"))
            self.assertEqual(self.shown("#qr-refused"), "")
            self.assertEqual(self.shown("#qr-copy"), "Copy address")
        else:
            self.wait(lambda: self.shown("#qr-reason") == reply["error"], "the server's reason")
            self.assertIn("A phone cannot reach this server", self.shown("#qr-loopback"))
            self.assertIn(f"Listen=0.0.0.0:{self.halvex.port}", self.shown("#qr-loopback"))
            self.assertEqual(self.shown("#qr-shown"), "")
            self.assertEqual(self.shown("#qr-copy"), "", "no address to copy")
        self.click('#qr-dialog button[value="close"]')
        self.wait(lambda: self.find("#qr-dialog").get_attribute("open") is None, "the phone dialog to close")
        return status


class ControlPage(PageCase):


    """One program and one browser for the cases that build on each other's state."""

    @classmethod
    def setUpClass(cls):
        cls.halvex = Halvex(PROGRAM)
        cls.halvex.start()
        cls.profile = tempfile.mkdtemp(prefix="halvex-chromium-")
        cls.driver = chrome(cls.profile)
        set_viewport(cls.driver, 1280, 900, mobile=False)
        url = cls.halvex.page_url()
        assert url == f"{cls.halvex.base}/#key={cls.halvex.key}", url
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

    def drive_name(self, n):
        return self.text(f"#drive-{n}-image")

    def wait_drive(self, n, name):
        self.wait(lambda: self.drive_name(n) == name, f"drive {n} to show {name!r}")

    def library_names(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#library-list .image-row')].map(r => r.dataset.name);")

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

    def test_1_event_stream_is_live(self):
        # Changes made by someone else (here a script) reach the page through the stream.
        self.wait(lambda: self.text("#connection") == "Live", "the event stream")
        self.assertEqual(self.halvex.api("/drives/3/insert", "POST", {"image": "GAMES.DSK"})[0], 200)
        self.wait_drive(3, "GAMES.DSK")
        self.wait(lambda: "Drive 3" in (self.text('#library-list [data-name="GAMES.DSK"]') or ""),
                  "the library to show GAMES.DSK in drive 3")
        self.assertEqual(self.halvex.api("/drives/3/protect", "POST", {"on": True})[0], 200)
        self.wait(lambda: self.find("#drive-3-protect").is_selected(), "drive 3's switch on")
        self.assertEqual(self.halvex.api("/drives/3/eject", "POST")[0], 200)
        self.wait_drive(3, "empty")
        self.assertEqual(self.halvex.api("/logging", "POST", {"on": False})[0], 200)
        self.wait(lambda: not self.find("#logging-switch").is_selected(), "the logging switch off")
        self.assertEqual(self.halvex.api("/logging", "POST", {"on": True})[0], 200)
        self.wait(lambda: self.find("#logging-switch").is_selected(), "the logging switch on")

    def test_1_key_only_in_the_fragment(self):
        self.wait(lambda: self.text("#connection") == "Live", "the event stream")
        # The key left the address bar and this history entry; it is in no cookie, only
        # in the tab's session storage.
        self.assertEqual(self.driver.current_url, self.halvex.base + "/")
        self.assertEqual(self.driver.get_cookies(), [])
        self.assertEqual(self.driver.execute_script("return document.cookie;"), "")
        self.assertEqual(self.stored_key(), self.halvex.key)
        # A reload finds the key in the tab and needs no address with it.
        self.driver.refresh()
        self.wait(lambda: self.text("#connection") == "Live", "the event stream after a reload")
        self.wait_drive(0, "SYSTEM.DSK")
        self.assertEqual(self.driver.current_url, self.halvex.base + "/")
        self.assertEqual(self.driver.get_cookies(), [])

    def test_1_page_replies_carry_its_policy_and_no_key(self):
        for path in ("/", "/index.html", "/app.js", "/api.js", "/style.css", "/icon.png",
                     "/?key=" + self.halvex.key):
            with self.subTest(path):
                status, headers, body = self.halvex.fetch(path)
                self.assertEqual(status, 200)
                for name, value in PAGE_HEADERS.items():
                    self.assertEqual(headers.get(name), value, name)
                self.assertIsNone(headers.get("Set-Cookie"))
                self.assertNotIn(self.halvex.key, str(headers))
                self.assertNotIn(self.halvex.key.encode(), body)

    def test_1_phone_dialog_on_loopback(self):
        # This program listens on loopback: the page explains why a phone cannot use it.
        self.wait(lambda: self.text("#connection") == "Live", "the event stream")
        self.assertEqual(self.check_phone_dialog(), 409)

    def test_1_shows_the_servers_state(self):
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

    def test_3_download_of_an_image(self):
        # A plain link cannot carry the key: the page fetches the image with it and saves
        # what came.
        folder = tempfile.mkdtemp(dir=self.profile)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
        self.click('#library-list [data-name="GAMES.DSK"] button.download')
        saved = os.path.join(folder, "GAMES.DSK")
        self.wait(lambda: os.path.exists(saved) and not any(n.endswith(".crdownload") for n in os.listdir(folder)),
                  "the downloaded file")
        with open(saved, "rb") as got, open(self.halvex.image_path("GAMES.DSK"), "rb") as kept:
            self.assertEqual(got.read(), kept.read())
        self.assertEqual(self.notices(), [])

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

    def test_3_zip_dropped_on_a_drive_inserts_its_image(self):
        # A downloaded archive dropped on a drive: its one image goes into the library and the drive.
        image = noise(6 * 256, 9)
        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("GAME/ZIPPED.DSK", image)
            z.writestr("GAME/README.TXT", b"read me")
        self.driver.execute_script("""
            const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
            const data = new DataTransfer();
            data.items.add(new File([bytes], 'GAME.ZIP'));
            const card = document.getElementById('drive-2');
            for (const type of ['dragenter', 'dragover', 'drop'])
              card.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));""",
                                   base64.b64encode(archive.getvalue()).decode())
        self.wait_drive(2, "ZIPPED.DSK")
        self.assertEqual(self.coco.read(2, 3), (0, image[3 * 256:4 * 256]))
        self.wait(lambda: "ZIPPED.DSK" in self.library_names(), "the unpacked image in the library")
        self.assertNotIn("GAME.ZIP", self.library_names())
        self.click("#drive-2 .eject")
        self.wait_drive(2, "empty")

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
        # The list is read again when the library changes meanwhile: wait for its end.
        self.wait(lambda: "No files." in self.text("#files-body"), "the disk's file list")
        self.assertIn("Disk BASIC", self.text("#files-body"))
        self.driver.execute_script("document.getElementById('files-dialog').close();")
        self.click('#library-list [data-name="FRESH.DSK"] button.danger')
        self.confirm(yes=True)
        self.wait(lambda: "FRESH.DSK" not in self.library_names(), "the new disk to go")

    def test_3_files_on_a_disk(self):
        # A tokenized program saved on this computer goes onto a disk of the library and
        # reads back as LIST shows it; while the disk is in a drive, writes are refused.
        self.click("#new-disk-button")
        self.find("#new-disk-name").send_keys("WORK.DSK")
        self.click('#new-disk-dialog button[value="make"]')
        program = bytes.fromhex("260f000a87") + b' "HELLO"' + bytes.fromhex("00261500148a000000")
        saved = os.path.join(self.profile, "HELLO.BAS")
        with open(saved, "wb") as f:
            f.write(b"\xff" + len(program).to_bytes(2, "big") + program)
        self.wait(lambda: "WORK.DSK" in self.library_names(), "the new disk in the library")
        self.click('#library-list [data-name="WORK.DSK"] button.small')
        self.wait(lambda: (self.text("#files-summary") or "").startswith("Disk BASIC"), "the disk's summary")
        self.find("#files-add-input").send_keys(saved)
        row = '#files-list [data-name="HELLO.BAS"]'
        self.wait(lambda: self.text(row) is not None, "the added file in the list")
        self.assertIn("BASIC program", self.text(row))
        with open(self.halvex.image_path("WORK.DSK"), "rb") as f:
            disk = f.read()
        self.assertIn(b"\xff" + len(program).to_bytes(2, "big") + program, disk)
        self.click(row + " button.view")
        self.wait(lambda: self.shown("#files-view-text") == '10 PRINT "HELLO"\n20 END\n', "the listing")
        self.click("#files-back")
        self.driver.execute_script("document.getElementById('files-dialog').close();")

        # In a drive: the page offers no write and says why; the server refuses one anyway.
        status, _ = self.halvex.api("/drives/1/insert", "POST", {"image": "WORK.DSK"})
        self.assertEqual(status, 200)
        self.wait(lambda: "Drive 1" in self.text('#library-list [data-name="WORK.DSK"]'),
                  "the library to show WORK.DSK in drive 1")
        self.click('#library-list [data-name="WORK.DSK"] button.small')
        self.wait(lambda: self.text(row) is not None, "the file list")
        delete = self.find(row + " button.danger")
        self.assertFalse(delete.is_enabled())
        self.assertEqual(delete.get_attribute("title"), EJECT_FIRST)
        self.assertFalse(self.find("#files-add").is_enabled())
        status, reply = self.halvex.api("/images/WORK.DSK/files/HELLO.BAS", "DELETE")
        self.assertEqual((status, reply), (409, {"error": EJECT_FIRST}))
        self.driver.execute_script("document.getElementById('files-dialog').close();")
        self.halvex.api("/drives/1/eject", "POST")

    def test_3_set_loaded_with_one_tap_and_next_disk(self):
        # A set with a boot disk and a game of three disks: one tap puts them in, and
        # "Next disk" steps through the three (after the last, the first again).
        parts = {f"PART{i}.DSK": noise(8 * 256, 20 + i) for i in (1, 2, 3)}
        for name, content in parts.items():
            with open(self.halvex.image_path(name), "wb") as f:
                f.write(content)
        games = self.halvex.disks["GAMES.DSK"]
        status, _ = self.halvex.api("/sets/Adventure", "PUT", {
            "drives": {"1": ["GAMES.DSK"], "3": ["PART1.DSK", "PART2.DSK", "PART3.DSK"]}})
        self.assertEqual(status, 201)
        # Saved elsewhere: the page hears of it and lists it.
        load = '#set-list [data-name="Adventure"] .set-load'
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, load), "the set in the list")
        self.assertIn("Drive 3: PART1.DSK, PART2.DSK, PART3.DSK", self.text("#set-list"))
        self.click(load)
        self.wait_drive(1, "GAMES.DSK")
        self.wait_drive(3, "PART1.DSK")
        self.assertEqual(self.coco.read(1, 2), (0, games[2 * 256:3 * 256]))
        self.assertEqual(self.coco.read(3, 1), (0, parts["PART1.DSK"][256:512]))
        self.assertFalse(self.shown("#drive-1 .next"))  # one disk: nothing to step through
        self.assertEqual(self.text("#drive-3 .next"), "Next disk 1 of 3")
        self.assertEqual(self.text("#drive-3 .sequence-set"), "Set Adventure")
        for expected, position in (("PART2.DSK", "2 of 3"), ("PART3.DSK", "3 of 3"), ("PART1.DSK", "1 of 3")):
            self.click("#drive-3 .next")
            self.wait_drive(3, expected)
            self.wait(lambda: self.text("#drive-3 .next-position") == position, f"the drive to show {position}")
            self.assertEqual(self.coco.read(3, 5), (0, parts[expected][5 * 256:6 * 256]))

        # The drives as they are, saved from the page: drive 2's disk is from outside the
        # library and is left out, said in a notice.
        self.click("#save-set-button")
        self.find("#set-name").send_keys("Mine")
        self.click('#set-dialog button[value="save"]')
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '#set-list [data-name="Mine"]'),
                  "the saved set in the list")
        status, mine = self.halvex.api("/sets/Mine")
        self.assertEqual(status, 200)
        self.assertEqual(mine["drives"], {"0": ["SYSTEM.DSK"], "1": ["GAMES.DSK"],
                                          "3": ["PART1.DSK", "PART2.DSK", "PART3.DSK"]})
        self.wait(lambda: any("Drive 2 holds a disk from outside the library" in n for n in self.notices()),
                  "the notice of drive 2")
        self.click('#set-list [data-name="Mine"] button.danger')
        self.confirm(yes=True)
        self.wait(lambda: not self.driver.find_elements(By.CSS_SELECTOR, '#set-list [data-name="Mine"]'),
                  "the set to go")
        self.assertEqual(self.halvex.api("/sets/Adventure", "DELETE")[0], 204)
        for n in (1, 3):
            self.click(f"#drive-{n} .eject")
            self.wait_drive(n, "empty")
        self.assertFalse(self.shown("#drive-3 .next"))
        for name in parts:
            os.remove(self.halvex.image_path(name))

    def test_3_zip_of_several_disks_offers_a_set(self):
        # An archive of two disks uploaded to the library: "Save as a set" makes them one,
        # disk 2 before disk 10.
        archive = os.path.join(self.profile, "Quest.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("Quest Disk 10.dsk", noise(2 * 256, 30))
            z.writestr("Quest Disk 2.dsk", noise(2 * 256, 31))
        self.find("#upload-input").send_keys(archive)
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#notices .notice-action"), "the offer")
        self.click("#notices .notice-action")
        self.wait(lambda: self.find("#set-dialog").get_attribute("open") is not None, "the set dialog")
        self.assertEqual(self.find("#set-name").get_attribute("value"), "Quest")
        self.click('#set-dialog button[value="save"]')
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '#set-list [data-name="Quest"]'),
                  "the set in the list")
        status, quest = self.halvex.api("/sets/Quest")
        self.assertEqual(status, 200)
        self.assertEqual(quest["drives"], {"0": ["Quest Disk 2.dsk", "Quest Disk 10.dsk"]})
        self.assertEqual(self.halvex.api("/sets/Quest", "DELETE")[0], 204)
        for name in ("Quest Disk 2.dsk", "Quest Disk 10.dsk"):
            self.assertEqual(self.halvex.api("/images/" + name.replace(" ", "%20"), "DELETE")[0], 204)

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
        # Records every LED colour drive 0 shows, however briefly: a colour set and taken
        # away within one task of a busy page is seen only as a record's old value.
        self.driver.execute_script("""
            window.ledsSeen = new Set();
            const led = document.querySelector('#drive-0 .led');
            new MutationObserver((records) => {
              for (const r of records) window.ledsSeen.add(r.oldValue);
              window.ledsSeen.add(led.className);
            }).observe(led, { attributes: true, attributeOldValue: true, attributeFilter: ['class'] });""")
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
        self.assertEqual(self.text("#printer-pending"), "Nothing waiting")

        # Bytes waiting for a flush show as such, counted as the server counts them, and
        # follow it byte by byte; "Flush now" prints them.
        def page_follows_server(count):
            pending = self.halvex.api("/printer")[1]["pending"]
            return pending == count and self.text("#printer-pending") == f"{pending} bytes waiting"
        self.coco.print_bytes(b"WAITING", flush=False)
        self.wait(lambda: page_follows_server(7), "the page to show the 7 bytes waiting")
        self.coco.print_bytes(b" LINE\r", flush=False)
        self.wait(lambda: page_follows_server(13), "the page to show the 13 bytes waiting")
        self.click("#flush-button")
        self.wait(lambda: "WAITING LINE" in self.text("#printer-text"), "the flushed line")
        self.wait(lambda: self.text("#printer-pending") == "Nothing waiting", "nothing waiting after the flush")
        self.assertEqual(self.halvex.api("/printer")[1]["pending"], 0)

        # "Download PDF": this run's output as pages, fetched with the key and saved.
        folder = tempfile.mkdtemp(dir=self.profile)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
        self.click("#printer-pdf")
        def saved_pdf():
            names = os.listdir(folder)
            done = [n for n in names if n.startswith("printer-") and n.endswith(".pdf")]
            return os.path.join(folder, done[0]) if done and not any(n.endswith(".crdownload") for n in names) else None
        self.wait(saved_pdf, "the downloaded PDF")
        text = subprocess.run(["pdftotext", "-layout", saved_pdf(), "-"], capture_output=True, check=True).stdout
        lines = [line.strip() for line in text.decode().splitlines() if line.strip()]
        self.assertEqual(lines, ["HELLO FROM THE COCO", "^[E BOLD", "WAITING LINE"])
        self.assertEqual(self.notices(), [])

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
        self.wait(lambda: self.text("#connection") == "Live", "the event stream")
        self.assertEqual(self.disabled(SERVER_CONTROLS + LOCAL_CONTROLS), [])
        self.halvex.stop()
        self.wait(lambda: "lost" in self.text("#connection"), "the page to say the connection is lost")
        # Nothing that acts on the server can be used while it is gone; the page's own
        # copies of the log and the printer output can.
        self.assertEqual(self.disabled(SERVER_CONTROLS), list(SERVER_CONTROLS))
        self.assertEqual(self.disabled(LOCAL_CONTROLS), [])
        # While the server is down its settings change: the page must show the new state.
        with open(self.halvex.settings) as f:
            settings = f.read()
        settings = settings.replace("[Disks]\n", f"[Disks]\nDisk3={self.halvex.library}/GAMES.DSK\n")
        with open(self.halvex.settings, "w") as f:
            f.write(settings)
        self.halvex.start()
        self.wait(lambda: self.text("#connection") == "Live", "the page to reconnect", timeout=30)
        self.wait_drive(3, "GAMES.DSK")
        self.assertEqual(self.disabled(SERVER_CONTROLS), [])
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
        self.wait(lambda: "OP_READ[0] LSN[1]" in self.text("#log-text"), "the read in the log")

        # A page opened later starts with the server's recent log lines.
        self.driver.refresh()
        self.wait(lambda: self.text("#connection") == "Live", "the event stream after a reload")
        self.wait(lambda: "OP_READ[0] LSN[1]" in self.text("#log-text"), "the earlier read in the new page's log")


class WithoutKey(PageCase):
    """A visit without the key, or with a wrong one, sees how to get the address and
    nothing else; a key the server stops taking is forgotten."""

    @classmethod
    def setUpClass(cls):
        cls.halvex = Halvex(PROGRAM)
        cls.halvex.start()
        cls.driver = chrome(tempfile.mkdtemp(prefix="halvex-chromium-"))
        set_viewport(cls.driver, 390, 844, mobile=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.halvex.close()

    def open(self, address):
        """Opens address in a fresh tab state: no page before it, no key kept."""
        self.driver.get("about:blank")
        self.driver.get(self.halvex.base + "/")
        self.driver.execute_script("sessionStorage.clear();")
        self.driver.get("about:blank")
        self.driver.get(self.halvex.base + address)

    def assert_no_key_page(self):
        self.wait(lambda: self.shown("#nokey") != "", "the no-key text")
        self.assertEqual([line for line in self.shown("#nokey").split("\n") if line], list(NO_KEY_TEXT))
        self.assertEqual(self.shown("main"), "")
        self.assertEqual(self.shown("#qr-button"), "")
        page = self.driver.find_element(By.TAG_NAME, "body").text
        for secret in ("SYSTEM.DSK", "ARCHIVE.DSK", "COM1", "OP_", self.halvex.key):
            self.assertNotIn(secret, page)
        self.assertIsNone(self.stored_key())
        self.assertEqual(self.driver.get_cookies(), [])
        self.assertNotIn("key=", self.driver.current_url.split("?")[0])

    def test_no_key_or_a_wrong_one(self):
        for name, address in (("no key", "/"),
                              ("wrong key", "/#key=" + "0" * 32),
                              ("a prefix of the key", "/#key=" + self.halvex.key[:8]),
                              ("the key with more after it", "/#key=" + self.halvex.key + "0"),
                              ("the key in the query, as old addresses had it", "/?key=" + self.halvex.key),
                              ("the key under another name", "/#token=" + self.halvex.key)):
            with self.subTest(name):
                self.open(address)
                self.assert_no_key_page()
                status = self.driver.execute_async_script(
                    "fetch('/api/v1/status').then(r => arguments[0](r.status));")
                self.assertEqual(status, 401)

    def test_event_stream_cut_anywhere(self):
        # The stream reaches the page in pieces cut wherever the network cut it: every
        # cut, byte by byte included, gives the same events. Keep-alive comments and
        # CRLF or CR line ends (a CR at the end of one piece, its LF in the next) too.
        self.open("/")
        stream = (': keep-alive\n\nevent: status\ndata: {"a": 1}\n\n'
                  'event: log\r\ndata: {"lines":\r\ndata: ["x"]}\r\n\r\n'
                  ':\revent: printer\rdata: {"pending": 3}\r\r'
                  'event: drive\ndata: {"drive": 2, "image": "\u00e9.DSK"}\n\n'
                  'event: printer\ndata: {"text": "unfinished"}')
        expected = [["status", '{"a": 1}'], ["log", '{"lines":\n["x"]}'], ["printer", '{"pending": 3}'],
                    ["drive", '{"drive": 2, "image": "\u00e9.DSK"}']]
        for size in (1, 2, 3, 5, 8, 13, len(stream)):
            with self.subTest(piece=size):
                got = self.driver.execute_async_script("""
                    const [stream, size, done] = arguments;
                    import('/api.js').then(({ EventParser }) => {
                      const events = [];
                      const parser = new EventParser((name, data) => events.push([name, data]));
                      for (let i = 0; i < stream.length; i += size) parser.push(stream.slice(i, i + size));
                      done(events);
                    });""", stream, size)
                self.assertEqual(got, expected)

    def test_the_api_without_the_key(self):
        self.driver.get(self.halvex.base + "/api/v1/status")
        page = self.driver.page_source
        for secret in ("SYSTEM.DSK", "ARCHIVE.DSK", "COM1", "OP_", self.halvex.key):
            self.assertNotIn(secret, page)

    def test_a_refused_key_is_forgotten(self):
        # The page works with the key; then the program starts again with a new key. The
        # page's reconnect is refused: it forgets the old key and says how to get the new
        # address, and the new address (pasted over the old page) works at once.
        self.open("/#key=" + self.halvex.key)
        self.wait(lambda: self.text("#connection") == "Live", "the event stream")
        self.assertEqual(self.stored_key(), self.halvex.key)
        old_key = self.halvex.key
        self.halvex.stop()
        self.halvex.forget_key()
        self.halvex.start()
        self.assertNotEqual(self.halvex.key, old_key)
        self.wait(lambda: self.shown("#nokey") != "", "the no-key text after the refusal", timeout=30)
        self.assert_no_key_page()
        self.driver.get(self.halvex.page_url())
        self.wait(lambda: self.text("#connection") == "Live", "the event stream with the new key")
        self.wait(lambda: self.text("#drive-0-image") == "SYSTEM.DSK", "the drives")
        self.assertEqual(self.shown("#nokey"), "")
        self.assertEqual(self.stored_key(), self.halvex.key)
        self.assertEqual(self.driver.current_url, self.halvex.base + "/")


class PhoneOnTheNetwork(PageCase):
    """A program that listens on every address offers the page's LAN address as a QR
    code. A machine with no address but loopback has none to offer: the server answers
    409 and the page explains instead."""

    @classmethod
    def setUpClass(cls):
        cls.halvex = Halvex(PROGRAM, host="0.0.0.0")
        cls.halvex.start()
        cls.driver = chrome(tempfile.mkdtemp(prefix="halvex-chromium-"))
        cls.driver.get(cls.halvex.page_url())

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.halvex.close()

    def test_open_on_a_phone(self):
        self.wait(lambda: self.text("#connection") == "Live", "the event stream")
        self.check_phone_dialog()
        # Opened again, it shows the same: nothing of the first showing is left over.
        self.check_phone_dialog()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    OUTPUT = os.path.abspath(sys.argv[2])
    os.makedirs(OUTPUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
