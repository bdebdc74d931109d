"""The central page the app shows at "/", the pages of another origin, and the
switches tests use to steer them (page jobs, the page log, how "/" answers)."""
import os
import time
import urllib.parse

_THU_MUC = os.path.dirname(os.path.abspath(__file__))


def _doc(ten):
    with open(os.path.join(_THU_MUC, ten), encoding="utf-8") as f:
        return f.read()


# How the central page "/" answers, for tests of a client that cannot reach it.
CHE_DO_TRANG = {
    "normal": "the central page",
    "503": "503 with the server's own maintenance page",
    "treo": "accept the request and never answer (until the mode changes; then close)",
    "giu": "hold the answer until the mode changes, then answer with the central page",
    "dong": "close the connection without an answer, as a server that cannot be reached",
}


TRANG_CHINH = _doc("trang-chinh.html")

# Shared by the two pages of another origin: log what each way of reaching the
# bridge gave, and run jobs queued for this page (raw fetches among them).
_THU_NGUON_KHAC = _doc("nguon-khac.js")

TRANG_BAO_TRI = _doc("bao-tri.html")

TRANG_KHUNG = """<!doctype html>
<html lang="vi" data-trang="khung"><head><meta charset="utf-8"><title>Khung</title>
<style>body{font:13px system-ui,sans-serif;margin:6px;color:#888}</style></head>
<body>Khung của nguồn khác: <span id="kq"></span>
<script>""" + _THU_NGUON_KHAC + """</script></body></html>
"""

TRANG_KHAC = """<!doctype html>
<html lang="vi" data-trang="khac"><head><meta charset="utf-8"><title>Nguồn khác</title>
<style>body{font:15px system-ui,sans-serif;margin:24px}</style></head>
<body><h1>Trang của nguồn khác</h1><p>Thử gọi ứng dụng: <span id="kq"></span></p>
<script>""" + _THU_NGUON_KHAC + """</script></body></html>
"""


class Trang:
    """Handler part for the pages and their switches; mixed into the request handler."""

    def _get_trang(self, duong, hoi):
        tt = self.tt
        if duong in ("/", "/index.html"):
            self._trang_chinh()
        elif duong == "/khung":
            self._html(TRANG_KHUNG)
        elif duong == "/khac":
            self._html(TRANG_KHAC)
        elif duong == "/api/viec":
            self._json(tt.lay_viec(hoi.get("trang", ["chinh"])[0]))
        elif duong == "/api/nhat-ky":
            with tt.lock:
                self._json(list(tt.nhat_ky))
        elif duong == "/thu/cookie":
            self._thu_cookie(hoi)
        elif duong == "/api/thu/trang":
            with tt.lock:
                self._json({"mode": tt.che_do_trang, "so_lan": tt.so_lan_trang, "luc": list(tt.luc_trang),
                            "che_do_co": CHE_DO_TRANG})
        else:
            return False
        return True

    def _post_trang(self, duong, than):
        tt = self.tt
        if duong == "/api/nhat-ky":
            tt.them_nhat_ky(than)
            self._json({"ok": True})
        elif duong == "/api/viec":
            self._json({"id": tt.them_viec(than)})
        elif duong == "/api/thu/trang":
            if than.get("mode") not in CHE_DO_TRANG:
                self._json({"loi": "che do la", "che_do_co": list(CHE_DO_TRANG)}, 400)
            else:
                with tt.lock:
                    tt.che_do_trang = than["mode"]
                self._json({"mode": than["mode"]})
        else:
            return False
        return True

    def _delete_trang(self, duong):
        """Callers hold the lock."""
        tt = self.tt
        if duong == "/api/nhat-ky":
            tt.nhat_ky.clear()
        elif duong == "/api/viec":
            tt.viec.clear()
        else:
            return False
        return True

    def _thu_cookie(self, hoi):
        """For profile tests: logs the cookies a browser sent under the label
        ?nhan=, and sets kv=<dat> for a day when ?dat= is given."""
        nhan = hoi.get("nhan", [""])[0]
        self.tt.them_nhat_ky({"loai": "cookie", "ten": nhan, "gia-tri": self.headers.get("Cookie") or "",
                              "trang": "ho-so"})
        dau = {}
        if "dat" in hoi:
            dau["Set-Cookie"] = "kv=%s; Max-Age=86400; Path=/" % urllib.parse.quote(hoi["dat"][0])
        self._gui(200, ("<!doctype html><title>cookie</title><p>%s</p>" % nhan).encode(), "text/html", dau)

    # -- the central page

    def _trang_chinh(self):
        tt = self.tt
        with tt.lock:
            tt.so_lan_trang += 1
            tt.luc_trang.append(time.time())
            che_do = tt.che_do_trang
        if che_do == "dong":
            self.close_connection = True
            return None
        if che_do == "503":
            return self._gui(503, TRANG_BAO_TRI.encode(), "text/html; charset=utf-8", {"Retry-After": "120"})
        if che_do == "treo":
            while True:
                time.sleep(0.1)
                with tt.lock:
                    if tt.che_do_trang != "treo":
                        break
            self.close_connection = True
            return None
        if che_do == "giu":
            while True:
                time.sleep(0.02)
                with tt.lock:
                    if tt.che_do_trang != "giu":
                        break
        return self._html(TRANG_CHINH)

    # -- runner reports
