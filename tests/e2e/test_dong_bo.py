"""Synced profiles: two runners (machines A and B, each with its own KV_HOME
and node id) against the stand-in server's sync store, with real headless
Chromium. One profile goes back and forth through every path: lease, round
trip, unchanged reopen, a stored chunk corrupted, a runner killed mid-upload
and restarted, a conflict; then the store is searched for secrets."""
import base64
import contextlib
import glob
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from khung_thu import APP, _cong_trong, _dang_nghe, bat_trung_tam_dong_bo, cho  # noqa: E402
from test_kho_dong_bo import KhoS3, ceph, lenh_s3  # noqa: E402

TOKEN = "token-dong-bo-bi-mat-7f3a"
MAT_KHAU_PROXY = "mk-proxy-bi-mat-41c9"
HS = "hs-dong-bo"
NODE = APP / "Contents" / "MacOS" / "node"
MAY_CHAY = APP / "Contents" / "Resources" / "may-chay"


def noi_dung(thu_muc):
    """Every file under thu_muc with the hash of its content."""
    ra = {}
    for goc, _, tep in os.walk(thu_muc):
        for t in tep:
            p = os.path.join(goc, t)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    ra[os.path.relpath(p, thu_muc)] = hashlib.sha256(f.read()).hexdigest()
    return ra


class May:
    """One machine: a runner process with its own home and node id."""

    def __init__(self, goc, nut, tmp):
        self.goc, self.nut = goc, nut
        self.home = tmp / nut
        self.home.mkdir()
        self.proc = None
        self.lan = 0

    @property
    def ho_so(self):
        return self.home / "ho-so" / HS

    def bat(self):
        self.lan += 1
        env = {k: v for k, v in os.environ.items() if not k.startswith("KV_")}
        env.update(KV_TRUNG_TAM_URL=self.goc, KV_NUT=self.nut, KV_TOKEN=TOKEN, KV_HOME=str(self.home))
        log = open(self.home.parent / ("%s-%d.log" % (self.nut, self.lan)), "wb")
        self.proc = subprocess.Popen([str(NODE), str(MAY_CHAY / "src" / "index.js")], env=env,
                                     stdout=log, stderr=subprocess.STDOUT)

    def dung(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)


class DongBo(unittest.TestCase):
    S3 = None  # (endpoint, key, secret): chunks in that object store instead of the directory

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="kv-dong-bo-"))
        cls.kho = cls.tmp / "kho"
        them, moi_truong, cls.kho_s3 = [], None, None
        if cls.S3:
            bucket = "kv-e2e-%d-%d" % (os.getpid(), int.from_bytes(os.urandom(3), "big"))
            them, moi_truong = lenh_s3(cls.S3, bucket)
            cls.kho_s3 = KhoS3(cls.S3[0], bucket, cls.S3[1], cls.S3[2])
        with open(cls.tmp / "trung-tam.log", "wb") as log:
            cls.srv, cls.goc = bat_trung_tam_dong_bo(cls.kho, "may-a", TOKEN, them, log=log, env=moi_truong)
        cls.ttl_goc = cls.api("GET", "/api/thu/dong-bo")["ttl"]
        cls.a = May(cls.goc, "may-a", cls.tmp)
        cls.b = May(cls.goc, "may-b", cls.tmp)
        cls.a.bat()
        cls.b.bat()

    @classmethod
    def tearDownClass(cls):
        for m in (cls.a, cls.b):
            m.dung()
        cls.srv.terminate()
        cls.srv.wait(5)
        if not os.environ.get("KV_GIU"):  # KV_GIU=1 keeps the homes, store and logs for a look
            subprocess.run(["rm", "-rf", str(cls.tmp)])

    # -------------------------------------------------------- helpers

    @classmethod
    def api(cls, method, duong, than=None, dau=None):
        du_lieu = json.dumps(than).encode() if than is not None else None
        yc = urllib.request.Request(cls.goc + duong, data=du_lieu, method=method, headers=dau or {})
        with urllib.request.urlopen(yc, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def cho(self, dieu_kien, timeout, mo_ta, buoc=0.1):
        return cho(dieu_kien, timeout, mo_ta, buoc)

    def viec(self, may, viec, timeout=60):
        vid = self.api("POST", "/api/may-chay/giao", {"nut": may.nut, "viec": viec})["id"]

        def co():
            try:
                return self.api("GET", "/api/may-chay/ket-qua?id=" + urllib.parse.quote(vid))
            except urllib.error.HTTPError:
                return None
        return self.cho(co, timeout, "the result of %r on %s" % (viec, may.nut))

    def cookie(self, nhan):
        """The Cookie header the page labelled nhan was loaded with."""
        def co():
            for m in self.api("GET", "/api/nhat-ky"):
                if m.get("loai") == "cookie" and m.get("ten") == nhan:
                    return m
            return None
        return self.cho(co, 30, "the page %s is loaded" % nhan)["gia-tri"]

    def mo(self, may, nhan, dat=None, **them):
        """Opens the synced profile on may at the cookie page; returns the
        job's result and the Cookie header the page saw."""
        url = "%s/thu/cookie?nhan=%s" % (self.goc, nhan) + ("&dat=%s" % dat if dat else "")
        kq = self.viec(may, dict({"loai": "mo", "ho_so": HS, "dong_bo": True, "an": True, "dia_chi": url}, **them), 120)
        return kq, (self.cookie(nhan) if kq["ok"] else None)

    def trang_thai(self, may):
        """The profile's state in may's latest report."""
        for b in reversed(self.api("GET", "/api/may-chay")["bao"]):
            if b["nut"] == may.nut:
                return next((h for h in b.get("ho_so") or [] if h.get("id") == HS), {})
        return {}

    def kho_ho_so(self):
        return self.api("GET", "/api/thu/dong-bo")["ho_so"].get(HS, {})

    def dong(self, may):
        """Closes the profile and waits until its upload has ended."""
        luc = time.time() * 1000
        kq = self.viec(may, {"loai": "dong", "ho_so": HS})
        self.assertTrue(kq["ok"], kq)
        self.cho(lambda: (self.trang_thai(may).get("dong_bo") or {}).get("luc", 0) > luc
                 and self.trang_thai(may)["dong_bo"]["giai_doan"] in ("xong", "xung-dot"), 60,
                 "%s has uploaded the profile" % may.nut)

    @staticmethod
    def them_khuc(may):
        """Random bytes in may's open profile, several chunks' worth: a session's own
        changes may go up as one or two packs, and a slowed upload must stay under way."""
        (may.ho_so / "Default").mkdir(parents=True, exist_ok=True)
        (may.ho_so / "Default" / "kv-thu-ngau-nhien").write_bytes(os.urandom(4 << 20))

    def cho_tai_len_do_dang(self, may):
        """Waits until may's runner is mid-upload with at least one chunk stored."""
        if self.kho_s3:
            # Chunks go straight to the object store: it is asked.
            truoc = len(self.cac_khuc())
            self.cho(lambda: len(self.cac_khuc()) > truoc, 30, "a chunk is stored")
        else:
            truoc = self.api("GET", "/api/thu/dong-bo")["so_khuc_gui"]
            self.cho(lambda: self.api("GET", "/api/thu/dong-bo")["so_khuc_gui"] > truoc, 30, "a chunk is stored")
        # The chunk can be stored before the report that says so reaches the server.
        self.cho(lambda: self.trang_thai(may).get("dong_bo", {}).get("giai_doan") == "tai-len", 10,
                 "%s reports its upload" % may.nut)

    def dang_mo(self, may):
        return self.trang_thai(may).get("trang_thai") in ("dang-mo", "mo", "dang-dong")

    @contextlib.contextmanager
    def buoc(self):
        """One step of the story: it starts from the profile closed on both machines and its
        lease free, and leaves it so, whatever happened in it."""
        for may in (self.a, self.b):
            self.assertIsNone(may.proc.poll(), "%s's runner is running" % may.nut)
            self.cho(lambda: not self.dang_mo(may), 15, "the profile is closed on %s" % may.nut)
        self.assertNotIn("thue", self.kho_ho_so(), "the lease is free")
        try:
            yield
        finally:
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 0, "tra_ma": None, "ttl": self.ttl_goc})
            for may in (self.a, self.b):
                if may.proc.poll() is not None:
                    may.bat()
            for may in (self.a, self.b):
                if self.dang_mo(may):
                    self.viec(may, {"loai": "dong", "ho_so": HS})
            self.cho(lambda: "thue" not in self.kho_ho_so(), 60, "the lease is given back")

    # -------------------------------------------------------- the story

    def test_ho_so_qua_lai_giua_hai_may(self):
        a, b = self.a, self.b
        # A opens first: a fresh profile with a cookie; B cannot open it meanwhile.
        kq, _ = self.mo(a, "a1", dat="tu-a")
        self.assertTrue(kq["ok"], kq)
        kq_b = self.viec(b, {"loai": "mo", "ho_so": HS, "dong_bo": True, "an": True})
        self.assertEqual((kq_b["ok"], kq_b["loi"]), (False, "ho so dang mo tren may khac (may-a)"))
        self.assertFalse(b.ho_so.exists(), "a refused open left a profile directory behind")
        self.dong(a)
        self.assertEqual(self.kho_ho_so()["phien_ban"], 1)

        with (self.subTest("round trip: A's cookie is there when B opens; B's own unsynced files are kept aside"),
              self.buoc()):
            b.ho_so.mkdir(parents=True)
            (b.ho_so / "rieng-cua-b.txt").write_text("du lieu chua dong bo")
            kq, cookie = self.mo(b, "b1")
            self.assertTrue(kq["ok"], kq)
            self.assertIn("kv=tu-a", cookie)
            self.assertFalse((b.ho_so / "rieng-cua-b.txt").exists())
            giu = kq["ket_qua"]["dong_bo"]["ban_giu"]
            self.assertEqual((Path(giu) / "rieng-cua-b.txt").read_text(), "du lieu chua dong bo")
            self.dong(b)

        with (self.subTest("reopening unchanged downloads no chunk"),
              self.buoc()):
            truoc = self.api("GET", "/api/thu/dong-bo")["byte_ve"]
            kq, cookie = self.mo(b, "b2")
            self.assertTrue(kq["ok"], kq)
            self.assertEqual(self.api("GET", "/api/thu/dong-bo")["byte_ve"], truoc)
            self.assertEqual(kq["ket_qua"]["dong_bo"]["tong"], 0)
            self.dong(b)

        with (self.subTest("a flipped byte in a stored chunk is refused; A's copy stays as it was"),
              self.buoc()):
            # Chunks B stored since A last had the profile: A needs at least one.
            tu = self.api("GET", "/api/thu/dong-bo")
            moi = [k for k, luc in self.cac_khuc().items() if luc > self.luc_a1]
            self.assertTrue(moi)
            goc = {k: self.doc_khuc(k) for k in moi}
            for k, du_lieu in goc.items():
                hong = bytearray(du_lieu)
                hong[len(hong) // 2] ^= 0x01
                self.ghi_khuc(k, bytes(hong))
            truoc = noi_dung(a.ho_so)
            kq = self.viec(a, {"loai": "mo", "ho_so": HS, "dong_bo": True, "an": True}, 120)
            self.assertFalse(kq["ok"])
            self.assertRegex(kq["loi"], r"khuc [0-9a-f]+ hong")
            self.assertEqual(noi_dung(a.ho_so), truoc)
            self.assertEqual(self.api("GET", "/api/thu/dong-bo")["ho_so"][HS]["phien_ban"], tu["ho_so"][HS]["phien_ban"])
            for k, du_lieu in goc.items():
                self.ghi_khuc(k, du_lieu)

        with (self.subTest("A's runner killed mid-upload: the server keeps its version; the next start commits"),
              self.buoc()):
            kq, cookie = self.mo(a, "a2", dat="a-lan-hai")
            self.assertTrue(kq["ok"], kq)
            self.assertIn("kv=tu-a", cookie)  # B's version, which kept A's cookie
            ban = self.kho_ho_so()["phien_ban"]
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 1.5})
            self.them_khuc(a)
            self.viec(a, {"loai": "dong", "ho_so": HS})
            self.cho_tai_len_do_dang(a)
            a.dung(signal.SIGKILL)
            self.assertEqual(self.kho_ho_so()["phien_ban"], ban)
            self.assertTrue(json.loads((a.home / "dong-bo" / "nhat-ky.json").read_text())[HS]["cho_tai_len"])
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 0})
            a.bat()
            self.cho(lambda: self.kho_ho_so().get("phien_ban") == ban + 1, 60, "A's next start commits")
            self.cho(lambda: "thue" not in self.kho_ho_so(), 20, "A gives the lease back after committing")

        with (self.subTest("SIGTERM mid-upload: the runner ends within 3 s; an outage at the next start is waited out"),
              self.buoc()):
            kq, cookie = self.mo(a, "a2b", dat="a-lan-bon")
            self.assertTrue(kq["ok"], kq)
            self.assertIn("kv=a-lan-hai", cookie)
            ban = self.kho_ho_so()["phien_ban"]
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 1.5})
            self.them_khuc(a)
            self.viec(a, {"loai": "dong", "ho_so": HS})
            self.cho_tai_len_do_dang(a)
            bat_dau = time.time()
            a.proc.send_signal(signal.SIGTERM)
            a.proc.wait(10)
            self.assertLess(time.time() - bat_dau, 3.0)
            self.assertTrue(json.loads((a.home / "dong-bo" / "nhat-ky.json").read_text())[HS]["cho_tai_len"])
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 0, "tra_ma": 503})
            a.bat()
            self.cho(lambda: (self.trang_thai(a).get("dong_bo") or {}).get("giai_doan") == "cho-tai-len", 20,
                     "A waits for the store to come back")
            # A keeps asking and keeps its upload pending, through refusals.
            bi_ep = self.api("GET", "/api/thu/dong-bo")["so_bi_ep"]
            self.cho(lambda: self.api("GET", "/api/thu/dong-bo")["so_bi_ep"] > bi_ep, 30, "A asks the store again")
            self.assertTrue(json.loads((a.home / "dong-bo" / "nhat-ky.json").read_text())[HS]["cho_tai_len"],
                            "the upload is still pending in A's journal")
            self.api("POST", "/api/thu/dong-bo", {"tra_ma": None})
            self.cho(lambda: self.kho_ho_so().get("phien_ban") == ban + 1, 60, "A commits once the store is back")

        with (self.subTest("conflict: A away past its lease, B commits, A's copy is kept aside and reported"),
              self.buoc()):
            self.api("POST", "/api/thu/dong-bo", {"ttl": 2})
            kq, cookie = self.mo(a, "a3", dat="a-lan-ba")
            self.assertTrue(kq["ok"], kq)
            self.assertIn("kv=a-lan-bon", cookie)
            ban = self.kho_ho_so()["phien_ban"]
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 1.5})
            self.them_khuc(a)
            self.viec(a, {"loai": "dong", "ho_so": HS})
            self.cho_tai_len_do_dang(a)
            a.dung(signal.SIGKILL)
            cua_a = noi_dung(a.ho_so)
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 0})
            # A's lease runs out; B gets the last committed version whole.
            kq, cookie = self.cho(lambda: (lambda k: k if k[0]["ok"] else None)(self.mo(b, "b3-%d" % time.time())),
                                  20, "B can open once A's lease has expired", buoc=0.5)
            self.assertIn("kv=a-lan-bon", cookie)
            self.viec(b, {"loai": "dong", "ho_so": HS})
            self.cho(lambda: self.kho_ho_so().get("phien_ban") == ban + 1, 60, "B commits")
            a.bat()
            tt = self.cho(lambda: self.trang_thai(a).get("trang_thai") == "xung-dot" and self.trang_thai(a), 60,
                          "A reports the conflict")
            x = tt["xung_dot"]
            self.assertEqual((x["ban_may"]["goc"], x["ban_trung_tam"]["phien_ban"]), (ban, ban + 1))
            self.assertEqual(self.kho_ho_so()["phien_ban"], ban + 1, "A's copy was not committed over B's")
            self.assertEqual(noi_dung(x["ban_may"]["ban_sao"]), cua_a, "A's copy is kept whole")
            self.assertFalse(a.ho_so.exists(), "nothing is left where the profile opens")
            # The central page's panel (A is the node it shows) names both versions.
            o = self.o_bang(b, 5, "xung đột")
            self.assertIn("máy này sửa từ phiên bản %d" % ban, o)
            self.assertIn("trung tâm: phiên bản %d" % (ban + 1), o)
            # B's version is the one that opens next, on A too; this time through
            # a proxy with a password, which must not reach the store.
            cong = _cong_trong()
            proxy = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(cong), "-u", "nguoi",
                                      "-P", MAT_KHAU_PROXY], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.cho(lambda: _dang_nghe(cong), 10, "microsocks listens")
                kq, cookie = self.mo(a, "a4", dat="qua-proxy",
                                     proxy="socks5://nguoi:%s@127.0.0.1:%d" % (MAT_KHAU_PROXY, cong))
                self.assertTrue(kq["ok"], kq)
                self.assertIn("kv=a-lan-bon", cookie)
                ban = self.kho_ho_so()["phien_ban"]
                self.dong(a)
                self.assertEqual(self.kho_ho_so()["phien_ban"], ban + 1)
            finally:
                proxy.terminate()
                proxy.wait(5)

        with (self.subTest("no secret in the store, raw or decrypted"),
              self.buoc()):
            self.kiem_bi_mat()

    def o_bang(self, may, cot, chu):
        """The text of a cell of the synced profile's row in the central page's
        panel, once it contains chu; the page runs in a plain profile on may."""
        kq = self.viec(may, {"loai": "mo", "ho_so": "hs-bang", "an": True, "dia_chi": self.goc + "/"})
        self.assertTrue(kq["ok"], kq)
        try:
            def doc():
                vid = self.api("POST", "/api/viec", {"hanh_dong": "doc", "trang": "chinh",
                                                     "chon": '#bang-ho-so tr[data-id="%s"] td:nth-child(%d)' % (HS, cot)})["id"]
                m = self.cho(lambda: [m for m in self.api("GET", "/api/nhat-ky") if m.get("id") == vid], 10,
                             "the page reads the panel")
                return m[0]["gia-tri"] if chu in (m[0]["gia-tri"] or "") else None
            return self.cho(doc, 20, "the panel shows %r" % chu)
        finally:
            self.viec(may, {"loai": "dong", "ho_so": "hs-bang"})

    # The store's chunks of the profile, whichever store keeps them.
    def cac_khuc(self):
        """{name: time stored}."""
        if self.kho_s3:
            return self.kho_s3.cac_khuc(HS)
        return {os.path.basename(p): os.path.getmtime(p) for p in glob.glob(str(self.kho / "khuc" / HS / "*"))}

    def doc_khuc(self, ten):
        if self.kho_s3:
            with urllib.request.urlopen(self.kho_s3.url("GET", HS, ten), timeout=10) as r:
                return r.read()
        return (self.kho / "khuc" / HS / ten).read_bytes()

    def ghi_khuc(self, ten, du_lieu):
        """Replaces a stored chunk behind the server's back (a fault)."""
        if self.kho_s3:
            self.kho_s3.xoa(HS, ten)
            self.assertEqual(self.kho_s3.ghi(HS, ten, du_lieu), 200)
        else:
            (self.kho / "khuc" / HS / ten).write_bytes(du_lieu)

    @property
    def luc_a1(self):
        # The time A's first commit landed: everything stored later is B's or newer.
        db = sqlite3.connect(str(self.kho / "dong-bo.sqlite"))
        try:
            return db.execute("SELECT luc FROM ban WHERE ho_so = ? AND phien_ban = 1", (HS,)).fetchone()[0]
        finally:
            db.close()

    def kiem_bi_mat(self):
        db = sqlite3.connect(str(self.kho / "dong-bo.sqlite"))
        try:
            khoa = db.execute("SELECT khoa FROM ho_so WHERE id = ?", (HS,)).fetchone()[0]
            manifest = db.execute("SELECT phien_ban, manifest FROM ban WHERE ho_so = ?", (HS,)).fetchall()
        finally:
            db.close()
        bi_mat = [TOKEN.encode(), MAT_KHAU_PROXY.encode(), MAT_KHAU_PROXY.encode("utf-16-le"), khoa,
                  base64.b64encode(khoa), khoa.hex().encode()]
        self.assertTrue(manifest)
        ra = self.tmp / "khuc-ra"
        ra.mkdir(exist_ok=True)
        khuc = []
        for k in self.cac_khuc():
            (ra / k).write_bytes(self.doc_khuc(k))
            khuc.append(str(ra / k))
        self.assertTrue(khuc)
        thu_muc = self.tmp / "manifest"
        thu_muc.mkdir(exist_ok=True)
        tep_manifest = {}
        for phien_ban, m in manifest:
            tep_manifest[str(thu_muc / str(phien_ban))] = phien_ban
            (thu_muc / str(phien_ban)).write_bytes(m)
        # Decrypted with the runner's own code: each chunk checked against its name, each
        # manifest under its profile and version.
        ma = ("const {taoKhoa, moKhuc} = require(%s); const {moGoiManifest} = require(%s);"
              "const fs = require('fs'); const path = require('path');"
              "const d = JSON.parse(process.argv[1]); const k = taoKhoa(Buffer.from(d.khoa, 'base64'));"
              "for (const p of d.khuc) fs.writeFileSync(p + '.ro', moKhuc(k, path.basename(p), fs.readFileSync(p)));"
              "for (const [p, v] of Object.entries(d.manifest))"
              "  fs.writeFileSync(p + '.ro', moGoiManifest(k, fs.readFileSync(p), d.hs, v));"
              % (json.dumps(str(MAY_CHAY / "src" / "ma-hoa.js")), json.dumps(str(MAY_CHAY / "src" / "dong-bo"))))
        subprocess.run([str(NODE), "-e", ma, json.dumps({"khoa": base64.b64encode(khoa).decode(), "hs": HS,
                                                          "khuc": khuc, "manifest": tep_manifest})], check=True)
        for p in tep_manifest:
            self.assertIn(b'"', Path(p + ".ro").read_bytes(), "a manifest decrypts to its JSON")
        for p in khuc + list(tep_manifest):
            for duong in (p, p + ".ro"):
                du_lieu = Path(duong).read_bytes()
                for s in bi_mat:
                    self.assertNotIn(s, du_lieu, "a secret in %s" % duong)
            os.unlink(p + ".ro")


@unittest.skipUnless(ceph(), "needs a Ceph gateway (KV_CEPH, scripts/ceph.sh)")
class DongBoS3(DongBo):
    """The same story, with the chunks in Ceph's S3 gateway."""
    S3 = ceph()


if __name__ == "__main__":
    unittest.main()
