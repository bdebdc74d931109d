"""A power cut at a synced profile's close, with real headless Chromium:
machine A's home (its profiles, journal and caches) is on kv-dia-quen, a
file system that drops at a cut whatever was never flushed. A is cut right
after its close has committed (the browser's last writes may still sit in
the page cache), and again in the middle of a close's upload. Each time A's
next start must recover, A's copy must be the version the server holds, and
machine B must open that version whole."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_dong_bo as td  # noqa: E402  (as a module: its test class is not run twice)
from khung_thu import bat_trung_tam_dong_bo  # noqa: E402

HS = td.HS


class DiaQuen:
    """A kv-dia-quen mount of nen at diem."""

    def __init__(self, nen, diem):
        nhi_phan = os.environ.get("KV_DIA_QUEN")
        if not nhi_phan or not os.path.exists(nhi_phan):
            raise RuntimeError("KV_DIA_QUEN does not name kv-dia-quen (%r)" % nhi_phan)
        self.nen, self.diem = Path(nen), Path(diem)
        self.nen.mkdir(parents=True, exist_ok=True)
        self.diem.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen([nhi_phan, str(self.nen), str(self.diem)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        dong = self.proc.stdout.readline()
        if dong != b"san-sang\n":
            self.proc.kill()
            raise RuntimeError("kv-dia-quen did not mount: %s" % self.proc.stderr.read().decode())

    def _het(self, tin_hieu, cho):
        self.proc.send_signal(tin_hieu)
        ra, loi = self.proc.communicate(timeout=60)
        if self.proc.returncode != 0 or (cho and cho not in ra):
            raise RuntimeError("kv-dia-quen ended %s: %s" % (self.proc.returncode, loi.decode()))

    def cat(self):
        """The power cut: what was never flushed is gone."""
        self._het(signal.SIGUSR1, b"da-cat\n")

    def go(self):
        if self.proc.poll() is None:
            self._het(signal.SIGTERM, None)


class CatDien(unittest.TestCase):
    kho_s3 = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="kv-cat-dien-"))
        cls.kho = cls.tmp / "kho"
        cls.dia = DiaQuen(cls.tmp / "nen-a", cls.tmp / "dia-a")
        # A short lease: a runner cut before giving it back holds it only briefly.
        with open(cls.tmp / "trung-tam.log", "wb") as log:
            cls.srv, cls.goc = bat_trung_tam_dong_bo(cls.kho, "may-a", td.TOKEN, ["--sync-ttl", "6"], log=log)
        # A's home, made on the mount long before: durable.
        cls.a = td.May(cls.goc, "may-a", cls.tmp / "dia-a")
        fd = os.open(cls.tmp / "dia-a", os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        cls.b = td.May(cls.goc, "may-b", cls.tmp)
        cls.a.bat()
        cls.b.bat()

    @classmethod
    def tearDownClass(cls):
        for m in (cls.a, cls.b):
            m.dung(signal.SIGKILL)
        cls.srv.terminate()
        cls.srv.wait(5)
        cls.dia.go()
        if not os.environ.get("KV_GIU"):
            subprocess.run(["rm", "-rf", str(cls.tmp)])

    def cat_a(self):
        """A loses power: its runner dies at once, its disk forgets, and it boots again."""
        self.a.dung(signal.SIGKILL)
        self.dia.cat()
        type(self).dia = DiaQuen(self.tmp / "nen-a", self.tmp / "dia-a")
        self.a.bat()

    def a_on_dinh(self):
        """A's restart has finished what was left: nothing pending, lease free."""
        def xong():
            rec = self.nhat_ky(self.a)
            thue = self.kho_ho_so().get("thue")
            return rec is not None and not rec.get("cho_tai_len") and (thue is None or thue["con_giay"] <= 0)
        try:
            self.cho(xong, 90, "A's restart has finished its upload")
        except AssertionError as e:
            raise AssertionError("%s; A reports %r, the server %r" % (e, self.trang_thai(self.a), self.kho_ho_so()))

    def nhat_ky(self, may):
        try:
            return json.loads((may.home / "dong-bo" / "nhat-ky.json").read_text()).get(HS)
        except (OSError, ValueError):
            return None

    def test_cat_dien_khi_dong(self):
        a, b = self.a, self.b
        kq, _ = self.mo(a, "c0", dat="lan-0")
        self.assertTrue(kq["ok"], kq)
        self.dong(a)

        with self.subTest("cut right after a close committed: A's copy is the committed version"):
            kq, cookie = self.mo(a, "c1", dat="lan-1")
            self.assertTrue(kq["ok"], kq)
            self.assertIn("kv=lan-0", cookie)
            self.dong(a)
            ban = self.kho_ho_so()["phien_ban"]
            self.cat_a()
            self.a_on_dinh()
            self.assertEqual(self.nhat_ky(a)["phien_ban"], ban)
            self.assertEqual(self.kho_ho_so()["phien_ban"], ban, "A's restart committed something else")
            # A opens what it has (no download: its journal names the server's version).
            kq, cookie = self.mo(a, "c1a")
            self.assertTrue(kq["ok"], kq)
            self.assertEqual(kq["ket_qua"]["dong_bo"]["tong"], 0)
            self.assertIn("kv=lan-1", cookie)
            self.dong(a)
            kq, cookie = self.mo(b, "c1b")
            self.assertTrue(kq["ok"], kq)
            self.assertIn("kv=lan-1", cookie)
            self.dong(b)

        with self.subTest("cut in the middle of a close's upload: the next start recovers, B opens the version whole"):
            kq, cookie = self.mo(a, "c2", dat="lan-2")
            self.assertTrue(kq["ok"], kq)
            self.assertIn("kv=lan-1", cookie)
            ban = self.kho_ho_so()["phien_ban"]
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 1.5})
            self.viec(a, {"loai": "dong", "ho_so": HS})
            self.cho_tai_len_do_dang(a)
            self.cat_a()
            self.api("POST", "/api/thu/dong-bo", {"cham_khuc": 0})
            self.a_on_dinh()
            self.assertEqual(self.kho_ho_so()["phien_ban"], self.nhat_ky(a)["phien_ban"])
            self.assertGreaterEqual(self.kho_ho_so()["phien_ban"], ban)
            kq, cookie_b = self.mo(b, "c2b")
            self.assertTrue(kq["ok"], kq)
            self.dong(b)
            # What the browser had written reached the disk before the upload was cut:
            # the close flushes every file it commits, and the session is in the version.
            self.assertIn("kv=lan-2", cookie_b)
            kq, cookie_a = self.mo(a, "c2a")
            self.assertTrue(kq["ok"], kq)
            self.assertIn("kv=lan-2", cookie_a)
            self.dong(a)


# The story's helpers, shared with the sync's own end-to-end test.
for _ten in ("api", "cho", "viec", "cookie", "mo", "trang_thai", "kho_ho_so", "dong", "cho_tai_len_do_dang",
             "dang_mo"):
    setattr(CatDien, _ten, td.DongBo.__dict__[_ten])

if __name__ == "__main__":
    unittest.main()
