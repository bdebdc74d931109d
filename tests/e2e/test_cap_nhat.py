"""Self-update against the stand-in server: the start-time install and restart,
its failure paths, and the periodic check. The app runs from a private copy of
the bundle, since an install replaces the bundle it runs from."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import threading
import time
import unittest
from pathlib import Path

from khung_thu import (APP, BAN_THU, KiemThuApp, ban_gia, ban_that, phien_ban_dang_chay, phien_ban_ke_tiep,
                       giu_dung, sao_bundle)

CUA_SO_CHINH = (1280, 820)
CUA_SO_CAP_NHAT = (460, 250)


def bam(du_lieu):
    return hashlib.sha256(du_lieu).hexdigest()


# The update page's English texts (the tests run the app with LANG=C).
CHU_CAI = "Installing"
CHU_LOI = "Could not update. It will try again next time you open the app."
TIENG_ANH = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


class TheoDoiTrang(threading.Thread):
    """Records what the update page shows (the versions line, the step, the percentage and
    the note): once reached through the engine's inspector, an observer in the page keeps
    every state, so short steps are not lost between two reads."""

    GHI = """(function () {
      if (!window.__kvThay) {
        var t = window.__kvThay = [];
        var ghi = function () {
          var v = ['ban', 'buoc', 'pt', 'nho'].map(function (i) { return document.getElementById(i).textContent; });
          if (!t.length || JSON.stringify(t[t.length - 1]) !== JSON.stringify(v)) t.push(v);
        };
        ghi();
        new MutationObserver(ghi).observe(document.body, {subtree: true, childList: true, characterData: true});
      }
      return window.__kvThay;
    })()"""

    def __init__(self, p):
        super().__init__(daemon=True)
        self.p = p
        self.thay = []
        self.dung = threading.Event()

    def run(self):
        trang = None
        while not self.dung.is_set():
            try:
                if trang is None:
                    trang = self.p.thanh_tra().mo(lambda u: "cap-nhat" in u, timeout=2)
                kq = trang.chay(self.GHI)
                if kq.get("ok"):
                    self.thay = kq["v"]
            except Exception:  # the page is not there yet, or is gone
                if trang is not None:
                    trang.dong()
                trang = None
            self.dung.wait(0.1)
        if trang is not None:
            trang.dong()

    def ket_thuc(self):
        self.dung.set()
        self.join(10)
        return self.thay

    def da_thay(self, cot, dieu_kien):
        return any(dieu_kien(v[cot]) for v in self.thay)


class DoLucAn(threading.Thread):
    """Times a window's unmapping from outside the test's own waits: polls its map
    state until it is gone, keeping the last time it was seen shown and the first
    time it was seen gone."""

    def __init__(self, p, wid):
        super().__init__(daemon=True)
        self.p, self.wid = p, wid
        self.luc_thay = self.luc_mat = None
        self.loi = None
        self.dung = threading.Event()

    def run(self):
        try:
            while not self.dung.is_set():
                tt = self.p._xwininfo(self.wid)
                luc = time.time()
                if tt and tt.get("hien"):
                    self.luc_thay = luc
                elif self.luc_thay is not None:
                    self.luc_mat = luc
                    return
                self.dung.wait(0.05)
        except Exception as e:  # a window tool failed: the main thread reports it
            self.loi = e

    def ket_qua(self):
        """(last seen shown, first seen gone) once the window has gone."""
        if self.loi:
            raise self.loi
        return (self.luc_thay, self.luc_mat) if self.luc_mat else None


def ghi_tgz(goi, tep):
    """Packs a bundle directory as the release tool does."""
    subprocess.run(["tar", "-C", str(Path(goi).parent), "--owner=0", "--group=0", "--numeric-owner", "-czf",
                    str(tep), Path(goi).name], check=True)
    return Path(tep).read_bytes()


def may_khac(exe):
    """The program's ELF header rewritten for another processor (AArch64, or x86-64 on ARM)."""
    du_lieu = bytearray(Path(exe).read_bytes())
    may = int.from_bytes(du_lieu[18:20], "little")
    du_lieu[18:20] = (62 if may == 183 else 183).to_bytes(2, "little")
    Path(exe).write_bytes(bytes(du_lieu))


class CapNhatKhiMo(KiemThuApp):
    tai_giay = 6.0  # slow enough to watch the progress

    def setUp(self):
        super().setUp()
        self.thu_muc, self.moi, self.tep = ban_that()
        self.p.doi_che_do(releases=str(self.thu_muc))
        self.exe = sao_bundle(self.p.tmp / "ban")
        self.cu = bam(self.exe.read_bytes())

    def exe_trong_ban_moi(self):
        with tarfile.open(self.tep) as t:
            return bam(t.extractfile("Kestrova.app/Contents/MacOS/kv-profiler").read())

    def test_cap_nhat_va_khoi_dong_lai(self):
        hien = phien_ban_dang_chay()
        self.p.ghi_cau_hinh()
        self.p.bat_app(exe=self.exe, thanh_tra=True, them_env=TIENG_ANH)
        theo_doi = TheoDoiTrang(self.p)
        theo_doi.start()
        cn = self.p.cho_cua_so(*CUA_SO_CAP_NHAT, timeout=60)
        self.assertEqual(self.p.chuc_nang_wm(cn["id"]), 0x24,
                         "the update window may be moved and closed, not resized, minimized or maximized")
        self.assertFalse(self.p.co_cua_so(*CUA_SO_CHINH), "the main window is hidden during the update")
        self.assertEqual(self.p.may_chay(), [], "no runner while updating")
        self.p.cho(lambda: any(t["byte"] > 0 for t in self.p.cap_nhat()["tai"]), 20, "the download runs")
        time.sleep(2)
        self.p.chup("dang-tai")
        # A patch set is several downloads (its manifest, then its objects): the install
        # follows the last of them.
        self.p.cho(lambda: theo_doi.da_thay(1, lambda b: b == CHU_CAI), 60, "the page shows the installing step")
        xong = max((t for t in self.p.cap_nhat()["tai"] if t.get("xong")), key=lambda t: t["luc_xong"])
        self.p.chup("dang-cai")
        self.assertEqual(self.p.may_chay(), [], "no runner was started before the restart")
        thay = theo_doi.ket_thuc()
        self.assertIn("%s → %s" % (hien, self.moi), [v[0] for v in thay], "the versions line")
        phan_tram = [int(m.group(1)) for v in thay for m in [re.match(r"(\d+)% · ", v[2])] if m]
        self.assertTrue(phan_tram, "a progress percentage was shown: %r" % thay)
        self.assertEqual(phan_tram, sorted(phan_tram), "progress never goes back")
        self.assertFalse(theo_doi.da_thay(3, lambda n: n == CHU_LOI), "no failure text")

        # The new version starts in its place and says so once.
        tai = self.p.cho_tai_trang(so=2, timeout=90)
        self.assertGreaterEqual(tai["luc"] - xong["luc_xong"], 2.4, "1.5 s + 0.9 s of pauses after the download")
        cn = [m["gia-tri"] for m in self.p.nhat_ky(id="tu-dong", ten="cap_nhat_xem") if m["so"] > tai["so"]][0]
        self.assertEqual(cn, {"hien": self.moi, "moi": "", "vua_len": self.moi})
        self.assertEqual(self.p.tra_loi("cap_nhat_xem"), {"hien": self.moi, "moi": "", "vua_len": ""})
        self.assertFalse((self.p.du_lieu / "vua-cap-nhat.txt").exists())
        self.assertEqual(bam(self.exe.read_bytes()), self.exe_trong_ban_moi(), "the bundle was replaced")
        self.assertEqual(os.listdir(self.exe.parents[3]), ["Kestrova.app"], "no old bundle or staging is left")
        self.p.cho_may_chay()
        self.assertTrue(self.p.co_cua_so(*CUA_SO_CHINH))

        checks = self.p.cap_nhat()["yeu_cau"]
        self.assertEqual([(y["target"], y["arch"], y["version"]) for y in checks[:3]],
                         [("linux", os.uname().machine, hien)] * 2 + [("linux", os.uname().machine, self.moi)])
        self.assertIn("application/json", checks[0]["accept"] or "")
        self.p.chup("sau-khi-cap-nhat")

    def test_dong_cua_so_cap_nhat_khi_dang_tai(self):
        self.p.bat_app(exe=self.exe)
        c = self.p.cho_cua_so(*CUA_SO_CAP_NHAT, timeout=60)
        self.p.cho(lambda: any(t["byte"] > 0 for t in self.p.cap_nhat()["tai"]), 20, "the download runs")
        # Launched again mid-update: the update window comes forward and the main window stays hidden.
        lan_hai = subprocess.run([str(self.exe)], env=self.p.env(), capture_output=True, timeout=30)
        self.assertEqual(lan_hai.returncode, 0, lan_hai.stderr)
        giu_dung(lambda: not self.p.co_cua_so(*CUA_SO_CHINH), 3, "a second launch leaves the main window hidden")
        self.assertEqual(self.p.cho(lambda: self.p.cua_so_active(), 5, "a window has the focus"), c["id"],
                         "the update window has the focus")
        self.p.dong_cua_so(c["id"])
        self.p.cho(lambda: not self.p.co_cua_so(*CUA_SO_CAP_NHAT), 10, "the update window is gone")
        self.assertIsNone(self.p.app.poll(), "closing the update window ends nothing")
        tai = self.p.cho_tai_trang(so=2, timeout=90)
        cn = [m["gia-tri"] for m in self.p.nhat_ky(id="tu-dong", ten="cap_nhat_xem") if m["so"] > tai["so"]][0]
        self.assertEqual((cn["hien"], cn["vua_len"]), (self.moi, self.moi))


class CapNhatHong(KiemThuApp):
    """Every failure after the update window opened: the failure shows for 3 s,
    the main window comes back, the runner starts, no marker, the bundle stays."""

    def chay_hong(self, che_do, noi_dung, cai=False, tai_giay=2):
        """cai: the archive is signed and downloads, so the install step runs and fails."""
        hien = phien_ban_dang_chay()
        thu_muc = ban_gia(self.p.tmp / "ban-moi", phien_ban_ke_tiep(hien), noi_dung)
        # A download that outlasts the page's load, so the failure reaches the page.
        self.p.doi_che_do(mode=che_do, releases=str(thu_muc), tai_giay=tai_giay)
        exe = sao_bundle(self.p.tmp / "ban")
        cu = bam(exe.read_bytes())
        self.p.ghi_cau_hinh()
        self.p.bat_app(exe=exe, thanh_tra=True, them_env=TIENG_ANH)
        theo_doi = TheoDoiTrang(self.p)
        theo_doi.start()
        self.addCleanup(theo_doi.ket_thuc)
        cn = self.p.cho_cua_so(*CUA_SO_CAP_NHAT, timeout=60)
        do_an = DoLucAn(self.p, cn["id"])
        do_an.start()
        self.addCleanup(do_an.dung.set)
        self.assertFalse(self.p.co_cua_so(*CUA_SO_CHINH), "the main window is hidden during the update")
        if cai:
            # The marker stands while the install step shows; the failure path removes it.
            self.p.cho(lambda: theo_doi.da_thay(1, lambda b: b == CHU_CAI), 60, "the page shows the installing step")
            self.assertTrue((self.p.du_lieu / "vua-cap-nhat.txt").exists(), "the marker is written before installing")
        xong = self.p.cho(lambda: next((t for t in self.p.cap_nhat()["tai"] if "luc_xong" in t or t.get("ma") == 404),
                                       None), 30, "the download ends")
        luc_xong = xong.get("luc_xong", xong["luc_bat_dau"])
        time.sleep(max(0.0, luc_xong + 1.5 - time.time()))
        self.assertTrue(self.p.co_cua_so(*CUA_SO_CAP_NHAT), "the failure stays readable")
        self.assertEqual(self.p.may_chay(), [], "the runner waits for the failure path")
        self.p.cho(lambda: theo_doi.da_thay(3, lambda n: n == CHU_LOI), 30, "the page shows the failure text")
        self.p.cho_ve(timeout=0.5)
        self.p.chup("loi", cho_ve=False)
        c = self.p.cho_cua_so(*CUA_SO_CHINH, timeout=15)
        luc_thay, luc_mat = self.p.cho(do_an.ket_qua, 5, "the update window's unmapping is timed")
        self.assertLess(luc_mat - luc_thay, 1.0, "polled finely enough to time the unmapping")
        # Still seen shown this long after the download ended; when it went after that is unknown.
        self.assertGreaterEqual(luc_thay - luc_xong, 2.9, "3 s of failure display")
        self.assertLess(luc_thay - luc_xong, 10, "the failure display ends")
        self.assertEqual(self.p.cho(lambda: self.p.cua_so_active(), 5, "a window has the focus"), c["id"],
                         "the main window has the focus again")
        self.p.cho_may_chay()
        thay = theo_doi.ket_thuc()
        self.assertIn("%s → %s" % (hien, phien_ban_ke_tiep(hien)), [v[0] for v in thay], "the versions line")
        self.assertFalse((self.p.du_lieu / "vua-cap-nhat.txt").exists(), "no marker is left")
        self.assertEqual(bam(exe.read_bytes()), cu, "the bundle is untouched")
        self.assertEqual(os.listdir(exe.parents[3]), ["Kestrova.app"], "no staging is left")
        self.p.cho_tai_trang()
        self.assertEqual(self.p.tra_loi("cap_nhat_xem"), {"hien": hien, "moi": "", "vua_len": ""})
        time.sleep(2)
        self.assertEqual(len(self.p.cap_nhat()["tai"]), 1, "exactly one download: no retry loop")
        self.assertIsNone(self.p.app.poll())
        return thay

    def test_chu_ky_sai(self):
        self.chay_hong("badsig", os.urandom(200_000))

    def test_tep_bi_doi(self):
        self.chay_hong("badarchive", os.urandom(200_000))

    def test_tep_khong_tai_duoc(self):
        self.chay_hong("missing", os.urandom(1000))

    def test_cai_dat_that_bai(self):
        # A signed archive that is no bundle: the install fails after the marker was written.
        # Several of the server's 64 KiB slices, so the download outlasts the main page's own
        # cap_nhat_xem, which would otherwise consume the marker first.
        thay = self.chay_hong("normal", b"\x1f\x8b\x08\x00" + os.urandom(500_000), cai=True, tai_giay=5)
        self.assertTrue(any(re.match(r"\d+% · ", v[2]) for v in thay), "a progress percentage was shown")

    def test_ban_cu_duoc_ky_gan_ban_moi(self):
        # The genuinely signed bundle of the running version, announced as the next one.
        noi_dung = ghi_tgz(APP, self.p.tmp / "cu.tar.gz")
        self.chay_hong("normal", noi_dung, cai=True)

    def test_chuong_trinh_cho_may_khac(self):
        # A signed next release whose executable is built for another processor.
        _, _, tep = ban_that()
        mo = self.p.tmp / "mo"
        mo.mkdir()
        subprocess.run(["tar", "-C", str(mo), "-xzf", str(tep)], check=True)
        may_khac(mo / "Kestrova.app" / "Contents" / "MacOS" / "kv-profiler")
        self.chay_hong("normal", ghi_tgz(mo / "Kestrova.app", self.p.tmp / "khac.tar.gz"), cai=True)


class KiemTraKhongCapNhat(KiemThuApp):
    """Answers that mean "no update": nothing shown, the runner starts at once."""

    def test_khong_co_ban_moi(self):
        hien = phien_ban_dang_chay()
        cases = [  # mode, offered version
            ("204", phien_ban_ke_tiep(hien)),
            ("500", phien_ban_ke_tiep(hien)),
            ("notjson", phien_ban_ke_tiep(hien)),
            ("nosig", phien_ban_ke_tiep(hien)),
            ("always", hien),
            ("always", "0.0.1"),
        ]
        for che_do, ban in cases:
            with self.subTest(mode=che_do, ban=ban):
                thu_muc = ban_gia(self.p.tmp / ("ban-" + che_do + ban), ban, os.urandom(1000))
                self.p.doi_che_do(mode=che_do, releases=str(thu_muc), xoa_nhat_ky=True)
                self.p.api("DELETE", "/api/nhat-ky")
                self.p.ghi_cau_hinh()
                try:
                    self.p.bat_app()
                    self.p.cho_may_chay(timeout=20)
                    self.p.cho_tai_trang()
                    self.assertFalse(self.p.co_cua_so(*CUA_SO_CAP_NHAT))
                    self.assertEqual(self.p.cap_nhat()["tai"], [], "nothing downloaded")
                    self.assertEqual(len(self.p.cap_nhat()["yeu_cau"]), 1, "one request at start")
                finally:
                    self.p.dung_app()

    def test_may_chu_khong_tra_loi(self):
        self.p.doi_che_do(mode="slow", cho=60)
        self.p.ghi_cau_hinh()
        bat_dau = time.time()
        self.p.bat_app()
        self.p.cho_may_chay(timeout=40)
        tre = time.time() - bat_dau
        self.assertGreaterEqual(tre, 14, "the quick check waits for its 15 s limit")
        self.assertLess(tre, 35)
        self.assertFalse(self.p.co_cua_so(*CUA_SO_CAP_NHAT))


class KiemTraDinhKy(KiemThuApp):
    che_do = "204"

    def test_kiem_tra_dinh_ky(self):
        if not BAN_THU:
            raise unittest.SkipTest("needs a test build (-DKV_BAN_THU=ON) for a short period")
        moi = phien_ban_ke_tiep(phien_ban_dang_chay())
        self.p.doi_che_do(releases=str(ban_gia(self.p.tmp / "ban-moi", moi, os.urandom(1000))))
        self.p.ghi_cau_hinh()
        # Long enough that a loaded machine still sees the start-time check alone first.
        self.p.bat_app(them_env={"KV_CHU_KY_THU": "4"})
        self.p.cho_tai_trang()
        # The runner starts once the start-time check has found nothing.
        self.p.cho_may_chay(timeout=20)
        self.assertEqual(len(self.p.cap_nhat()["yeu_cau"]), 1)
        self.p.doi_che_do(mode="normal")
        su_kien = self.p.cho(lambda: self.p.su_kien("cap-nhat-san"), 20, "cap-nhat-san arrives")
        self.assertEqual(su_kien[0], moi)
        self.assertEqual(self.p.tra_loi("cap_nhat_xem")["moi"], moi)
        self.p.cho(lambda: len(self.p.su_kien("cap-nhat-san")) >= 2, 20, "the next check announces it again")
        # A failed check keeps what an earlier one found; nothing is installed.
        self.p.doi_che_do(mode="500")
        so_yeu_cau = len(self.p.cap_nhat()["yeu_cau"])
        self.p.cho(lambda: len(self.p.cap_nhat()["yeu_cau"]) > so_yeu_cau + 1, 20, "two more checks")
        self.assertEqual(self.p.tra_loi("cap_nhat_xem")["moi"], moi)
        self.assertEqual(self.p.cap_nhat()["tai"], [], "a periodic check downloads nothing")
        self.assertFalse(self.p.co_cua_so(*CUA_SO_CAP_NHAT))
        self.assertTrue(self.p.co_cua_so(*CUA_SO_CHINH))


CHU_DU_PHONG = "The patch could not be used, downloading the full version"


def cay(goc):
    """Every entry of a bundle: its mode, and a file's hash or a link's target."""
    goc = Path(goc)
    ra = {}
    for duong in sorted(goc.rglob("*")):
        st = duong.lstat()
        if duong.is_symlink():
            gia_tri = "-> " + os.readlink(duong)
        elif duong.is_file():
            gia_tri = bam(duong.read_bytes())
        else:
            gia_tri = "dir"
        ra[str(duong.relative_to(goc))] = (oct(st.st_mode), gia_tri)
    return ra


class CapNhatBanVa(KiemThuApp):
    """The release built by the release tool carries a patch set from the running
    version: the update downloads only that, or falls back to the archive in the same run."""

    tai_giay = 2.0  # each file of the patch set takes about this long, so the page can be watched

    def setUp(self):
        super().setUp()
        self.thu_muc, self.moi, self.tep = ban_that()
        self.hien = phien_ban_dang_chay()
        nen_tang = json.loads((self.thu_muc / "latest.json").read_text())["platforms"]["linux-" + os.uname().machine]
        self.va = nen_tang.get("patches", {}).get(self.hien)
        self.assertIsNotNone(self.va, "the release carries a patch set from %s" % self.hien)
        self.p.doi_che_do(releases=str(self.thu_muc))
        self.exe = sao_bundle(self.p.tmp / "ban")
        self.goi = self.exe.parents[2]
        mo = self.p.tmp / "ban-day-du"
        mo.mkdir()
        subprocess.run(["tar", "-C", str(mo), "-xzf", str(self.tep)], check=True)
        self.cay_day_du = cay(mo / "Kestrova.app")

    def cap_nhat_xong(self, them_env=None):
        """Runs the start-time update to the restart; returns what the page showed and the downloads."""
        self.p.ghi_cau_hinh()
        self.p.bat_app(exe=self.exe, thanh_tra=True, them_env={**TIENG_ANH, **(them_env or {})})
        theo_doi = TheoDoiTrang(self.p)
        theo_doi.start()
        self.addCleanup(theo_doi.ket_thuc)
        self.p.cho_cua_so(*CUA_SO_CAP_NHAT, timeout=60)
        self.p.cho(lambda: theo_doi.da_thay(2, lambda pt: "MB" in pt), 60, "the page shows an amount")
        tai = self.p.cho_tai_trang(so=2, timeout=120)
        thay = theo_doi.ket_thuc()
        cn = [m["gia-tri"] for m in self.p.nhat_ky(id="tu-dong", ten="cap_nhat_xem") if m["so"] > tai["so"]][0]
        self.assertEqual((cn["hien"], cn["vua_len"]), (self.moi, self.moi), "the new version runs")
        self.assertEqual(cay(self.goi), self.cay_day_du, "file by file and mode by mode what the archive holds")
        self.assertEqual(os.listdir(self.goi.parent), ["Kestrova.app"], "no old bundle or staging is left")
        return thay, self.p.cap_nhat()["tai"]

    def test_chi_tai_ban_va(self):
        thay, tai = self.cap_nhat_xong()
        self.assertTrue(tai and all(t["tep"].startswith("va/") for t in tai), "only the patch set: %r" % tai)
        self.assertEqual(sum(t["byte"] for t in tai), self.va["size"], "the announced size is what was downloaded")
        self.assertLess(self.va["size"], self.tep.stat().st_size)
        mb = "%.1f MB" % (self.va["size"] / 1048576)
        # The page may be read first after counting has begun: every amount it shows is out of the patch's size.
        luong = [v[2] for v in thay if "MB" in v[2]]
        self.assertTrue(luong and all(a == mb or a.endswith(" / " + mb) for a in luong),
                        "the page shows the patch's size, never the archive's: %r" % luong)
        self.assertIn("100%% · %s / %s" % (mb[:-3], mb), [v[2] for v in thay], "the count ends at the patch's size")
        self.assertFalse(any(v[3] == CHU_DU_PHONG for v in thay))

    def kiem_du_phong(self, thay, tai):
        self.assertTrue(any(v[3] == CHU_DU_PHONG for v in thay), "the page says the archive is used: %r" % thay)
        self.assertIn(self.tep.name, [t["tep"] for t in tai], "the archive was downloaded")
        self.assertFalse(any(v[3] == CHU_LOI for v in thay))

    def test_doi_tuong_hong_thi_tai_ban_day_du(self):
        self.p.doi_che_do(mode="badpatch", releases=str(self.thu_muc))
        self.kiem_du_phong(*self.cap_nhat_xong())

    def test_tep_da_sua_tay_thi_tai_ban_day_du(self):
        self.p.doi_che_do(releases=str(self.thu_muc))
        tep = self.goi / "Contents" / "Resources" / "may-chay" / "src" / "index.js"
        tep.write_text(tep.read_text() + "\n// sua tay\n")
        self.kiem_du_phong(*self.cap_nhat_xong())

    def test_may_chu_cham_roi_im_thi_tai_ban_day_du(self):
        self.p.doi_che_do(mode="slowpatch", cho=60, releases=str(self.thu_muc))
        bat_dau = time.time()
        thay, tai = self.cap_nhat_xong(them_env={"KV_VA_DUNG_THU": "2"})
        self.kiem_du_phong(thay, tai)
        self.assertLess(time.time() - bat_dau, 60, "the stalled patch set gives way well before its server")

    def test_ban_va_trong_tich_tac_van_bao_vua_len(self):
        # Unthrottled, the patch set comes in milliseconds, while the old version's hidden page
        # is still loading; that page is held until the marker is written, so its own start-up
        # cap_nhat_xem comes while this process installs.
        self.p.doi_che_do(releases=str(self.thu_muc), tai_giay=0)
        self.p.api("POST", "/api/thu/trang", {"mode": "giu"})
        dau = self.p.du_lieu / "vua-cap-nhat.txt"
        self.p.ghi_cau_hinh()
        self.p.bat_app(exe=self.exe, thanh_tra=True, them_env=TIENG_ANH)
        self.p.cho(dau.exists, 60, "the marker is written")
        tai = self.p.cap_nhat()["tai"]
        self.assertTrue(tai and all(t["tep"].startswith("va/") and t["xong"] for t in tai), tai)
        self.assertLess(max(t["luc_xong"] for t in tai) - min(t["luc_bat_dau"] for t in tai), 1.0,
                        "the patch set downloads in a moment")
        self.p.api("POST", "/api/thu/trang", {"mode": "normal"})
        cu = self.p.cho(lambda: [m["gia-tri"] for m in self.p.nhat_ky(id="tu-dong", ten="cap_nhat_xem")
                                 if m["gia-tri"]["hien"] == self.hien], 20,
                        "the old version's page asks while the update installs")
        self.assertEqual(cu[0]["vua_len"], "")

        tai_trang = self.p.cho_tai_trang(so=2, timeout=120)
        cn = [m["gia-tri"] for m in self.p.nhat_ky(id="tu-dong", ten="cap_nhat_xem") if m["so"] > tai_trang["so"]][0]
        self.assertEqual(cn, {"hien": self.moi, "moi": "", "vua_len": self.moi}, "the new version says it is new")
        self.assertEqual(self.p.tra_loi("cap_nhat_xem")["vua_len"], "", "once")
        self.assertFalse(dau.exists())
        self.assertEqual(cay(self.goi), self.cay_day_du)

    def test_thu_muc_lien_ket_thi_tai_ban_day_du(self):
        # A directory of the installed bundle replaced by a link to one outside: the patch set
        # reads nothing through it, the archive installs, and the outside is left as it was.
        lib = self.goi / "Contents" / "Resources" / "may-chay" / "node_modules" / "ws" / "lib"
        ngoai = self.p.tmp / "ngoai"
        ngoai.mkdir()
        shutil.move(str(lib), str(ngoai / "lib"))
        lib.symlink_to(ngoai / "lib", target_is_directory=True)
        truoc = cay(ngoai)
        thay, tai = self.cap_nhat_xong()
        self.assertTrue(tai[0]["tep"].startswith("va/"), "the patch set was tried first: %r" % tai)
        self.kiem_du_phong(thay, tai)
        self.assertEqual(cay(ngoai), truoc, "nothing outside changed")
        self.assertEqual([str(f) for f in ngoai.rglob("*") if f.is_file() and f.stat().st_nlink != 1], [],
                         "no file outside is shared with the bundle")
