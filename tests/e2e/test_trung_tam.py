"""The stand-in central server and the release tool on their own (no display)."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from khung_thu import NGUON, _cong_trong  # noqa: E402

SERVER = NGUON / "tools" / "trung-tam.py"


def minisign_khoa(thu_muc):
    pub, key = thu_muc / "k.pub", thu_muc / "k.key"
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key], check=True, capture_output=True)
    return pub, key


class TrungTam(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="kv-tt-"))
        cls.releases = cls.tmp / "releases"
        cls.releases.mkdir()
        cls.pub, key = minisign_khoa(cls.tmp)
        cls.tep = cls.releases / "Kestrova-0.1.27.tar.gz"
        cls.tep.write_bytes(os.urandom(300_000))
        subprocess.run(["minisign", "-S", "-s", key, "-m", cls.tep, "-t", "thu"], check=True,
                       capture_output=True, stdin=subprocess.DEVNULL)
        cls.chu_ky = (cls.releases / (cls.tep.name + ".minisig")).read_text()
        cls.cong = _cong_trong()
        cls.goc = "http://127.0.0.1:%d" % cls.cong
        # Patch sets from two earlier versions: a manifest and an object each.
        (cls.releases / "va").mkdir()
        cls.va = {}
        for cu in ("0.1.25", "0.1.26"):
            ten = "Kestrova-0.1.27-tu-%s.json" % cu
            (cls.releases / "va" / ten).write_text('{"from": "%s"}' % cu)
            (cls.releases / "va" / ("%064x" % int(cu[-2:]))).write_bytes(os.urandom(20_000))
            cls.va[cu] = {"url": cls.goc + "/tai/va/" + ten, "signature": "ky " + cu, "size": 20_020}
        (cls.releases / "latest.json").write_text(json.dumps({
            "version": "0.1.27", "notes": "n", "pub_date": "2025-01-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": cls.goc + "/tai/" + cls.tep.name, "signature": cls.chu_ky,
                                           "patches": cls.va}}}))
        cls.srv = subprocess.Popen([sys.executable, str(SERVER), "--port", str(cls.cong), "--releases",
                                    str(cls.releases), "--quiet", "--slow-seconds", "2"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        han = time.time() + 20
        while True:
            try:
                urllib.request.urlopen(cls.goc + "/api/nhat-ky", timeout=2).read()
                break
            except OSError:
                if time.time() > han:
                    raise
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.srv.terminate()
        cls.srv.wait(5)
        subprocess.run(["rm", "-rf", str(cls.tmp)])

    def hoi(self, method, duong, than=None, dau=None):
        du_lieu = None if than is None else (than if isinstance(than, bytes) else json.dumps(than).encode())
        yc = urllib.request.Request(self.goc + duong, data=du_lieu, method=method, headers=dau or {})
        try:
            with urllib.request.urlopen(yc, timeout=10) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def che_do(self, ten):
        self.assertEqual(self.hoi("POST", "/api/thu/cap-nhat", {"mode": ten})[0], 200)
        self.addCleanup(self.hoi, "POST", "/api/thu/cap-nhat", {"mode": "normal"})

    def kiem_chu_ky(self, du_lieu, chu_ky):
        d = Path(tempfile.mkdtemp(dir=self.tmp))
        (d / "a").write_bytes(du_lieu)
        (d / "a.minisig").write_text(chu_ky)
        return subprocess.run(["minisign", "-V", "-q", "-p", self.pub, "-m", d / "a"], capture_output=True).returncode

    def test_diem_cap_nhat_theo_phien_ban(self):
        cases = [  # running version (as the app sends it), expected status
            ("0.1.26", 200), ("0.1.27", 204), ("0.2.0", 204), ("0.1.27-beta.1", 200),
            ("0.1.27%2Bbuild.5", 204), ("0.1.26%2Bbuild.5", 200), ("khong-phai", 204)]
        for ban, ma in cases:
            with self.subTest(ban=ban):
                m, than, _ = self.hoi("GET", "/update/linux/x86_64/" + ban)
                self.assertEqual(m, ma)
                if ma == 200:
                    d = json.loads(than)
                    self.assertEqual(d["version"], "0.1.27")
                    self.assertEqual(d["platforms"]["linux-x86_64"]["signature"], self.chu_ky)

    def test_che_do(self):
        cases = [  # mode, status, check of the body
            ("204", 204, None),
            ("500", 500, None),
            ("notjson", 200, lambda b: self.assertRaises(ValueError, json.loads, b)),
            ("nosig", 200, lambda b: self.assertNotIn("signature", json.loads(b)["platforms"]["linux-x86_64"])),
            ("toplevel", 200, lambda b: self.assertEqual(
                (json.loads(b)["url"], json.loads(b)["signature"], "platforms" in json.loads(b)),
                (self.goc + "/tai/" + self.tep.name, self.chu_ky, False))),
            ("always", 200, lambda b: self.assertEqual(json.loads(b)["version"], "0.1.27")),
        ]
        for ten, ma, kiem in cases:
            with self.subTest(mode=ten):
                self.che_do(ten)
                ban = "0.1.30" if ten == "always" else "0.1.26"
                m, than, _ = self.hoi("GET", "/update/linux/x86_64/" + ban)
                self.assertEqual(m, ma)
                if kiem:
                    kiem(than)

    def test_ban_va_cho_dung_phien_ban(self):
        cases = [  # running version, patch set announced
            ("0.1.26", self.va["0.1.26"]), ("0.1.25", self.va["0.1.25"]), ("0.1.24", None),
            ("0.1.26%2Bbuild.5", None)]
        for ban, va in cases:
            with self.subTest(ban=ban):
                nen_tang = json.loads(self.hoi("GET", "/update/linux/x86_64/" + ban)[1])["platforms"]["linux-x86_64"]
                self.assertEqual(nen_tang.get("patch"), va)
                self.assertNotIn("patches", nen_tang, "only the asking version's patch set travels")

    def test_tep_ban_va(self):
        doi_tuong = "%064x" % 26
        goc = (self.releases / "va" / doi_tuong).read_bytes()
        cases = [  # mode, path under /tai/, status, body (None: any), changed from the file
            ("normal", "va/" + doi_tuong, 200, goc),
            ("normal", "va/Kestrova-0.1.27-tu-0.1.26.json", 200, b'{"from": "0.1.26"}'),
            ("normal", "va/../latest.json", 404, None),
            ("normal", "va/va/" + doi_tuong, 404, None),
            ("normal", "va/.an", 404, None),
            ("missing", "va/" + doi_tuong, 200, goc),
            ("badpatch", "va/Kestrova-0.1.27-tu-0.1.26.json", 200, b'{"from": "0.1.26"}'),
            ("badpatch", self.tep.name, 200, self.tep.read_bytes()),
        ]
        for che_do, duong, ma, than in cases:
            with self.subTest(mode=che_do, duong=duong):
                self.che_do(che_do)
                m, nhan, _ = self.hoi("GET", "/tai/" + duong)
                self.assertEqual(m, ma)
                if than is not None:
                    self.assertEqual(nhan, than)
        self.che_do("badpatch")
        hong = self.hoi("GET", "/tai/va/" + doi_tuong)[1]
        self.assertEqual((len(hong), sum(a != b for a, b in zip(hong, goc))), (len(goc), 1), "one byte changed")

    def test_ban_va_cham_roi_im(self):
        self.che_do("slowpatch")
        yc = urllib.request.Request(self.goc + "/tai/va/" + "%064x" % 26)
        with urllib.request.urlopen(yc, timeout=10) as r:
            self.assertEqual(len(r.read(16)), 16)
            r.fp.raw._sock.settimeout(1)
            self.assertRaises(OSError, r.read, 1)

    def test_chu_ky_that_va_hong(self):
        du_lieu = self.hoi("GET", "/tai/" + self.tep.name)[1]
        self.assertEqual(self.kiem_chu_ky(du_lieu, self.chu_ky), 0)
        self.che_do("badsig")
        hong = json.loads(self.hoi("GET", "/update/linux/x86_64/0.1.26")[1])["platforms"]["linux-x86_64"]["signature"]
        self.assertNotEqual(hong, self.chu_ky)
        self.assertEqual(hong.splitlines()[0], self.chu_ky.splitlines()[0])
        self.assertNotEqual(self.kiem_chu_ky(du_lieu, hong), 0)
        self.che_do("badarchive")
        m, sai, dau = self.hoi("GET", "/tai/" + self.tep.name)
        self.assertEqual((m, len(sai), int(dau["Content-Length"])), (200, len(du_lieu), len(du_lieu)))
        self.assertNotEqual(self.kiem_chu_ky(sai, self.chu_ky), 0)

    def test_tai_chi_trong_thu_muc(self):
        for ten in ("..%2Flatest.json", "../latest.json", ".hidden", "khong-co.tar.gz", ""):
            with self.subTest(ten=ten):
                self.assertEqual(self.hoi("GET", "/tai/" + ten)[0], 404)
        self.che_do("missing")
        self.assertEqual(self.hoi("GET", "/tai/" + self.tep.name)[0], 404)

    def test_cham(self):
        self.che_do("slow")
        bat_dau = time.time()
        self.assertEqual(self.hoi("GET", "/update/linux/x86_64/0.1.26")[0], 200)
        self.assertGreaterEqual(time.time() - bat_dau, 1.9)

    def test_ghi_lai_yeu_cau(self):
        self.hoi("POST", "/api/thu/cap-nhat", {"xoa_nhat_ky": True})
        self.hoi("GET", "/update/linux/aarch64/0.1.26%2Bx", {}, None)
        self.hoi("GET", "/tai/" + self.tep.name)
        tt = json.loads(self.hoi("GET", "/api/thu/cap-nhat")[1])
        yc = tt["yeu_cau"][-1]
        self.assertEqual((yc["target"], yc["arch"], yc["version"], yc["ma"]), ("linux", "aarch64", "0.1.26+x", 204))
        self.assertEqual((tt["tai"][-1]["ma"], tt["tai"][-1]["xong"]), (200, True))

    def test_bao_may_chay_so_token(self):
        self.hoi("DELETE", "/api/may-chay")
        bao = lambda tk: self.hoi("POST", "/api/may-chay/bao", {"nut": "n1", "pid": 42},
                                  {"Authorization": "Bearer " + tk} if tk else {})[0]
        self.assertEqual(bao("bi-mat-1"), 401)  # no luu_may seen yet
        self.hoi("POST", "/api/may-chay/dang-ky", {"nut": "n1", "token": "bi-mat-1"})
        self.assertEqual([bao("bi-mat-1"), bao("khac"), bao(None)], [200, 401, 401])
        m, than, _ = self.hoi("GET", "/api/may-chay")
        d = json.loads(than)
        self.assertNotIn(b"bi-mat-1", than)
        self.assertEqual([b["token_khop"] for b in d["bao"]], [False, True, False, False])
        self.assertEqual((d["nut"]["n1"]["so_lan"], d["nut"]["n1"]["pid"]), (4, 42))

    def test_giao_thuc_may_chay(self):
        """The server's side of the runner protocol: jobs by long-poll for the
        saved node, the first result of a job stands, the token is checked."""
        self.hoi("POST", "/api/may-chay/dang-ky", {"nut": "n2", "token": "bi-mat-2"})
        xac = {"Authorization": "Bearer bi-mat-2"}
        for dau in ({}, {"Authorization": "Bearer khac"}):
            self.assertEqual(self.hoi("POST", "/api/may-chay/viec", {"nut": "n2", "cho": 0}, dau)[0], 401)
        self.assertEqual(json.loads(self.hoi("POST", "/api/may-chay/viec", {"nut": "n2", "cho": 0}, xac)[1]),
                         {"viec": [], "gioi_han": 10})
        self.hoi("POST", "/api/ho-so", {"id": "hs-1", "ten": "Mot", "dia_chi": "https://a.example/", "proxy": ""})
        vid = json.loads(self.hoi("POST", "/api/ho-so/hs-1/mo", {})[1])["id"]
        m, than, _ = self.hoi("POST", "/api/may-chay/viec", {"nut": "n2", "cho": 5}, xac)
        self.assertEqual(json.loads(than)["viec"], [{"id": vid, "loai": "mo", "ho_so": "hs-1",
                                                      "dia_chi": "https://a.example/"}])
        self.assertEqual(self.hoi("POST", "/api/may-chay/viec", {"nut": "khac", "cho": 0}, xac)[1],
                         b'{"viec": [], "gioi_han": 10}', "another node's poll gets nothing")
        for ok in (True, False):
            self.hoi("POST", "/api/may-chay/ket-qua", {"nut": "n2", "id": vid, "ok": ok, "ket_qua": {"id": "hs-1"}}, xac)
        self.assertIs(json.loads(self.hoi("GET", "/api/may-chay/ket-qua?id=" + vid)[1])["ok"], True)
        self.hoi("POST", "/api/may-chay/bao", {"nut": "n2", "pid": 1, "ho_so": [
            {"id": "hs-1", "trang_thai": "mo", "devtools": "ws://127.0.0.1:9/devtools/browser/x"}]}, xac)
        bang = json.loads(self.hoi("GET", "/api/ho-so")[1])
        self.assertEqual([(h["id"], h["trang_thai"]["trang_thai"]) for h in bang["ho_so"]], [("hs-1", "mo")])
        self.assertNotIn(b"bi-mat-2", self.hoi("GET", "/api/may-chay")[1] + self.hoi("GET", "/api/ho-so")[1])

    def test_ho_so_sau_proxy(self):
        """A profile behind a proxy: the job carries the credentials, time zone
        and location to the runner; the panel never gets the password back; the
        proxy check asks the runner to fetch this server's echo."""
        self.hoi("POST", "/api/may-chay/dang-ky", {"nut": "n3", "token": "bi-mat-3"})
        xac = {"Authorization": "Bearer bi-mat-3"}
        proxy = "socks5://khach:M%40t-kh%E1%BA%A9u@10.0.0.9:1080"
        vi_tri = {"vi_do": 21.03, "kinh_do": 105.85, "do_chinh_xac": 20}
        m, than, _ = self.hoi("POST", "/api/ho-so", {"id": "hs-p", "ten": "P", "proxy": proxy, "mui_gio": "Asia/Tokyo",
                                                     "vi_tri": vi_tri})
        self.assertEqual(json.loads(than)["proxy"], "socks5://khach:***@10.0.0.9:1080")
        self.assertNotIn(b"M%40t", self.hoi("GET", "/api/ho-so")[1])
        vid = json.loads(self.hoi("POST", "/api/ho-so/hs-p/mo", {})[1])["id"]
        kid = json.loads(self.hoi("POST", "/api/ho-so/hs-p/kiem-tra-proxy", {})[1])["id"]
        viec = json.loads(self.hoi("POST", "/api/may-chay/viec", {"nut": "n3", "cho": 5}, xac)[1])["viec"]
        self.assertEqual(viec, [{"id": vid, "loai": "mo", "ho_so": "hs-p", "proxy": proxy, "mui_gio": "Asia/Tokyo",
                                 "vi_tri": vi_tri},
                                {"id": kid, "loai": "kiem_tra_proxy", "proxy": proxy,
                                 "dia_chi": self.goc + "/thu/ip"}])
        self.assertEqual(json.loads(self.hoi("GET", "/thu/ip")[1]), {"ip": "127.0.0.1"})
        self.hoi("POST", "/api/ho-so", {"id": "hs-k", "ten": "K"})
        self.assertEqual(self.hoi("POST", "/api/ho-so/hs-k/kiem-tra-proxy", {})[0], 409, "no proxy to check")
        for hid in ("hs-p", "hs-k"):
            self.hoi("DELETE", "/api/ho-so/" + hid)
        self.assertEqual([h["id"] for h in json.loads(self.hoi("GET", "/api/ho-so")[1])["ho_so"]
                          if h["id"] in ("hs-p", "hs-k")], [])

    def test_cua_cuc_bo(self):
        """The runner's question before a local open or cookie import: refused
        for a profile the catalog lacks or whose switch is off, answered with
        the catalog's options (the proxy's password included) once allowed;
        every question is kept for the panel; cookie jobs carry their fields."""
        self.hoi("POST", "/api/may-chay/dang-ky", {"nut": "n4", "token": "bi-mat-4"})
        xac = {"Authorization": "Bearer bi-mat-4"}
        proxy = "http://u:p%40ss@10.0.0.7:3128"
        self.hoi("POST", "/api/ho-so", {"id": "hs-c", "ten": "C", "proxy": proxy, "dong_bo": True})
        hoi = lambda hid, dau=xac: self.hoi("POST", "/api/may-chay/cuc-bo",
                                            {"nut": "n4", "ho_so": hid, "lam": "mo", "yeu_cau": {}}, dau)
        self.assertEqual(hoi("hs-c", {})[0], 401)
        self.assertEqual(json.loads(hoi("hs-c")[1]), {"loi": "trung tam khong cho dung ho so nay tu cua cuc bo"})
        self.assertEqual(json.loads(hoi("khong-co")[1]), {"loi": "ho so khong co trong trung tam"})
        m, than, _ = self.hoi("POST", "/api/ho-so/hs-c/cuc-bo", {"cho_phep": True})
        self.assertEqual((m, json.loads(than)["cho_cuc_bo"]), (200, True))
        self.assertNotIn(b"p%40ss", than)
        self.assertEqual(json.loads(hoi("hs-c")[1]), {"tuy_chon": {"proxy": proxy, "dong_bo": True}})
        self.hoi("POST", "/api/ho-so/hs-c/cuc-bo", {"cho_phep": False})
        self.assertIn("loi", json.loads(hoi("hs-c")[1]))
        ds = json.loads(self.hoi("GET", "/api/may-chay/cuc-bo")[1])["hoi"]
        self.assertEqual([(h["ho_so"], h["cho_phep"]) for h in ds if h["nut"] == "n4"],
                         [("hs-c", False), ("khong-co", False), ("hs-c", True), ("hs-c", False)])
        xid = json.loads(self.hoi("POST", "/api/ho-so/hs-c/xuat-cookie", {"dinh_dang": "netscape"})[1])["id"]
        nid = json.loads(self.hoi("POST", "/api/ho-so/hs-c/nhap-cookie",
                                  {"dinh_dang": "header", "du_lieu": "a=1", "dia_chi": "https://a.example/"})[1])["id"]
        viec = json.loads(self.hoi("POST", "/api/may-chay/viec", {"nut": "n4", "cho": 5}, xac)[1])["viec"]
        self.assertEqual(viec, [{"id": xid, "loai": "xuat_cookie", "ho_so": "hs-c", "dinh_dang": "netscape",
                                 "dong_bo": True},
                                {"id": nid, "loai": "nhap_cookie", "ho_so": "hs-c", "dinh_dang": "header",
                                 "du_lieu": "a=1", "dia_chi": "https://a.example/", "dong_bo": True}])
        self.hoi("DELETE", "/api/ho-so/hs-c")

    def test_viec_theo_trang_va_nhat_ky(self):
        a = json.loads(self.hoi("POST", "/api/viec", {"ten": "ten_may"})[1])["id"]
        b = json.loads(self.hoi("POST", "/api/viec", {"hanh_dong": "thu", "trang": "khung"})[1])["id"]
        self.assertEqual([v["id"] for v in json.loads(self.hoi("GET", "/api/viec?trang=chinh")[1])], [a])
        self.assertEqual(json.loads(self.hoi("GET", "/api/viec?trang=chinh")[1]), [])
        self.assertEqual([v["id"] for v in json.loads(self.hoi("GET", "/api/viec?trang=khung")[1])], [b])
        self.hoi("DELETE", "/api/nhat-ky")
        self.hoi("POST", "/api/nhat-ky", {"loai": "tra-loi", "ten": "ten_may", "gia-tri": "may"})
        ds = json.loads(self.hoi("GET", "/api/nhat-ky")[1])
        self.assertEqual([(m["loai"], m["gia-tri"], m["so"] > 0) for m in ds], [("tra-loi", "may", True)])
        self.assertEqual(self.hoi("POST", "/api/nhat-ky", b"[1]")[0], 400)

    def test_trang_dung_nguon_khac(self):
        m, than, _ = self.hoi("GET", "/")
        self.assertEqual(m, 200)
        for lenh in ("cap_nhat_xem", "dau_may", "ten_may", "xem_may", "luu_may", "may_chay_song", "khoi_dong_lai",
                     "may-chay-doi", "cap-nhat-san", "deep-link://new-url", "/khung", "/api/viec"):
            self.assertIn(lenh.encode(), than)
        for duong in ("/khung", "/khac"):
            self.assertEqual(self.hoi("GET", duong)[0], 200)
        # Listens on loopback only.
        nghe = []
        for bang in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(bang) as f:
                for dong in f.read().splitlines()[1:]:
                    cot = dong.split()
                    dia_chi, cong = cot[1].split(":")
                    if int(cong, 16) == self.cong and cot[3] == "0A":
                        nghe.append(dia_chi)
        self.assertEqual(nghe, ["0100007F"])


class PhatHanh(unittest.TestCase):
    """The release tool refuses what clients would refuse, before anything is signed."""

    def setUp(self):
        self.cong_cu = os.environ.get("KV_CONG_CU_GOI")
        if not self.cong_cu or not Path(self.cong_cu).exists():
            self.skipTest("needs the built kv-bundle tool (KV_CONG_CU_GOI)")
        self.ra = Path(tempfile.mkdtemp(prefix="kv-ph-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.ra)])

    def chay(self, *doi_so, khoa=None):
        env = dict(os.environ)
        if khoa:
            env["KV_KHOA_CONG_KHAI"], env["KV_KHOA_BI_MAT"] = str(khoa[0]), str(khoa[1])
        return subprocess.run([str(NGUON / "tools" / "phat-hanh.sh"), *doi_so], capture_output=True, text=True,
                              env=env, timeout=300)

    def test_tu_choi_phien_ban_sai(self):
        # The client's parser decides: some of these pass a plain pattern match.
        for ban in ("1.2", "01.2.3", "1.2.3-01", "1.2.3-", "v1.2.3", "1.2.3+", "1.2.3-a..b"):
            with self.subTest(ban=ban):
                r = self.chay(ban, str(self.ra / "ra"))
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("not a semantic version", r.stderr)
                self.assertFalse((self.ra / "ra").exists(), "nothing is written")

    def test_goi_phai_noi_dung_phien_ban(self):
        app = Path(os.environ.get("KV_APP", ""))
        if not (app / "Contents" / "Info.plist").exists():
            self.skipTest("needs the built bundle (KV_APP)")
        khoa = minisign_khoa(self.ra)
        hien = json.loads((NGUON / "ung-dung.json").read_text())["version"]
        r = self.chay("--goi", str(app), "9.9.9", str(self.ra / "sai"), khoa=khoa)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Info.plist says short-version %s, not 9.9.9" % hien, r.stderr)
        self.assertFalse((self.ra / "sai").exists(), "nothing is signed")

        r = self.chay("--goi", str(app), hien, str(self.ra / "dung"), khoa=khoa)
        self.assertEqual(r.returncode, 0, r.stderr)
        tra_loi = json.loads((self.ra / "dung" / "latest.json").read_text())
        self.assertEqual(tra_loi["version"], hien)
        tep = self.ra / "dung" / ("Kestrova-%s.tar.gz" % hien)
        subprocess.run(["minisign", "-V", "-q", "-p", str(khoa[0]), "-m", str(tep)], check=True)
        ten = subprocess.run(["tar", "-tzf", str(tep)], capture_output=True, text=True, check=True).stdout.split()
        self.assertIn("Kestrova.app/Contents/Info.plist", ten)
