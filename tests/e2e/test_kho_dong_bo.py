"""The stand-in's sync store on its own (no display, no browser): leases,
the manifest's compare-and-swap, signed chunk addresses."""
import base64
import http.client
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from khung_thu import bat_trung_tam_dong_bo  # noqa: E402

TOKEN = "token-kho"
K1, K2, K3 = "1" * 64, "2" * 64, "3" * 64


class KhoDongBo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="kv-kho-"))
        cls.srv, cls.goc = bat_trung_tam_dong_bo(cls.tmp, "a", TOKEN, ["--sync-ttl", "30"])

    @classmethod
    def tearDownClass(cls):
        cls.srv.terminate()
        cls.srv.wait(5)
        subprocess.run(["rm", "-rf", str(cls.tmp)])

    @classmethod
    def hoi(cls, method, duong, than=None, xac=True, tho=None):
        """(status, JSON answer or raw bytes)."""
        dau = {"Authorization": "Bearer " + TOKEN} if xac else {}
        du_lieu = tho if tho is not None else (json.dumps(than).encode() if than is not None else None)
        yc = urllib.request.Request(cls.goc + duong, data=du_lieu, method=method, headers=dau)
        try:
            with urllib.request.urlopen(yc, timeout=10) as r:
                ma, b = r.status, r.read()
        except urllib.error.HTTPError as e:
            ma, b = e.code, e.read()
        try:
            return ma, json.loads(b)
        except ValueError:
            return ma, b

    def dong_bo(self, lam, nut, hs, **than):
        return self.hoi("POST", "/api/dong-bo/" + lam, dict(nut=nut, ho_so=hs, **than))

    def gui_khuc(self, nut, hs, ma, *ten):
        m, d = self.dong_bo("can", nut, hs, ma=ma, khuc=list(ten))
        self.assertEqual(m, 200, d)
        for k in d["thieu"]:
            self.assertEqual(self.hoi("PUT", d["url"][k], tho=b"sealed " + k.encode(), xac=False)[0], 200)
        return d["thieu"]

    def test_thue_va_chot(self):
        """Leases, then commits against the version they started from: a table of
        steps on one profile, each with the status and the reason expected."""
        _, t = self.dong_bo("thue", "a", "hs-cas")
        ma_a = t["ma"]
        self.assertEqual((t["phien_ban"], len(base64.b64decode(t["khoa"]))), (0, 32))
        self.assertEqual(self.gui_khuc("a", "hs-cas", ma_a, K1, K2), [K1, K2])
        self.assertEqual(self.gui_khuc("a", "hs-cas", ma_a, K1, K2, K3), [K3], "only what the store lacks")
        man = base64.b64encode(b"manifest").decode()
        cases = [
            # step, (nut, lam, body), expected status, expected ly_do or phien_ban
            ("another node's lease is refused", ("b", "thue", {}), 409, "dang-mo"),
            ("a commit without the lease", ("a", "chot", {"ma": "sai", "goc": 0, "manifest": man, "khuc": [K1]}),
             409, "mat-thue"),
            ("a chunk not stored", ("a", "chot", {"ma": ma_a, "goc": 0, "manifest": man, "khuc": ["4" * 64]}),
             409, "thieu-khuc"),
            ("a base ahead of the server", ("a", "chot", {"ma": ma_a, "goc": 3, "manifest": man, "khuc": [K1]}),
             409, "xung-dot"),
            ("first commit", ("a", "chot", {"ma": ma_a, "goc": 0, "manifest": man, "khuc": [K1, K2]}), 200, 1),
            ("the same base again (a stale writer)", ("a", "chot", {"ma": ma_a, "goc": 0, "manifest": man,
                                                                   "khuc": [K1]}), 409, "xung-dot"),
            ("on the latest", ("a", "chot", {"ma": ma_a, "goc": 1, "manifest": man, "khuc": [K3]}), 200, 2),
            ("no manifest", ("a", "chot", {"ma": ma_a, "goc": 2, "khuc": [K3]}), 400, None),
            ("a chunk name that is not hex", ("a", "can", {"ma": ma_a, "khuc": ["../x"]}), 400, None),
            ("a bad profile id", ("a", "ban", {"ho_so": "../x"}), 400, None),
        ]
        for ten, (nut, lam, than), ma, mong in cases:
            with self.subTest(ten):
                hs = than.pop("ho_so", "hs-cas")
                m, d = self.dong_bo(lam, nut, hs, **than)
                self.assertEqual(m, ma, d)
                if isinstance(mong, str):
                    self.assertEqual(d.get("ly_do"), mong, d)
                elif mong is not None:
                    self.assertEqual(d["phien_ban"], mong)
        m, d = self.dong_bo("thue", "b", "hs-cas")
        self.assertEqual(d["loi"], "ho so dang mo tren may khac (a)")
        _, ban = self.dong_bo("ban", "b", "hs-cas")
        self.assertEqual((ban["phien_ban"], base64.b64decode(ban["manifest"])), (2, b"manifest"))
        # Given back, the lease goes to the other node, with the same key.
        self.dong_bo("tra", "a", "hs-cas", ma=ma_a)
        m, t2 = self.dong_bo("thue", "b", "hs-cas")
        self.assertEqual((m, t2["khoa"], t2["phien_ban"]), (200, t["khoa"], 2))
        self.assertEqual(self.dong_bo("chot", "a", "hs-cas", ma=ma_a, goc=2, manifest=man, khuc=[K1])[1]["ly_do"],
                         "mat-thue")

    def test_dia_chi_khuc_ky_va_het_han(self):
        _, t = self.dong_bo("thue", "a", "hs-url")
        self.gui_khuc("a", "hs-url", t["ma"], K1)
        _, d = self.dong_bo("lay", "a", "hs-url", ma=t["ma"], khuc=[K1])
        url = d["url"][K1]
        self.assertEqual(self.hoi("GET", url, xac=False), (200, b"sealed " + K1.encode()))
        duong, hoi = url.split("?")
        het = dict(p.split("=") for p in hoi.split("&"))
        cases = [
            ("another chunk's name under this signature", duong.replace(K1, K2) + "?" + hoi),
            ("a later expiry", "%s?het=%d&ky=%s" % (duong, int(het["het"]) + 1, het["ky"])),
            ("another profile", duong.replace("hs-url", "hs-cas") + "?" + hoi),
            ("no signature", duong),
        ]
        for ten, u in cases:
            with self.subTest(ten):
                self.assertEqual(self.hoi("GET", u, xac=False)[0], 403)
        # A GET address does not let anyone PUT.
        self.assertEqual(self.hoi("PUT", url, tho=b"x", xac=False)[0], 403)
        self.assertEqual(self.hoi("POST", "/api/dong-bo/thue", {"nut": "a", "ho_so": "hs-url"}, xac=False)[0], 401)

    def test_ket_noi_giu_lai(self):
        """Store calls and transfers share one connection; a refused PUT, whose
        body is left unread, closes it rather than reading that body as the
        next request."""
        _, t = self.dong_bo("thue", "a", "hs-kn")
        kn = http.client.HTTPConnection(urllib.parse.urlsplit(self.goc).netloc, timeout=10)
        self.addCleanup(kn.close)

        def goi(method, duong, than=b"", dau=None):
            kn.request(method, duong, body=than, headers=dict({"Authorization": "Bearer " + TOKEN}, **(dau or {})))
            tl = kn.getresponse()
            return tl.status, tl.read(), tl.getheader("Connection")

        can = json.dumps({"nut": "a", "ho_so": "hs-kn", "ma": t["ma"], "khuc": [K1]}).encode()
        m, b, _ = goi("POST", "/api/dong-bo/can", can, {"Content-Type": "application/json"})
        url = json.loads(b)["url"][K1]
        self.assertEqual(goi("PUT", url, b"sealed")[0], 200)
        so_cong = kn.sock.getsockname()
        self.assertEqual(goi("POST", "/api/dong-bo/lay", can)[0], 200)
        self.assertEqual(kn.sock.getsockname(), so_cong, "the connection was not kept")
        # Bad signature, with a body the server must not read as a request.
        bay = b"GET /api/thu/dong-bo HTTP/1.1\r\nHost: x\r\n\r\n"
        self.assertEqual(goi("PUT", url.replace("ky=", "ky=0"), bay)[::2], (403, "close"))
        self.assertIsNone(kn.sock, "a refused PUT left its connection open")


if __name__ == "__main__":
    unittest.main()
