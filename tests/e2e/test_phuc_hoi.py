"""The main window comes back by itself: the offline page while the central
server cannot be reached, retries until it can, and a fresh load after its web
content process ends. The runner is left alone throughout."""
import os
import signal
import subprocess
import time

from khung_thu import (APP, BAN_THU, NGUON_CUC_BO, TRUNG_TAM, KiemThuApp, ban_gia, exe_trong, phien_ban_dang_chay,
                       luc_bat_dau, phien_ban_ke_tiep, sao_bundle)
from test_cap_nhat import CUA_SO_CAP_NHAT, CUA_SO_CHINH, TIENG_ANH

TRANG_NGOAI_TUYEN = NGUON_CUC_BO + "/index.html"
NEN_NGOAI_TUYEN = (245, 246, 251)  # the offline page's background, #f5f6fb
NEN_BAO_TRI = (255, 243, 205)      # the stand-in server's 503 page, #fff3cd
DIEM = (12, 12)                    # a point of the page's background, clear of any text
# Retries come at most 60 s apart; then the page itself loads.
CHO_LAI = 60 + 20


class PhucHoi(KiemThuApp):
    """What the tests below look at; no test of its own."""

    def mau(self):
        c = self.p.cho_cua_so(*CUA_SO_CHINH)
        return self.p.mau_diem(c["id"], *DIEM)

    def cho_ngoai_tuyen(self, timeout):
        """Waits until the main window shows the offline page: read from the page
        itself through the inspector, and from the window's pixels."""
        trang = self.p.thanh_tra().mo(lambda u: u == TRANG_NGOAI_TUYEN, timeout=timeout)
        try:
            kq = trang.chay("[document.querySelector('h1').textContent, document.querySelector('p').textContent,"
                            " document.scripts.length]")
        finally:
            trang.dong()
        self.assertTrue(kq["ok"], kq)
        self.assertEqual(kq["v"][0], "Không kết nối được")
        self.assertTrue(kq["v"][1].startswith("Máy chưa vào được mạng"), kq)
        self.assertEqual(kq["v"][2], 0, "the offline page runs no script of its own")
        self.p.cho(lambda: self.mau() == NEN_NGOAI_TUYEN, 15, "the window shows the offline page")

    def dong_thu_lai(self):
        """The offline page's retry line as it shows now: (state, seconds, link, the link's
        box in the page)."""
        trang = self.p.thanh_tra().mo(lambda u: u == TRANG_NGOAI_TUYEN)
        try:
            kq = trang.chay("(() => { const a = document.getElementById('retry-now'), r = a.getBoundingClientRect();"
                            " return [document.body.dataset.retry || '',"
                            " document.getElementById('retry-seconds').textContent, a.getAttribute('href'),"
                            " [r.x, r.y, r.width, r.height]]; })()")
        finally:
            trang.dong()
        self.assertTrue(kq["ok"], kq)
        return kq["v"]

    def van_ngoai_tuyen(self, giay, den_khi=lambda: False):
        """The offline page stays on screen, through retries, for about giay seconds
        or until den_khi() is true."""
        han = time.time() + giay
        while time.time() < han and not den_khi():
            self.assertEqual(self.mau(), NEN_NGOAI_TUYEN, "a retry must not hide the offline page")
            time.sleep(0.3)

    def giet_trang(self):
        """Ends the engine's web content processes with SIGKILL, as the system
        does under memory pressure. Only processes past their launch: the engine
        aborts the whole application when a helper dies during its hand-shake."""
        def da_chay():
            pids = self.p.tien_trinh_web()
            try:
                return pids if pids and all(time.time() - luc_bat_dau(pid) > 2 for pid in pids) else None
            except OSError:
                return None
        for pid in self.p.cho(da_chay, 15, "the web content processes have launched"):
            os.kill(pid, signal.SIGKILL)

    def lien_ket_sau_toi(self):
        """Events reach the central page: a deep link opened now arrives there."""
        url = "kestrova://mo/phuc-hoi"
        kq = subprocess.run([str(exe_trong(APP)), url], env=self.p.env(), capture_output=True, timeout=30)
        self.assertEqual(kq.returncode, 0, kq.stderr)
        self.p.cho(lambda: [url] in self.p.su_kien("deep-link://new-url"), 15, "the page hears the deep link")


# ------------------------------------------------------------ unreachable

class MayChuTat(PhucHoi):
    # The server takes each connection for the page and closes it unanswered: to
    # the app it cannot be reached, and each attempt is counted and timed.
    che_do_trang = "dong"
    khong_ai_nghe = False

    def test_may_chu_tat_luc_mo(self):
        if self.khong_ai_nghe:
            self.p.trung_tam.terminate()
            self.p.trung_tam.wait(10)
        self.p.bat_app(thanh_tra=True)
        self.cho_ngoai_tuyen(timeout=40)
        if self.khong_ai_nghe:
            # No server counts the attempts: the page stays through the first two retries' time.
            self.van_ngoai_tuyen(16)
            bat = time.time()
            self.p.bat_trung_tam(self.che_do, self.releases, self.tai_giay, "normal")
        else:
            luc = lambda: self.p.api("GET", "/api/thu/trang")["luc"]  # noqa: E731
            # The first retry comes within 5 s, the second within 15 s (the load, then two retries).
            self.van_ngoai_tuyen(40, den_khi=lambda: len(luc()) >= 3)
            lan = luc()
            self.assertGreaterEqual(len(lan), 3, "the load and two retries reached the server: %r" % lan)
            self.assertLessEqual(lan[1] - lan[0], 5.5, "the first retry")
            self.assertLessEqual(lan[2] - lan[0], 16, "the second retry")
            bat = time.time()
            self.p.api("POST", "/api/thu/trang", {"mode": "normal"})
        # The server answers from now: the next retry, 20 s at most after the second, brings the page.
        tai = self.p.cho_tai_trang(timeout=CHO_LAI)
        self.assertLessEqual(tai["luc"] - bat, 25, "the page is back within 25 s of the server answering")
        self.assertIsInstance(self.p.tra_loi("ten_may"), str)
        self.p.cho(lambda: self.mau() not in (None, NEN_NGOAI_TUYEN), 10, "the central page replaces the offline page")
        self.p.chup("trung-tam-tro-lai")
        self.lien_ket_sau_toi()
        self.assertIsNone(self.p.app.poll())


class ThuNgay(PhucHoi):
    """The offline page says when the next try is, and its button tries at once."""
    che_do_trang = "dong"

    def test_nut_thu_ngay(self):
        self.p.bat_app(thanh_tra=True)
        self.cho_ngoai_tuyen(timeout=40)
        luc = lambda: self.p.api("GET", "/api/thu/trang")["luc"]  # noqa: E731
        # After the first retry the next one is 10 s away at the least (7.5 s with its spread).
        self.p.cho(lambda: len(luc()) >= 2, 15, "the first retry")
        dong = self.p.cho(lambda: (lambda d: d if d[0] == "waiting" else None)(self.dong_thu_lai()), 10,
                          "the page counts down to the next try")
        self.assertEqual(dong[2], TRUNG_TAM + "/", "the button goes to the central page")
        self.assertTrue(1 <= int(dong[1]) <= 15, dong)
        giay = int(dong[1])
        time.sleep(1.5)
        self.assertLess(int(self.dong_thu_lai()[1]), giay, "the seconds count down")
        self.p.chup("thu-lai-dem-nguoc")

        c = self.p.cho_cua_so(*CUA_SO_CHINH)
        x, y, w, h = dong[3]
        truoc = len(luc())
        self.p.bam(c["x"] + int(x + w / 2), c["y"] + int(y + h / 2))
        self.p.cho(lambda: len(luc()) > truoc, 4, "the button's try reaches the server at once")
        self.assertEqual(self.mau(), NEN_NGOAI_TUYEN, "a failed try keeps the offline page")
        self.p.cho(lambda: self.dong_thu_lai()[0] == "waiting", 10, "the page waits for the next try again")

        self.p.api("POST", "/api/thu/trang", {"mode": "normal"})
        bat = time.time()
        self.p.bam(c["x"] + int(x + w / 2), c["y"] + int(y + h / 2))
        tai = self.p.cho_tai_trang(timeout=10)
        self.assertLessEqual(tai["luc"] - bat, 5, "the button brings the central page without waiting for a retry")
        self.assertIsInstance(self.p.tra_loi("ten_may"), str)


class KhongAiNghe(MayChuTat):
    # The same with nothing listening at all: each attempt is refused at once.
    khong_ai_nghe = True


class KhongTraLoi(PhucHoi):
    che_do_trang = "treo"

    def test_may_chu_khong_tra_loi(self):
        # A test build takes a 3 s limit instead of 30 s.
        gioi_han = 3 if BAN_THU else 30
        self.p.bat_app(thanh_tra=True, them_env={"KV_GIOI_HAN_PHAN_HOI_THU": str(gioi_han)})
        self.cho_ngoai_tuyen(timeout=gioi_han + 20)
        # A retry that hangs as well leaves the offline page on screen until its own limit.
        self.p.cho(lambda: self.p.api("GET", "/api/thu/trang")["so_lan"] >= 2, CHO_LAI, "a retry reaches the server")
        self.van_ngoai_tuyen(gioi_han)
        self.p.api("POST", "/api/thu/trang", {"mode": "normal"})
        self.p.cho_tai_trang(timeout=CHO_LAI + gioi_han)
        self.assertIsInstance(self.p.tra_loi("ten_may"), str)


class TrangLoi(PhucHoi):
    che_do_trang = "503"

    def test_503_la_trang_cua_may_chu(self):
        self.p.bat_app(thanh_tra=True)
        trang = self.p.thanh_tra().mo(lambda u: u.startswith(TRUNG_TAM), timeout=30)
        try:
            kq = trang.chay("document.getElementById('bao-tri') && document.getElementById('bao-tri').textContent")
        finally:
            trang.dong()
        self.assertEqual(kq, {"ok": True, "v": "Trung tâm đang bảo trì"})
        self.p.cho(lambda: self.mau() == NEN_BAO_TRI, 15, "the window shows the server's page")
        # Past the first retry's time: an HTTP answer is shown as it came, never retried.
        time.sleep(8)
        self.assertEqual(self.mau(), NEN_BAO_TRI)
        self.assertEqual(self.p.api("GET", "/api/thu/trang")["so_lan"], 1, "the page was asked for once")
        self.assertNotIn(TRANG_NGOAI_TUYEN, [u for u, _ in self.p.thanh_tra().cac_trang()])


# ------------------------------------------------------------ the page's process

class TrangChet(PhucHoi):
    def bat_co_may_chay(self):
        self.p.ghi_cau_hinh()
        self.p.bat_app(thanh_tra=True)
        self.p.cho_tai_trang()
        return self.p.cho_may_chay()

    def test_trang_chet_tai_lai(self):
        may_chay = self.bat_co_may_chay()
        self.giet_trang()
        self.p.cho_tai_trang(so=2, timeout=10)
        self.assertIsInstance(self.p.tra_loi("ten_may"), str)
        self.lien_ket_sau_toi()
        self.assertEqual(self.p.may_chay(), [may_chay], "the runner is left alone")

    def test_chet_qua_3_lan_trong_mot_phut(self):
        may_chay = self.bat_co_may_chay()
        for lan in (2, 3, 4):
            self.giet_trang()
            self.p.cho_tai_trang(so=lan, timeout=10)
        # The fourth end within a minute: the offline page, and back-off retries.
        self.giet_trang()
        self.cho_ngoai_tuyen(timeout=15)
        self.p.cho_tai_trang(so=5, timeout=CHO_LAI)
        self.assertIsInstance(self.p.tra_loi("ten_may"), str)
        self.assertEqual(self.p.may_chay(), [may_chay], "the runner is left alone")
        self.assertIsNone(self.p.app.poll())


class TrangCapNhatChet(PhucHoi):
    def test_trang_cap_nhat_chet_tai_lai(self):
        hien = phien_ban_dang_chay()
        moi = phien_ban_ke_tiep(hien)
        # A slow download whose signature then fails: the update runs its whole course.
        thu_muc = ban_gia(self.p.tmp / "ban-moi", moi, os.urandom(200_000))
        self.p.doi_che_do(mode="badsig", releases=str(thu_muc), tai_giay=12)
        self.p.ghi_cau_hinh()
        self.p.bat_app(exe=sao_bundle(self.p.tmp / "ban"), thanh_tra=True, them_env=TIENG_ANH)
        self.p.cho_cua_so(*CUA_SO_CAP_NHAT, timeout=60)
        self.p.cho(lambda: any(t["byte"] > 0 for t in self.p.cap_nhat()["tai"]), 20, "the download runs")
        self.giet_trang()
        # The engine's inspector does not reach a page reloaded after its process died:
        # the update page is looked at through its pixels.
        cn = self.p.cho_cua_so(*CUA_SO_CAP_NHAT)
        self.p.cho(lambda: self.p.so_mau(cn["id"]) > 8, 20, "the update window shows its page again")
        self.p.chup("cap-nhat-tai-lai")
        # The update goes on to its end (a signature that fails) and gives the main window back.
        self.p.cho(lambda: not self.p.co_cua_so(*CUA_SO_CAP_NHAT), 40, "the update window closes after the update")
        self.assertEqual(len(self.p.cap_nhat()["tai"]), 1, "the download went on, not again")
        self.p.cho_cua_so(*CUA_SO_CHINH, timeout=15)
        self.p.cho_may_chay()
        # The hidden main window lost its process too, and has its page again.
        self.p.cho_tai_trang()
        self.assertIsInstance(self.p.tra_loi("ten_may"), str)
