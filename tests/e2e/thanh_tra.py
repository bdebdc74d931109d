"""Runs script in the app's pages through WebKit's remote inspector.

The app is started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>; WebKitGTK
then lists every web view at http://127.0.0.1:<port>/ and offers a WebSocket
per view. This reaches pages the stand-in server cannot drive: the app's own
local pages and the update window. Stdlib only: a minimal WebSocket client.
"""
import base64
import html
import json
import os
import re
import socket
import struct
import time
import urllib.request


class LoiThanhTra(Exception):
    pass


class _WebSocket:
    def __init__(self, cong, duong, timeout):
        self.s = socket.create_connection(("127.0.0.1", cong), timeout=timeout)
        khoa = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {duong} HTTP/1.1\r\nHost: 127.0.0.1:{cong}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {khoa}\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            d = self.s.recv(4096)
            if not d:
                raise LoiThanhTra("inspector closed the connection during the handshake")
            self.buf += d
        dau, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in dau.split(b"\r\n")[0]:
            raise LoiThanhTra("inspector refused the WebSocket: %r" % dau[:200])

    def gui(self, chu):
        du_lieu = chu.encode()
        n = len(du_lieu)
        dau = bytes([0x81])
        if n < 126:
            dau += bytes([0x80 | n])
        elif n < 65536:
            dau += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            dau += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mat_na = os.urandom(4)
        self.s.sendall(dau + mat_na + bytes(b ^ mat_na[i % 4] for i, b in enumerate(du_lieu)))

    def _can(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise LoiThanhTra("inspector closed the connection")
            self.buf += d
        ra, self.buf = self.buf[:n], self.buf[n:]
        return ra

    def nhan(self):
        manh = b""
        while True:
            b0, b1 = self._can(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._can(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._can(8))[0]
            if b1 & 0x80:
                self._can(4)
            manh += self._can(n)
            if (b0 & 0x0F) == 8:
                raise LoiThanhTra("inspector closed the WebSocket")
            if b0 & 0x80:
                return manh.decode()

    def dong(self):
        try:
            self.s.close()
        except OSError:
            pass


class Trang:
    """One web view, reached through its inspector target."""

    def __init__(self, cong, duong, url, timeout=15):
        self.url = url
        self.timeout = timeout
        self.ws = _WebSocket(cong, duong, timeout)
        self.so = 0
        self.target = None
        self.su_kien = []
        self._cho(lambda m: m.get("method") == "Target.targetCreated")

    def _cho(self, dieu_kien):
        han = time.time() + self.timeout
        while time.time() < han:
            m = json.loads(self.ws.nhan())
            if m.get("method") == "Target.targetCreated" and self.target is None:
                self.target = m["params"]["targetInfo"]["targetId"]
            if m.get("method") == "Target.dispatchMessageFromTarget":
                m = json.loads(m["params"]["message"])
            if dieu_kien(m):
                return m
            if "method" in m:
                self.su_kien.append(m)
        raise LoiThanhTra("no answer from the inspector")

    def lenh(self, method, **params):
        self.so += 1
        so = self.so
        self.ws.gui(json.dumps({"id": 100000 + so, "method": "Target.sendMessageToTarget", "params": {
            "targetId": self.target, "message": json.dumps({"id": so, "method": method, "params": params})}}))
        m = self._cho(lambda m: m.get("id") == so)
        if "error" in m:
            raise LoiThanhTra("%s: %s" % (method, m["error"]))
        return m["result"]

    def chay(self, bieu_thuc):
        """Evaluates a JS expression (a Promise is awaited) in the page's top
        frame. Returns {"ok": True, "v": value} or {"ok": False, "e": text, "kieu": typeof}."""
        boc = ("Promise.resolve().then(() => (%s)).then(v => ({ok: true, v: v === undefined ? null : v}), "
               "e => ({ok: false, e: typeof e === 'string' ? e : String((e && e.message) || e), kieu: typeof e}))"
               % bieu_thuc)
        kq = self.lenh("Runtime.evaluate", expression=boc)
        if kq.get("wasThrown"):
            raise LoiThanhTra("script failed: %s" % kq["result"].get("description"))
        kq = self.lenh("Runtime.awaitPromise", promiseObjectId=kq["result"]["objectId"], returnByValue=True)
        return kq["result"].get("value")

    def chay_khong_cho(self, bieu_thuc):
        """Evaluates without waiting for a result: for scripts that leave the page."""
        self.lenh("Runtime.evaluate", expression=bieu_thuc)

    def dong(self):
        self.ws.dong()


class ThanhTra:
    def __init__(self, cong):
        self.cong = cong

    def cac_trang(self):
        """[(url, socket path)] of the web views the inspector lists."""
        with urllib.request.urlopen("http://127.0.0.1:%d/" % self.cong, timeout=5) as r:
            chu = r.read().decode("utf-8", "replace")
        ra = []
        for url, duong in re.findall(r'class="targeturl">(.*?)</div>.*?window\.location\.host \+ \'(/socket/[^\']+)\'',
                                     chu, re.S):
            ra.append((html.unescape(url), duong))
        return ra

    def mo(self, chon, timeout=20):
        """The first web view whose URL satisfies chon(url), waiting for it."""
        han = time.time() + timeout
        thay = []
        while time.time() < han:
            try:
                thay = self.cac_trang()
            except OSError:
                thay = []
            for url, duong in thay:
                if chon(url):
                    try:
                        return Trang(self.cong, duong, url)
                    except LoiThanhTra:
                        # A navigation can swap the view's web process between the listing
                        # and the connection; the view is then listed again under a new path.
                        pass
            time.sleep(0.3)
        raise LoiThanhTra("no web view matched; inspector lists %r" % (thay,))
