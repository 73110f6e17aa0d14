#!/usr/bin/env python3
"""Links for the fetch tests, on loopback: prints its port, then the port of a server that
answers anything with plain text at once (no TLS), then serves until killed.

The image is 161280 bytes, byte i of it (i * 7 + i // 256) & 0xff. The test's MaxUpload is
200000 bytes."""
import io
import socket
import socketserver
import sys
import threading
import time
import zipfile

IMAGE = bytes(((i * 7 + i // 256) & 0xFF) for i in range(161280))
LIMIT = 200000


class Handler(socketserver.StreamRequestHandler):
    def head(self, status, headers, reason="OK"):
        lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in headers]
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode())

    def send(self, body, status=200, reason="OK", headers=()):
        self.head(status, [("Content-Length", len(body)), ("Connection", "close")] + list(headers), reason)
        self.wfile.write(body)

    def redirect(self, to):
        self.send(b"moved", 302, "Found", [("Location", to)])

    def handle(self):
        line = self.rfile.readline().decode()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        path = line.split(" ")[1]
        if path in ("/plain.dsk", "/"):
            self.send(IMAGE)
        elif path.startswith("/redirect/"):  # /redirect/N: N more redirects, then the image
            n = int(path.rsplit("/", 1)[1])
            self.redirect("/plain.dsk" if n <= 1 else f"/redirect/{n - 1}")
        elif path == "/to-ftp":
            self.redirect("ftp://127.0.0.1/plain.dsk")
        elif path == "/download":
            self.send(IMAGE, headers=[("Content-Disposition", 'attachment; filename="named.dsk"')])
        elif path == "/stall.dsk":  # part of the body, then nothing
            self.head(200, [("Content-Length", len(IMAGE))])
            self.wfile.write(IMAGE[:1000])
            self.wfile.flush()
            time.sleep(30)
        elif path == "/slow.dsk":  # 2048 bytes, 256 every 0.3 s
            body = IMAGE[:2048]
            self.head(200, [("Content-Length", len(body))])
            for i in range(0, len(body), 256):
                self.wfile.write(body[i:i + 256])
                self.wfile.flush()
                time.sleep(0.3)
        elif path == "/over.dsk":  # says one byte more than the limit
            self.head(200, [("Content-Length", LIMIT + 1)])
            self.wfile.write(IMAGE[:1000])
            self.wfile.flush()
            time.sleep(5)
        elif path == "/long.dsk":  # more bytes than its Content-Length says, past the limit
            self.head(200, [("Content-Length", len(IMAGE)), ("Connection", "close")])
            self.wfile.write(IMAGE + bytes(LIMIT))
        elif path == "/chunked.dsk":  # chunks past the limit
            self.head(200, [("Transfer-Encoding", "chunked")])
            for _ in range(LIMIT // 8192 + 4):
                self.wfile.write(b"2000\r\n" + bytes(8192) + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/unbounded.dsk":  # no length: ends when the connection closes
            self.head(200, [("Connection", "close")])
            self.wfile.write(bytes(LIMIT + 1))
        elif path == "/exact.dsk":  # no length, exactly the limit
            self.head(200, [("Connection", "close")])
            self.wfile.write(bytes(LIMIT))
        elif path == "/game.zip":  # not a zip, though it starts as one
            self.send(b"PK\x03\x04" + bytes(100))
        elif path == "/real.zip":  # one image in a folder, and a text
            archive = io.BytesIO()
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("GAME/inzip.dsk", bytes((i * 7 + i // 256) & 0xFF for i in range(161280)))
                z.writestr("GAME/readme.txt", b"read me")
            self.send(archive.getvalue())
        else:
            self.send(b"no such file", 404, "Not Found")


class NotTls(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)  # a client that hung up is no error


if __name__ == "__main__":
    server = Server(("127.0.0.1", 0), Handler)
    plain = Server(("127.0.0.1", 0), NotTls)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    print(plain.server_address[1], flush=True)
    server.serve_forever()
