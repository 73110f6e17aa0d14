"""The CoCo's end of the serial line, in Python: writes requests and reads the replies.

Used by the browser tests (tests/web) and by the screenshot scripts.
"""

import os
import select
import time


def checksum(sector):
    return sum(sector)


class CoCo:
    """The client end of the serial line: writes requests and reads the replies."""

    def __init__(self, fd):
        self.fd = fd

    def send(self, data):
        os.write(self.fd, bytes(data))

    def receive(self, count, timeout=20.0):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f"no reply from the server: got {len(data)} of {count} bytes")
            data += os.read(self.fd, count - len(data))
        return data

    def drain(self):
        while select.select([self.fd], [], [], 0)[0]:
            os.read(self.fd, 4096)

    def read(self, drive, lsn):
        """OP_READ: returns (status, sector) with sector None unless the status is 0."""
        self.send([0x52, drive, lsn >> 16 & 255, lsn >> 8 & 255, lsn & 255])
        status = self.receive(1)[0]
        if status != 0:
            return status, None
        reply = self.receive(258)
        sector = reply[:256]
        if reply[256] << 8 | reply[257] != checksum(sector):
            raise AssertionError("sector checksum does not match its bytes")
        return status, sector

    def write(self, drive, lsn, sector):
        """OP_WRITE: returns the status byte."""
        total = checksum(sector)
        self.send([0x57, drive, lsn >> 16 & 255, lsn >> 8 & 255, lsn & 255, *sector,
                   total >> 8 & 255, total & 255])
        return self.receive(1)[0]

    def time(self):
        """OP_TIME: the six bytes of the date and time."""
        self.send([0x23])
        return self.receive(6)

    def print_bytes(self, data, flush=True):
        for b in data:
            self.send([0x50, b])  # OP_PRINT
        if flush:
            self.send([0x46])  # OP_PRINTFLUSH
