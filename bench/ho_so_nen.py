#!/usr/bin/env python3
"""A compressible profile, written by the browser itself: headless Chromium
walks local pages on loopback (four origins: two ports each under 127.0.0.1
and localhost) that, page after page, set cookies (from the page and in
Set-Cookie), keep app state in localStorage, put mail-like records into
IndexedDB with a few attachments as Blobs, keep fetched files in Cache
Storage, and leave a history entry with a title each (History, Favicons,
Cookies and the other SQLite files are the browser's own). No byte is
padding: the text is sentences of the machine's own documentation
(/usr/share/doc, /usr/share/common-licenses) recombined by a seeded draw, the
attachments are the machine's compressed files (.gz changelogs, PNG icons).

  python3 bench/ho_so_nen.py DIR [--trang 160]
"""
import argparse
import gzip
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlparse


def _cau(hat):
    """Sentences of the machine's documentation, a deterministic pool."""
    tep = sorted(Path("/usr/share/common-licenses").glob("*"))
    tep += sorted(Path("/usr/share/doc").glob("*/copyright"))
    tep += sorted(Path("/usr/share/doc").glob("*/changelog.Debian.gz"))[:300]
    cau = []
    for t in tep:
        try:
            b = gzip.decompress(t.read_bytes()) if t.suffix == ".gz" else t.read_bytes()
        except OSError:
            continue
        chu = re.sub(r"\s+", " ", b.decode("utf-8", "replace"))
        cau += [c.strip() for c in re.split(r"(?<=[.!?])\s", chu) if 20 <= len(c.strip()) <= 300]
    cau = sorted(set(cau))
    random.Random(hat).shuffle(cau)
    return cau


def _dinh_kem(hat):
    """Files to attach, already compressed as most attachments are."""
    ds = sorted(p for p in Path("/usr/share/doc").glob("*/*.gz") if 20000 < p.stat().st_size < 400000)
    ds += sorted(p for p in Path("/usr/share/icons").rglob("*.png") if p.stat().st_size > 8000)
    random.Random(hat).shuffle(ds)
    return ds


TRANG = """<!doctype html><meta charset=utf-8><title>%(tieu_de)s</title>
<link rel=icon href="/bieu-tuong.png">
<h1>%(tieu_de)s</h1><p id=tt>...</p>
<script>
(async () => {
  const d = await (await fetch('/du-lieu?i=%(i)d')).json();
  for (const [k, v] of d.cookie) document.cookie = `${k}=${encodeURIComponent(v)}; max-age=31536000; path=/`;
  for (const [k, v] of Object.entries(d.local)) localStorage.setItem(k, JSON.stringify(v));
  const db = await new Promise((ok, loi) => {
    const r = indexedDB.open('hop-thu', 1);
    r.onupgradeneeded = () => {
      const s = r.result.createObjectStore('thu', { keyPath: 'id' });
      s.createIndex('nguoi_gui', 'nguoi_gui');
      r.result.createObjectStore('dinh_kem');
    };
    r.onsuccess = () => ok(r.result);
    r.onerror = () => loi(r.error);
  });
  const kem = [];
  for (const u of d.dinh_kem) kem.push([u, await (await fetch(u)).blob()]);
  await new Promise((ok, loi) => {
    const tx = db.transaction(['thu', 'dinh_kem'], 'readwrite');
    for (const t of d.thu) tx.objectStore('thu').put(t);
    for (const [u, b] of kem) tx.objectStore('dinh_kem').put(b, u);
    tx.oncomplete = ok;
    tx.onerror = () => loi(tx.error);
  });
  db.close();
  const c = await caches.open('tep-' + (%(i)d %% 3));
  for (const u of d.luu) await c.add(u);
  document.getElementById('tt').textContent = 'xong';
  location.href = d.tiep;
})().catch((e) => { location.href = '/loi?m=' + encodeURIComponent(String(e)); });
</script>"""


class MayTrang(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    cau = []
    kem = []
    goc = []      # the origins, walked in turn
    so_trang = 0
    xong = None
    loi = []

    def log_message(self, *a):
        pass

    def _tra(self, ma, loai, than, dau=()):
        self.send_response(ma)
        self.send_header("Content-Type", loai)
        self.send_header("Content-Length", str(len(than)))
        for k, v in dau:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(than)

    def do_GET(self):
        u = urlparse(self.path)
        q = parse_qs(u.query)
        i = int(q.get("i", ["0"])[0])
        r = random.Random(i)
        van = lambda n: " ".join(r.choice(self.cau) for _ in range(n))
        if u.path == "/trang":
            tieu_de = van(1)[:80]
            return self._tra(200, "text/html; charset=utf-8", (TRANG % {"i": i, "tieu_de": tieu_de}).encode(),
                             [("Set-Cookie", "phien_%d=%s; Max-Age=31536000; Path=/" % (i % 7, re.sub(r"[^A-Za-z0-9._-]", "_", van(1)[:60])))])
        if u.path == "/du-lieu":
            tiep = ("%s/trang?i=%d" % (self.goc[(i + 1) % len(self.goc)], i + 1) if i + 1 < self.so_trang
                    else "%s/xong" % self.goc[0])
            d = {
                "cookie": [["c%d_%d" % (i % 5, k), van(1)[:100]] for k in range(6)],
                "local": {"trang_thai_%d" % (i % 11): {"ban_nhap": van(8), "gan_day": [van(1) for _ in range(40)],
                                                       "cai_dat": {"ngon_ngu": "vi", "chu_de": i % 3, "trang": i}}},
                "thu": [{"id": i * 1000 + k, "nguoi_gui": "nguoi%d@vi-du.test" % r.randrange(200),
                         "chu_de": van(1)[:120], "than": van(r.randrange(3, 40)), "luc": 1733900000000 + i * 86400000 + k,
                         "nhan": [r.choice(["hop-thu", "cong-viec", "gia-dinh", "hoa-don", "quan-trong"])
                                  for _ in range(r.randrange(1, 4))]}
                        for k in range(120)],
                "dinh_kem": ["/kem/%d" % ((i * 3 + k) % len(self.kem)) for k in range(2)],
                "luu": ["/kem/%d" % ((i * 7 + 1) % len(self.kem)), "/tai-nguyen.js?i=%d" % i],
                "tiep": tiep,
            }
            return self._tra(200, "application/json", json.dumps(d).encode())
        if u.path.startswith("/kem/"):
            p = self.kem[int(u.path[5:]) % len(self.kem)]
            return self._tra(200, "image/png" if p.suffix == ".png" else "application/gzip", p.read_bytes())
        if u.path == "/tai-nguyen.js":
            return self._tra(200, "text/javascript", ("// %s\n" % van(60)).encode())
        if u.path == "/bieu-tuong.png":
            return self._tra(200, "image/png", self.kem[[k.suffix for k in self.kem].index(".png")].read_bytes()
                             if any(k.suffix == ".png" for k in self.kem) else b"")
        if u.path in ("/xong", "/loi"):
            if u.path == "/loi":
                self.loi.append(q.get("m", [""])[0])
            self._tra(200, "text/html", b"<title>xong</title>xong")
            self.xong.set()
            return None
        return self._tra(404, "text/plain", b"")


def tao(thu_muc, so_trang=160, hat=35):
    """Fills thu_muc (a fresh profile directory) by driving Chromium; returns
    the seconds it took."""
    t0 = time.time()
    MayTrang.cau = _cau(hat)
    MayTrang.kem = _dinh_kem(hat)
    MayTrang.so_trang = so_trang
    MayTrang.xong = threading.Event()
    may = []
    for _ in range(2):
        m = http.server.ThreadingHTTPServer(("127.0.0.1", 0), MayTrang)
        threading.Thread(target=m.serve_forever, daemon=True).start()
        may.append(m)
    MayTrang.goc = ["http://%s:%d" % (h, m.server_address[1]) for m in may for h in ("127.0.0.1", "localhost")]
    trinh_duyet = shutil.which("chromium") or shutil.which("chromium-browser") or shutil.which("google-chrome")
    args = [trinh_duyet, "--headless", "--no-first-run", "--user-data-dir=%s" % thu_muc, "--password-store=basic",
            "--remote-debugging-port=0"]
    if os.getuid() == 0:
        args.append("--no-sandbox")
    p = subprocess.Popen(args + [MayTrang.goc[0] + "/trang?i=0"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if not MayTrang.xong.wait(600):
            raise RuntimeError("the pages did not finish in 10 minutes")
        if MayTrang.loi:
            raise RuntimeError("a page failed: %s" % MayTrang.loi[0])
        # The browser writes its SQLite files (History, Cookies) on a timer
        # and at exit: a moment, then a clean exit.
        time.sleep(12)
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(30)
        for m in may:
            m.shutdown()
    return time.time() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("thu_muc")
    ap.add_argument("--trang", type=int, default=160)
    a = ap.parse_args()
    Path(a.thu_muc).mkdir(parents=True, exist_ok=True)
    s = tao(a.thu_muc, a.trang)
    co = sum(f.stat().st_size for f in Path(a.thu_muc).rglob("*") if f.is_file())
    print("%.1f MB in %.0f s" % (co / 1048576, s))


if __name__ == "__main__":
    main()
