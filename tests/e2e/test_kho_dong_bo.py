"""The stand-in's sync store on its own (no display, no browser): leases,
the manifest's compare-and-swap, signed chunk addresses."""
import base64
import datetime
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from khung_thu import NGUON, bat_trung_tam_dong_bo  # noqa: E402

sys.path.insert(0, str(NGUON / "tools"))
from trung_tam.kho_khuc import KhoS3  # noqa: E402
from trung_tam.dong_bo import KhoDongBo as KhoMayChu, LoiDongBo  # noqa: E402

TOKEN = "token-kho"
K1, K2, K3 = "1" * 64, "2" * 64, "3" * 64


def ceph():
    """(S3 endpoint, access key, secret) of the Ceph gateway the test run
    shares (KV_CEPH: its directory, started by scripts/ceph.sh), or None."""
    thu_muc = os.environ.get("KV_CEPH")
    if not thu_muc or not os.path.isfile(os.path.join(thu_muc, "env")):
        return None
    with open(os.path.join(thu_muc, "env")) as f:
        d = dict(dong.strip().split("=", 1) for dong in f if "=" in dong)
    return d["S3_URL"], d["S3_KHOA"], d["S3_BI_MAT"]


def lenh_s3(s3, bucket):
    """The stand-in's arguments and environment to keep its chunks in the S3
    store s3 = (endpoint, key, secret), in a bucket of its own."""
    return (["--sync-s3", s3[0], "--sync-bucket", bucket],
            dict(os.environ, KV_S3_KHOA=s3[1], KV_S3_BI_MAT=s3[2]))


class KhoDongBo(unittest.TestCase):
    S3 = None  # (endpoint, key, secret): chunks in that object store instead of the directory

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="kv-kho-"))
        them, moi_truong, cls.kho_s3 = [], None, None
        if cls.S3:
            bucket = "kv-thu-%d-%d" % (os.getpid(), int.from_bytes(os.urandom(3), "big"))
            them, moi_truong = lenh_s3(cls.S3, bucket)
            cls.kho_s3 = KhoS3(cls.S3[0], bucket, cls.S3[1], cls.S3[2])
        cls.srv, cls.goc = bat_trung_tam_dong_bo(cls.tmp, "a", TOKEN, ["--sync-ttl", "30", *them], env=moi_truong)
        cls.cong = int(urllib.parse.urlsplit(cls.goc).port)

    @classmethod
    def tearDownClass(cls):
        cls.srv.terminate()
        cls.srv.wait(5)
        subprocess.run(["rm", "-rf", str(cls.tmp)])

    @classmethod
    def hoi(cls, method, duong, than=None, xac=True, tho=None):
        """(status, JSON answer or raw bytes)."""
        dau = {"Authorization": "Bearer " + TOKEN} if xac else {}
        if method == "PUT":
            dau["If-None-Match"] = "*"  # as the runner sends it
        du_lieu = tho if tho is not None else (json.dumps(than).encode() if than is not None else None)
        yc = urllib.request.Request(duong if duong.startswith("http") else cls.goc + duong, data=du_lieu, method=method, headers=dau)
        try:
            with urllib.request.urlopen(yc, timeout=10) as r:
                ma, b = r.status, r.read()
        except urllib.error.HTTPError as e:
            ma, b = e.code, e.read()
        try:
            return ma, json.loads(b)
        except ValueError:
            return ma, b

    def cac_khuc(self, hs):
        """The chunk names the store itself holds for hs, once the chunks
        stored are flushed (named)."""
        if self.kho_s3:
            return sorted(self.kho_s3.cac_khuc(hs))
        if not (self.tmp / "khuc" / hs).is_dir():
            return []
        han = time.time() + 10
        while any(t.endswith(".tam") for t in os.listdir(self.tmp / "khuc" / hs)) and time.time() < han:
            time.sleep(0.01)
        return sorted(os.listdir(self.tmp / "khuc" / hs))

    def xoa_khuc(self, hs, ten):
        if self.kho_s3:
            self.kho_s3.xoa(hs, ten)
        else:
            self.cac_khuc(hs)
            os.unlink(self.tmp / "khuc" / hs / ten)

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
        # A commit that gives the lease back with it (a close): answered so, and the lease is free.
        ma_b = t2["ma"]
        self.assertEqual(self.dong_bo("chot", "b", "hs-cas", ma=ma_b, goc=2, manifest=man, khuc=[K1], tra="co")[0], 400)
        self.assertEqual(self.dong_bo("chot", "b", "hs-cas", ma=ma_b, goc=2, manifest=man, khuc=[K1], tra=True),
                         (200, {"phien_ban": 3, "tra": True}))
        m, t3 = self.dong_bo("thue", "a", "hs-cas")
        self.assertEqual((m, t3["phien_ban"]), (200, 3))
        # One refused gives nothing back: the lease stays its holder's.
        for ten, goc, khuc, ly_do in [("a chunk missing", 3, [K1, "0" * 64], "thieu-khuc"),
                                      ("a stale version", 2, [K1], "xung-dot")]:
            with self.subTest(ten):
                m, d = self.dong_bo("chot", "a", "hs-cas", ma=t3["ma"], goc=goc, manifest=man, khuc=khuc, tra=True)
                self.assertEqual((m, d["ly_do"]), (409, ly_do))
                self.assertEqual(self.dong_bo("thue", "b", "hs-cas")[1]["loi"], "ho so dang mo tren may khac (a)")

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


    def thu(self, **than):
        m, d = self.hoi("POST", "/api/thu/dong-bo", than, xac=False)
        self.assertEqual(m, 200, d)
        return d

    def test_thue_hai_may_chay_cung_nut(self):
        """One lease per profile, even between two runners of the same node: a
        step table; `gia_han` keeps the first runner renewing in between."""
        self.thu(ttl=1.0)
        self.addCleanup(self.thu, ttl=30)
        hs = "hs-thue"
        ma = {}

        def lay(ten, nut="a", cu=None):
            m, d = self.dong_bo("thue", nut, hs, **({"ma": ma[cu]} if cu else {}))
            if m == 200:
                ma[ten] = d["ma"]
            return m, d.get("ly_do")

        def gia_han():
            # The holder renews every TTL/3 while a second runner asks.
            dung = threading.Event()

            def vong():
                while not dung.wait(0.2):
                    self.dong_bo("thue", "a", hs, ma=ma["1"])
            t = threading.Thread(target=vong)
            t.start()
            return lambda: (dung.set(), t.join())

        cases = [
            # step, action, (status, ly_do)
            ("first runner takes it", lambda: lay("1"), (200, None)),
            ("it renews with its id and keeps it", lambda: (lay("1", cu="1"), ma["1"])[0], (200, None)),
            ("a stale id does not renew", lambda: (ma.__setitem__("cu", "0" * 32), lay("x", cu="cu"))[1],
             (409, "mat-thue")),
            ("another node is refused", lambda: lay("b", nut="b"), (409, "dang-mo")),
            ("a second runner of the node is refused while the first renews",
             lambda: (lambda dung: (lay("2"), dung())[0])(gia_han()), (409, "dang-mo")),
            ("the first renews still", lambda: lay("1", cu="1"), (200, None)),
            ("once the first stops renewing, the second takes it over", lambda: lay("2"), (200, None)),
            ("the first's id is stale now", lambda: lay("x", cu="1"), (409, "mat-thue")),
            ("the second gives it back", lambda: (self.dong_bo("tra", "a", hs, ma=ma["2"]), lay("x", cu="2"))[1],
             (409, "mat-thue")),
            ("a renewal after giving back took nothing: another node takes it",
             lambda: lay("b", nut="b"), (200, None)),
        ]
        for ten, lam, mong in cases:
            with self.subTest(ten):
                self.assertEqual(lam(), mong)
        self.assertEqual(ma["1"], ma.get("1"), "a renewal keeps its id")
        self.assertNotEqual(ma["1"], ma["2"])

    def goi_tho(self, tho):
        """Sends raw bytes, answers the status of the reply (0: no answer)."""
        with socket.create_connection(("127.0.0.1", self.cong), timeout=10) as s:
            s.sendall(tho)
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            dong = s.makefile("rb").readline()
        phan = dong.split()
        return int(phan[1]) if len(phan) > 1 and phan[1].isdigit() else 0

    def test_yeu_cau_hong_duoc_tra_loi_4xx(self):
        _, t = self.dong_bo("thue", "a", "hs-hong")
        self.gui_khuc("a", "hs-hong", t["ma"], K1)
        url = self.dong_bo("lay", "a", "hs-hong", ma=t["ma"], khuc=[K1])[1]["url"][K1]
        duong, _ = url.split("?")
        het = int(time.time()) + 60
        xac = "Authorization: Bearer %s\r\n" % TOKEN
        than = json.dumps({"nut": "a", "ho_so": "hs-hong", "ma": t["ma"]})
        lon = "A" * ((16 * 1024 * 1024 + 3) // 3 * 4 + 4)

        def post(lam, dau, b):
            b = b.encode() if isinstance(b, str) else b
            return ("POST /api/dong-bo/%s HTTP/1.1\r\nHost: x\r\n%s%s\r\n" % (lam, xac, dau)).encode() + b

        cases = [
            ("a non-ASCII signature", ("GET %s?het=%d&ky=%%C3%%A9 HTTP/1.1\r\nHost: x\r\n\r\n" % (duong, het)).encode()),
            ("a non-ASCII expiry", ("GET %s?het=%%D9%%A1%%D9%%A2&ky=%s HTTP/1.1\r\n\r\n" % (duong, "0" * 64)).encode()),
            ("Content-Length not a number", post("thue", "Content-Length: abc\r\n", than)),
            ("a negative Content-Length", post("thue", "Content-Length: -5\r\n", than)),
            ("Content-Length twice", post("thue", "Content-Length: %d, %d\r\n" % (len(than), len(than)), than)),
            ("Content-Length in other digits", post("thue", "Content-Length: \u0661\u0662\r\n", than).replace(
                "\u0661\u0662".encode("latin-1", "replace"), "\u0661\u0662".encode())),
            ("a chunked body", post("thue", "Transfer-Encoding: chunked\r\n", "3\r\n{}\n\r\n0\r\n\r\n")),
            ("a body too large", post("thue", "Content-Length: 999999999999\r\n", "")),
            ("JSON that is not an object", post("thue", "Content-Length: 2\r\n", "[]")),
            ("bytes that are not UTF-8", post("thue", "Content-Length: 3\r\n", b"{\xff}")),
            ("a chunk name with a line end", post("can", "", "").replace(b"\r\n\r\n", ("Content-Length: %d\r\n\r\n" % len(
                json.dumps({"nut": "a", "ho_so": "hs-hong", "ma": t["ma"], "khuc": [K1 + "\n"]}))).encode())
             + json.dumps({"nut": "a", "ho_so": "hs-hong", "ma": t["ma"], "khuc": [K1 + "\n"]}).encode()),
            ("a version that is not a number", (lambda b: post("ban", "Content-Length: %d\r\n" % len(b), b))(
                json.dumps({"nut": "a", "ho_so": "hs-hong", "phien_ban": "1"}))),
            ("a manifest over 16 MiB", (lambda b: post("chot", "Content-Length: %d\r\n" % len(b), b))(
                json.dumps({"nut": "a", "ho_so": "hs-hong", "ma": t["ma"], "goc": 0, "manifest": lon}))),
            ("a PUT with no Content-Length", ("PUT %s HTTP/1.1\r\n\r\n" % url.replace(K1, K2)).encode()),
            ("a PUT with a bad Content-Length", ("PUT %s HTTP/1.1\r\nContent-Length: 1x\r\n\r\n" % url).encode()),
        ]
        for ten, tho in cases:
            with self.subTest(ten):
                ma = self.goi_tho(tho)
                self.assertTrue(400 <= ma < 500, "answered %d" % ma)
        # The server still answers.
        self.assertEqual(self.dong_bo("ban", "a", "hs-hong")[0], 200)

    def test_khuc_khong_ghi_de_va_chot_kiem_kho(self):
        hs = "hs-ghi"
        _, t = self.dong_bo("thue", "a", hs)
        m, d = self.dong_bo("can", "a", hs, ma=t["ma"], khuc=[K1, K2])
        put = d["url"]
        self.assertEqual(self.hoi("PUT", put[K1], tho=b"dung", xac=False)[0], 200)
        self.assertEqual(self.hoi("PUT", put[K2], tho=b"hai", xac=False)[0], 200)
        lay = self.dong_bo("lay", "a", hs, ma=t["ma"], khuc=[K1])[1]["url"][K1]
        # Another profile's chunk does not count for this one.
        _, t2 = self.dong_bo("thue", "a", "hs-ghi-2")
        self.gui_khuc("a", "hs-ghi-2", t2["ma"], K3)
        man = base64.b64encode(b"m").decode()
        cases = [
            # case, action, expected status, then what the chunk holds
            ("a second PUT on a stored name", lambda: self.hoi("PUT", put[K1], tho=b"sai", xac=False)[0], 412),
            ("the name keeps its first bytes", lambda: self.hoi("GET", lay, xac=False)[1], b"dung"),
            ("a chunk removed from the store behind the server's back",
             lambda: (self.xoa_khuc(hs, K2),
                      self.dong_bo("chot", "a", hs, ma=t["ma"], goc=0, manifest=man, khuc=[K1, K2])[1]["ly_do"])[1],
             "thieu-khuc"),
            ("a chunk stored for another profile",
             lambda: self.dong_bo("chot", "a", hs, ma=t["ma"], goc=0, manifest=man, khuc=[K1, K3])[1]["ly_do"],
             "thieu-khuc"),
            ("with every chunk in place", lambda: self.dong_bo("chot", "a", hs, ma=t["ma"], goc=0, manifest=man,
                                                                khuc=[K1])[0], 200),
        ]
        for ten, lam, mong in cases:
            with self.subTest(ten):
                self.assertEqual(lam(), mong)
        self.assertEqual(self.cac_khuc(hs), [K1], "no temporary file left")

    def chot_kem(self, nut, hs, kem, tho=None, **than):
        """POST chot-kem: each chunk's bytes, the JSON, then the JSON's length."""
        j = json.dumps(dict(nut=nut, ho_so=hs, kem=[[k, len(b)] for k, b in kem], **than)).encode()
        du_lieu = tho if tho is not None else b"".join(b for _, b in kem) + j + len(j).to_bytes(4, "big")
        return self.hoi("POST", "/api/dong-bo/chot-kem", tho=du_lieu)

    def test_chot_mang_khuc(self):
        """A commit that carries its chunks: stored by the holder only, never
        over a name, then committed as any commit; refused as any commit."""
        hs = "hs-kem"
        _, t = self.dong_bo("thue", "a", hs)
        ma = t["ma"]
        man = base64.b64encode(b"m").decode()
        K4 = "4" * 64
        cases = [
            # case, (nut, kem, fields), status, ly_do or version, chunks the store holds after
            ("without the lease: nothing stored", ("a", [(K1, b"k1")], dict(ma="sai", goc=0, khuc=[K1])),
             409, "mat-thue", []),
            ("a chunk the commit does not name", ("a", [(K1, b"k1")], dict(ma=ma, goc=0, khuc=[K2])), 400, None, []),
            ("another chunk missing: refused, the carried one kept",
             ("a", [(K1, b"k1")], dict(ma=ma, goc=0, khuc=[K1, K2])), 409, "thieu-khuc", [K1]),
            ("a stale base", ("a", [(K2, b"k2")], dict(ma=ma, goc=5, khuc=[K1, K2])), 409, "xung-dot", [K1, K2]),
            ("committed, the lease given back", ("a", [(K3, b"k3"), (K1, b"other bytes")],
                                                  dict(ma=ma, goc=0, khuc=[K1, K2, K3], tra=True)),
             200, 1, [K1, K2, K3]),
            ("after the lease went back", ("a", [(K4, b"k4")], dict(ma=ma, goc=1, khuc=[K4])),
             409, "mat-thue", [K1, K2, K3]),
        ]
        for ten, (nut, kem, than), ma_tl, mong, con in cases:
            with self.subTest(ten):
                m, d = self.chot_kem(nut, hs, kem, manifest=man, **than)
                self.assertEqual(m, ma_tl, d)
                if isinstance(mong, str):
                    self.assertEqual(d.get("ly_do"), mong, d)
                elif mong is not None:
                    self.assertEqual(d, {"phien_ban": mong, "tra": True})
                self.assertEqual(self.cac_khuc(hs), con)
        # A name keeps its first bytes.
        _, t = self.dong_bo("thue", "a", hs)
        url = self.dong_bo("lay", "a", hs, ma=t["ma"], khuc=[K1])[1]["url"][K1]
        self.assertEqual(self.hoi("GET", url, xac=False)[1], b"k1")
        # Bodies that do not add up are refused before anything is stored.
        j = json.dumps(dict(nut="a", ho_so=hs, ma=t["ma"], goc=1, manifest=man, khuc=[K4], kem=[[K4, 10]])).encode()
        for ten, tho in [("short of the lengths", b"12345" + j + len(j).to_bytes(4, "big")),
                         ("a JSON length past the body", j + (10 ** 6).to_bytes(4, "big")),
                         ("not JSON", b"nope" + (4).to_bytes(4, "big"))]:
            with self.subTest(ten):
                self.assertEqual(self.chot_kem("a", hs, [], tho=tho)[0], 400)
        self.assertEqual(self.cac_khuc(hs), [K1, K2, K3])
        # Without credentials, nothing.
        self.assertEqual(self.hoi("POST", "/api/dong-bo/chot-kem", tho=b"0" * 10 + j + len(j).to_bytes(4, "big"),
                                  xac=False)[0], 401)
        # Sent chunked, as the runner sends it while its snapshot goes on.
        kn = http.client.HTTPConnection("127.0.0.1", self.cong, timeout=10)
        try:
            j = json.dumps(dict(nut="a", ho_so=hs, ma=t["ma"], goc=1, manifest=man, khuc=[K1, K4],
                                kem=[[K4, 10]])).encode()
            kn.request("POST", "/api/dong-bo/chot-kem", body=iter([b"0123456789", j + len(j).to_bytes(4, "big")]),
                       headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/octet-stream"},
                       encode_chunked=True)
            tl = kn.getresponse()
            self.assertEqual((tl.status, json.loads(tl.read())["phien_ban"]), (200, 2))
        finally:
            kn.close()
        self.assertEqual(self.cac_khuc(hs), [K1, K2, K3, K4])

    def test_bang_khoi_phuc_giao_viec(self):
        """The panel's restore queues a khoi_phuc job for the saved node."""
        cases = [
            # body, status, the job the runner then gets
            ({"phien_ban": 2}, 200, {"loai": "khoi_phuc", "ho_so": "hs-bang", "phien_ban": 2}),
            ({}, 400, None),
            ({"phien_ban": "2"}, 400, None),
            ({"phien_ban": 0}, 400, None),
            ({"phien_ban": True}, 400, None),
        ]
        for than, ma, viec in cases:
            with self.subTest(than=than):
                m, d = self.hoi("POST", "/api/ho-so/hs-bang/khoi-phuc", than, xac=False)
                self.assertEqual(m, ma, d)
                _, nhan = self.hoi("POST", "/api/may-chay/viec", {"nut": "a", "cho": 0})
                self.assertEqual([{k: v[k] for k in ("loai", "ho_so", "phien_ban")} for v in nhan["viec"]],
                                 [viec] if viec else [])

    # -- retention and collection (each on a profile of its own; the policy
    # is the server's, so every test starts from the defaults)

    def setUp(self):
        self.thu(giu_ban=20, giu_ngay=7, an_han=3600)

    def test_giu_20_ban_sau_30_lan_chot(self):
        hs = "hs-giu"
        _, t = self.dong_bo("thue", "a", hs)
        chung = "c" * 64
        rieng = ["%064x" % (i + 1) for i in range(30)]
        for i, k in enumerate(rieng):
            self.gui_khuc("a", hs, t["ma"], chung, k)
            m, d = self.dong_bo("chot", "a", hs, ma=t["ma"], goc=i, manifest=base64.b64encode(b"m%d" % i).decode(),
                                khuc=[chung, k], kich_thuoc=1000 + i, so_tep=i)
            self.assertEqual(m, 200, d)
        self.dong_bo("tra", "a", hs, ma=t["ma"])
        # Stored just now: only age makes them collectable.
        self.thu(giu_ngay=0, an_han=0, don=True)
        _, ls = self.hoi("GET", "/api/ho-so/%s/lich-su" % hs, xac=False)
        self.assertEqual([b["phien_ban"] for b in ls["ban"]], list(range(30, 10, -1)))
        self.assertEqual((ls["ban"][0]["kich_thuoc"], ls["ban"][0]["so_tep"], ls["ban"][0]["nut"]), (1029, 29, "a"))
        self.assertEqual(self.cac_khuc(hs), sorted([chung] + rieng[10:]))
        self.assertEqual(self.dong_bo("ban", "a", hs, phien_ban=10)[0], 404)
        self.assertEqual(base64.b64decode(self.dong_bo("ban", "a", hs, phien_ban=11)[1]["manifest"]), b"m10")

    def test_giu_goc_thue(self):
        """A lease keeps the version it was taken at while it lives, also once
        its holder has committed on it; given back, that version may go."""
        hs = "hs-goc-thue"
        man = base64.b64encode(b"m").decode()
        _, t = self.dong_bo("thue", "a", hs)
        self.gui_khuc("a", hs, t["ma"], K1)
        self.assertEqual(self.dong_bo("chot", "a", hs, ma=t["ma"], goc=0, manifest=man, khuc=[K1])[0], 200)
        self.dong_bo("tra", "a", hs, ma=t["ma"])
        _, t = self.dong_bo("thue", "a", hs)
        self.gui_khuc("a", hs, t["ma"], K2)
        self.assertEqual(self.dong_bo("chot", "a", hs, ma=t["ma"], goc=1, manifest=man, khuc=[K2])[0], 200)

        def lich_su():
            return [b["phien_ban"] for b in self.hoi("GET", "/api/ho-so/%s/lich-su" % hs, xac=False)[1]["ban"]]
        self.thu(giu_ban=1, giu_ngay=0, an_han=0, don=True)
        self.assertEqual((lich_su(), self.cac_khuc(hs)), ([2, 1], [K1, K2]))
        self.dong_bo("tra", "a", hs, ma=t["ma"])
        self.thu(giu_ban=1, giu_ngay=0, an_han=0, don=True)
        self.assertEqual((lich_su(), self.cac_khuc(hs)), ([2], [K2]))

    def test_chot_bat_dau_truoc_khi_don(self):
        """A commit whose chunks the store reported present before a collection
        (they were no longer named by any kept version) ends whole after it."""
        hs = "hs-don"
        cu, moi, bo = "a" * 64, "b" * 64, "d" * 64
        _, t = self.dong_bo("thue", "a", hs)
        self.gui_khuc("a", hs, t["ma"], cu, bo)
        man = base64.b64encode(b"m").decode()
        self.assertEqual(self.dong_bo("chot", "a", hs, ma=t["ma"], goc=0, manifest=man, khuc=[cu, bo])[0], 200)
        self.gui_khuc("a", hs, t["ma"], moi)
        self.assertEqual(self.dong_bo("chot", "a", hs, ma=t["ma"], goc=1, manifest=man, khuc=[moi])[0], 200)
        # Version 1 drops out, and its chunks grow older than the grace.
        time.sleep(2.5)
        # The commit begins: the store says `cu` is there, so it is not sent.
        self.assertEqual(self.gui_khuc("a", hs, t["ma"], cu, "e" * 64), ["e" * 64])
        d = self.thu(giu_ban=1, giu_ngay=0, an_han=2, don=True)
        self.assertEqual(d["lan_don"]["ban_xoa"], 1)
        self.assertEqual(self.cac_khuc(hs), sorted([cu, moi, "e" * 64]),
                         "only the chunk nobody counts on is gone")
        m, d = self.dong_bo("chot", "a", hs, ma=t["ma"], goc=2, manifest=man, khuc=[cu, "e" * 64])
        self.assertEqual(m, 200, d)
        url = self.dong_bo("lay", "a", hs, ma=t["ma"], khuc=[cu])[1]["url"][cu]
        self.assertEqual(self.hoi("GET", url, xac=False), (200, b"sealed " + cu.encode()))
        # Past the grace, what no version names goes; a commit that counted on
        # it then is refused, not committed broken.
        self.thu(giu_ban=1, an_han=0, don=True)
        self.assertEqual(self.cac_khuc(hs), sorted([cu, "e" * 64]))
        self.assertEqual(self.dong_bo("chot", "a", hs, ma=t["ma"], goc=3, manifest=man, khuc=[moi])[1]["ly_do"],
                         "thieu-khuc")


class XaKhuc(unittest.TestCase):
    """The directory store answers a PUT before flushing the chunk: the name
    appears only once the bytes are flushed, and a commit flushes first. The
    flusher is held (its lock taken) to see each step."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-xa-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])
        self.kho = KhoMayChu(self.tmp)
        self.khuc = self.kho.khuc
        self.khuc._khoa_xa.acquire()
        self.giu = True
        self.addCleanup(self.tha)

    def tha(self):
        if self.giu:
            self.giu = False
            self.khuc._khoa_xa.release()

    def ten_tren_dia(self, hs):
        return sorted(t for t in os.listdir(os.path.join(self.tmp, "khuc", hs)) if not t.endswith(".tam"))

    def test_chot_sau_khi_moi_khuc_da_xa(self):
        ma = self.kho.thue("hs", "a")["ma"]
        su_kien = []
        fsync = os.fsync

        def ghi_fsync(fd):
            su_kien.append(("fsync", os.fstat(fd).st_ino))
            fsync(fd)

        class Db:  # the metadata connection, its commits noted
            def __init__(s, db):
                s.db = db

            def execute(s, sql, *a):
                if sql == "COMMIT":
                    su_kien.append(("commit",))
                return s.db.execute(sql, *a)

            def __getattr__(s, ten):
                return getattr(s.db, ten)
        self.kho.db = Db(self.kho.db)
        self.assertTrue(self.khuc.ghi("hs", K1, b"mot"))
        self.assertTrue(self.khuc.ghi("hs", K2, b"hai"))
        cases = [
            ("a second PUT of a pending name", lambda: self.khuc.ghi("hs", K1, b"sai"), False),
            ("pending counts as stored", lambda: (self.khuc.co("hs", K1), sorted(self.khuc.cac_khuc("hs"))),
             (True, [K1, K2])),
            ("and is served", lambda: self.khuc.mo("hs", K1).read(), b"mot"),
            ("but has no name on disk yet", lambda: self.ten_tren_dia("hs"), []),
        ]
        for ten, lam, mong in cases:
            with self.subTest(ten):
                self.assertEqual(lam(), mong)
        kq = {}
        with unittest.mock.patch("os.fsync", ghi_fsync):
            chot = threading.Thread(target=lambda: kq.update(self.kho.chot("hs", "a", ma, 0, b"m", [K1])))
            chot.start()
            chot.join(0.3)
            self.assertTrue(chot.is_alive(), "the commit waits while its chunk is being flushed")
            self.tha()
            chot.join(10)
        self.assertEqual(kq, {"phien_ban": 1})
        lam_xong = su_kien.index(("commit",))
        da_xa = {i for _, i in su_kien[:lam_xong]}
        for p in (os.path.join(self.tmp, "khuc", "hs", K1), os.path.join(self.tmp, "khuc", "hs")):
            self.assertIn(os.stat(p).st_ino, da_xa, "%s flushed before the commit" % p)
        han = time.time() + 10
        while self.ten_tren_dia("hs") != [K1, K2] and time.time() < han:
            time.sleep(0.01)
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "khuc", "hs"))), [K1, K2],
                         "the flusher names the rest and leaves no temporary file")
        self.assertEqual(self.khuc.mo("hs", K2).read(), b"hai")

    def test_khuc_chua_xa_mat_khi_sap(self):
        """A crash before the flush loses the chunk, never a commit: at the
        next start it is gone, asked for again, and a commit naming it is
        refused."""
        ma = self.kho.thue("hs", "a")["ma"]
        self.assertTrue(self.khuc.ghi("hs", K1, b"mot"))
        sau = KhoMayChu(self.tmp)  # the next start, on the same directory
        self.assertEqual(os.listdir(os.path.join(self.tmp, "khuc", "hs")), [], "the temporary file is removed")
        ma = sau.thue("hs", "a", ma)["ma"]
        self.assertEqual(sau.can("hs", "a", ma, [K1])["thieu"], [K1])
        with self.assertRaises(LoiDongBo) as loi:
            sau.chot("hs", "a", ma, 0, b"m", [K1])
        self.assertEqual(loi.exception.than["ly_do"], "thieu-khuc")
        self.giu = False  # the first start's flusher stays held: it crashed
        # A pending file removed behind the server's back is lost the same way.
        sau.khuc._khoa_xa.acquire()
        self.assertTrue(sau.khuc.ghi("hs", K2, b"hai"))
        for t in os.listdir(os.path.join(self.tmp, "khuc", "hs")):
            os.unlink(os.path.join(self.tmp, "khuc", "hs", t))
        sau.khuc._khoa_xa.release()
        with self.assertRaises(LoiDongBo) as loi:
            sau.chot("hs", "a", ma, 0, b"m", [K2])
        self.assertEqual(loi.exception.than["ly_do"], "thieu-khuc")
        self.assertEqual(sau.can("hs", "a", ma, [K2])["thieu"], [K2])

    def test_loi_xa_khong_thu_lai(self):
        """A failed flush is reported once (as Linux reports a writeback
        error): the chunk is dropped as lost, never named, its commit refused
        thieu-khuc; sent again, it is stored and committed. The same for a
        failed flush of the chunk's directory."""
        ma = self.kho.thue("hs", "a")["ma"]
        fsync = os.fsync
        hien = 0
        for ten, loi_khi in [("file", lambda fd: not os.path.isdir("/proc/self/fd/%d" % fd)),
                             ("directory", lambda fd: os.path.isdir("/proc/self/fd/%d" % fd))]:
            with self.subTest(ten):
                khuc = hashlib.sha256(ten.encode()).hexdigest()
                da_loi = []

                def fsync_mot_lan_loi(fd):
                    if not da_loi and loi_khi(fd):
                        da_loi.append(fd)
                        raise OSError(5, "Input/output error")
                    fsync(fd)
                with unittest.mock.patch("os.fsync", fsync_mot_lan_loi):
                    # The flusher or the commit meets the error, whichever flushes first.
                    self.assertTrue(self.khuc.ghi("hs", khuc, b"mot"))
                    self.tha()
                    with self.assertRaises(LoiDongBo) as loi:
                        self.kho.chot("hs", "a", ma, hien, b"m", [khuc])
                    self.assertEqual(da_loi and loi.exception.than["ly_do"], "thieu-khuc")
                    self.assertEqual(self.kho.can("hs", "a", ma, [khuc])["thieu"], [khuc])
                    self.assertNotIn(khuc, self.ten_tren_dia("hs"))
                    self.assertTrue(self.khuc.ghi("hs", khuc, b"mot"), "sent again, it is stored")
                    self.assertEqual(self.kho.chot("hs", "a", ma, hien, b"m", [khuc])["phien_ban"], hien + 1)
                hien += 1
                with self.khuc.mo("hs", khuc) as f:
                    self.assertEqual(f.read(), b"mot")
                self.assertIn(khuc, self.ten_tren_dia("hs"))

    def test_don_giu_khuc_chua_xa(self):
        """A chunk pending its flush was stored just now: collection keeps it,
        even with no grace, and it is named afterwards."""
        self.assertTrue(self.khuc.ghi("hs", K3, b"ba"))
        self.kho.an_han = 0
        self.assertEqual(self.kho.don()["khuc_xoa"], 0)
        self.tha()
        self.khuc.ben("hs", [K3])
        self.assertEqual(os.listdir(os.path.join(self.tmp, "khuc", "hs")), [K3])


@unittest.skipUnless(ceph(), "needs a Ceph gateway (KV_CEPH, scripts/ceph.sh)")
class KhoDongBoS3(KhoDongBo):
    """The same store with its chunks in Ceph's S3 gateway, through SigV4
    presigned URLs."""

    S3 = ceph()
    # These look at the stand-in's own chunk URLs and connections.
    test_dia_chi_khuc_ky_va_het_han = None
    test_ket_noi_giu_lai = None
    test_yeu_cau_hong_duoc_tra_loi_4xx = None

    def test_dia_chi_s3_ky_va_het_han(self):
        _, t = self.dong_bo("thue", "a", "hs-s3")
        self.gui_khuc("a", "hs-s3", t["ma"], K1)
        _, d = self.dong_bo("lay", "a", "hs-s3", ma=t["ma"], khuc=[K1])
        url = d["url"][K1]
        self.assertEqual(self.hoi("GET", url, xac=False), (200, b"sealed " + K1.encode()))
        # Good for one second, then past it.
        cu = self.kho_s3.ky("GET", self.kho_s3._duong("hs-s3", K1), song=1)
        time.sleep(2.5)
        cases = [
            ("an expired URL", cu),
            ("another chunk's name under this signature", url.replace(K1, K2)),
            ("a changed signature", url[:-1] + ("0" if url[-1] != "0" else "1")),
            ("a GET URL used to PUT", ("PUT", url)),
        ]
        for ten, u in cases:
            with self.subTest(ten):
                lam, u = u if isinstance(u, tuple) else ("GET", u)
                self.assertEqual(self.hoi(lam, u, xac=False, tho=b"x" if lam == "PUT" else None)[0], 403)


    def test_may_luu_tru_chet_giua_luc_tai(self):
        """A storage daemon killed while the runner's own transfer client
        downloads a profile's chunks: every chunk still arrives whole."""
        thu_muc = os.environ["KV_CEPH"]
        with open(os.path.join(thu_muc, "env")) as f:
            if "OSDS=1\n" in f.read():
                self.skipTest("needs two storage daemons (scripts/ceph.sh start DIR 2)")
        hs = "hs-osd"
        _, t = self.dong_bo("thue", "a", hs)
        du_lieu = {}
        for i in range(48):
            b = os.urandom(256 * 1024)
            du_lieu["%064x" % (0xabc000 + i)] = b
        _, d = self.dong_bo("can", "a", hs, ma=t["ma"], khuc=list(du_lieu))
        for k in d["thieu"]:
            self.assertEqual(self.hoi("PUT", d["url"][k], tho=du_lieu[k], xac=False)[0], 200)
        ma = """
const { Kho } = require(process.argv[1]);
const crypto = require('crypto');
const [goc, token, hs, ma, ...khuc] = process.argv.slice(2);
(async () => {
  const kho = new Kho({ goc, nut: 'a', token });
  const { url } = await kho.lay(hs, ma, khuc);
  const ra = {};
  let xong = 0;
  // After 8 chunks the transfers hold until the test has killed the daemon.
  const tiep = new Promise((r) => process.stdin.once('data', r));
  await kho.moiLan(khuc, async (k) => {
    if (xong >= 8) await tiep;
    ra[k] = crypto.createHash('sha256').update(await kho.nhan(url[k])).digest('hex');
    if (++xong === 8) process.stderr.write('tam\\n');
  });
  process.stdin.destroy();
  process.stdout.write(JSON.stringify(ra));
})().catch((e) => { process.stderr.write(String(e.stack)); process.exit(1); });
"""
        tai = subprocess.Popen(["node", "-e", ma, str(NGUON / "may-chay" / "src" / "kho.js"), self.goc, TOKEN, hs, t["ma"]]
                               + list(du_lieu), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(tai.stderr.readline(), b"tam\n", "the download did not start")
        tat = NGUON / "scripts" / "ceph.sh"
        subprocess.run([str(tat), "kill-osd", thu_muc, "1"], check=True)
        self.addCleanup(subprocess.run, [str(tat), "start-osd", thu_muc, "1"], check=True)
        luc = time.time()
        ra, loi = tai.communicate(b"\n", timeout=240)
        sys.stderr.write("(the rest took %.1f s after the kill) " % (time.time() - luc))
        self.assertEqual(tai.returncode, 0, loi.decode(errors="replace"))
        self.assertEqual(json.loads(ra), {k: hashlib.sha256(b).hexdigest() for k, b in du_lieu.items()})


if __name__ == "__main__":
    unittest.main()
