"""The shell and start-up: the main window, who may call the bridge, deep links,
and the ways the application ends."""
import json
import signal
import subprocess
import time

from khung_thu import (CAU_NOI, KICH_THUOC_MAN_HINH, NGUON_CUC_BO, NGUON_KHAC, TRUNG_TAM, KiemThuApp,
                       ban_gia, exe_trong, APP)

LENH = ["cap_nhat_xem", "dau_may", "ten_may", "xem_may", "luu_may", "may_chay_song", "khoi_dong_lai",
        "tu_khoi_dong", "dat_tu_khoi_dong"]


def tho(lenh, doi_so=None):
    """A raw call of the bridge's transport, as a page script could make it."""
    return ("fetch(%s, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: %s})"
            ".then(r => r.text().then(t => ({status: r.status, body: t})))"
            % (json.dumps(CAU_NOI + lenh), json.dumps(json.dumps(doi_so or {}))))


class CuaSoChinh(KiemThuApp):
    def test_cua_so_chinh(self):
        self.mo_app()
        c = self.p.cho_cua_so(1280, 820)
        self.assertEqual([(x["w"], x["h"]) for x in self.p.cua_so()], [(1280, 820)], "only the main window shows")
        # Centred on the screen; the title bar shifts the client area a little.
        self.assertAlmostEqual(c["x"] + c["w"] / 2, KICH_THUOC_MAN_HINH[0] / 2, delta=40)
        self.assertAlmostEqual(c["y"] + c["h"] / 2, KICH_THUOC_MAN_HINH[1] / 2, delta=40)
        self.assertEqual(self.p.goi_y_kich_thuoc(c["id"]), (900, 600))
        self.assertEqual(self.p.cua_so_active(), c["id"], "the main window has the focus")
        self.assertEqual(self.p.nhat_ky(loai="tai-trang", trang="chinh")[0]["ten"], TRUNG_TAM + "/")
        self.p.chup("cua-so-chinh")
        self.p._chay(["xdotool", "windowsize", str(c["id"]), "500", "400"])
        time.sleep(1)
        nho = self.p._xwininfo(c["id"])
        self.assertGreaterEqual(nho["w"], 900)
        self.assertGreaterEqual(nho["h"], 600)


class CauNoi(KiemThuApp):
    def test_trang_trung_tam_goi_duoc(self):
        self.mo_app()
        ten = self.p.tra_loi("ten_may")
        self.assertIsInstance(ten, str)
        self.assertTrue(ten)

    def test_lenh_la_bi_tu_choi_va_xong(self):
        self.mo_app()
        for ten in ("lenh_khong_co", "dau_may_thanh_phan", "Ten_may", "ten_may ", "plugin:shell|open", ""):
            with self.subTest(ten=ten):
                loai, gia_tri, m = self.p.goi(ten, {"path": "https://example.invalid/"}, timeout=10)
                self.assertEqual(loai, "tu-choi")
                self.assertEqual(m.get("kieu"), "string", "a refusal rejects with the error text")
                self.assertTrue(gia_tri)

    def test_trang_nguon_khac_bi_tu_choi(self):
        self.mo_app()
        self.p.viec(hanh_dong="di", url=NGUON_KHAC + "/khac")
        self.p.cho_tai_trang(trang="khac")
        ket = self.p.cho(lambda: len(self.p.nhat_ky(trang="khac", id="tu-dong", cach="rieng")) >= 2 and
                         self.p.nhat_ky(trang="khac", id="tu-dong", cach="rieng"), 20,
                         "the page of another origin has tried the bridge")
        self.assertTrue(self.p.nhat_ky(loai="tai-trang", trang="khac")[0]["gia-tri"]["kestrova"],
                        "the page API is in every top frame")
        self.assertEqual([(m["ten"], m["loai"], m.get("kieu")) for m in ket],
                         [("dau_may", "tu-choi", "string"), ("luu_may", "tu-choi", "string")])
        # The page knows the transport as well as anyone: still refused.
        self.goi_tho_bi_tu_choi("khac")
        self.assertFalse((self.p.du_lieu / "cau-hinh.json").exists(), "a refused luu_may writes nothing")
        self.assertEqual(self.p.may_chay(), [])
        # Back on the central origin, the same window may call again.
        self.p.viec(trang="khac", hanh_dong="di", url=TRUNG_TAM + "/")
        self.p.cho_tai_trang(so=2)
        self.assertEqual(self.p.goi("cap_nhat_xem")[0], "tra-loi")

    def goi_tho_bi_tu_choi(self, trang):
        """Raw transport calls from that page settle without an answer."""
        for lenh in ("dau_may", "luu_may"):
            id_ = self.p.viec(trang=trang, hanh_dong="fetch", url=CAU_NOI + lenh,
                              headers={"Content-Type": "application/json"},
                              body=json.dumps({"nut": "nut-la", "token": "token-la"}))
            m = self.p.cho(lambda: next(iter(self.p.nhat_ky(id=id_)), None), 15, "the raw call settles")
            self.assertKhongTraLoi(m)

    def assertKhongTraLoi(self, m):
        """A raw transport call was not answered: the fetch failed, or the native
        side sent a refusal."""
        gia_tri = m.get("gia-tri") or {}
        try:
            phong_bi = json.loads(gia_tri.get("body") or "null")
        except ValueError:
            phong_bi = None
        self.assertFalse(isinstance(phong_bi, dict) and phong_bi.get("ok") is not False, "answered: %r" % gia_tri)

    def test_khung_nguon_khac_bi_tu_choi(self):
        self.mo_app()
        self.p.cho_tai_trang(trang="khung")
        self.p.cho(lambda: self.p.nhat_ky(trang="khung", cach="cha") or self.p.nhat_ky(trang="khung", loai="tra-loi"),
                   15, "the iframe has tried its parent's page API")
        self.assertFalse(self.p.nhat_ky(loai="tai-trang", trang="khung")[0]["gia-tri"]["kestrova"],
                         "the page API is injected into the top frame only")
        self.goi_tho_bi_tu_choi("khung")
        self.assertEqual(self.p.nhat_ky(trang="khung", loai="tra-loi"), [])
        self.assertFalse((self.p.du_lieu / "cau-hinh.json").exists(), "a refused luu_may writes nothing")
        # The top frame of the same window keeps its rights.
        self.assertEqual(self.p.goi("cap_nhat_xem")[0], "tra-loi")

    def test_trang_cuc_bo_goi_duoc(self):
        self.mo_app(thanh_tra=True)
        chinh = self.p.thanh_tra().mo(lambda u: u.startswith(TRUNG_TAM))
        chinh.chay_khong_cho("location.href = %s" % json.dumps(NGUON_CUC_BO + "/index.html"))
        chinh.dong()
        cuc_bo = self.p.thanh_tra().mo(lambda u: u == NGUON_CUC_BO + "/index.html")
        kq = cuc_bo.chay("window.kestrova.goi('cap_nhat_xem')")
        self.assertTrue(kq["ok"], kq)
        self.assertEqual(list(kq["v"]), ["hien", "moi", "vua_len"])
        kq = cuc_bo.chay("window.kestrova.goi('ten_may')")
        self.assertTrue(kq["ok"], kq)
        self.p.chup("trang-cuc-bo")
        # An unknown local path is not served.
        kq = cuc_bo.chay("fetch(%s).then(r => r.status)" % json.dumps(NGUON_CUC_BO + "/khong-co.html"))
        self.assertEqual(kq, {"ok": True, "v": 404})

    def test_cua_so_cap_nhat_khong_co_quyen(self):
        # A slow download of a newer (fake) version keeps the update window open.
        ban_gia(self.p.tmp / "ban-moi", "99.0.0", b"\x1f\x8b" + bytes(4_000_000))
        self.p.doi_che_do(releases=str(self.p.tmp / "ban-moi"), tai_giay=60)
        self.p.bat_app(exe=self.sao(), thanh_tra=True)
        self.p.cho_cua_so(460, 250)
        trang = self.p.thanh_tra().mo(lambda u: u.startswith(NGUON_CUC_BO) and "cap-nhat" in u)
        co_api = trang.chay("typeof window.kestrova")["v"] == "object"
        for lenh in LENH + ["dau_may_thanh_phan"]:
            with self.subTest(lenh=lenh):
                if co_api and lenh != "khoi_dong_lai":
                    kq = trang.chay("window.kestrova.goi(%s, {nut: 'n', token: 't'})" % json.dumps(lenh))
                    self.assertFalse(kq["ok"], kq)
                    self.assertEqual(kq["kieu"], "string")
                kq = trang.chay(tho(lenh, {"nut": "n", "token": "t"}))
                phong_bi = json.loads(kq["v"]["body"]) if kq["ok"] else None
                self.assertFalse(isinstance(phong_bi, dict) and phong_bi.get("ok"), kq)
        self.assertFalse((self.p.du_lieu / "cau-hinh.json").exists())
        self.assertTrue(self.p.app.poll() is None, "the application still runs")

    def sao(self):
        from khung_thu import sao_bundle
        return sao_bundle(self.p.tmp / "ban")


class LienKetSau(KiemThuApp):
    def test_lien_ket_khi_dang_chay(self):
        self.mo_app()
        url = "kestrova://mo/ho-so?id=7&ten=th%E1%BB%AD"
        truoc = self.p.cua_so(chi_hien=False)
        lan_hai = subprocess.run([str(exe_trong(APP)), url], env=self.p.env(), capture_output=True, timeout=30)
        self.assertEqual(lan_hai.returncode, 0, lan_hai.stderr)
        su_kien = self.p.cho(lambda: self.p.su_kien("deep-link://new-url"), 15, "the deep-link event arrives")
        time.sleep(2)
        self.assertEqual(self.p.su_kien("deep-link://new-url"), [[url]])
        self.assertEqual(su_kien, [[url]])
        self.assertIsNone(self.p.app.poll(), "the running instance goes on")
        self.assertEqual(len(self.p.nhat_ky(loai="tai-trang", trang="chinh")), 1, "no window was reloaded")
        self.assertEqual(sorted(c["id"] for c in self.p.cua_so(chi_hien=False)), sorted(c["id"] for c in truoc),
                         "no window was created")


class KetThuc(KiemThuApp):
    """Every orderly end goes through the event loop and exits with 0."""

    def test_dong_cua_so_chinh(self):
        self.mo_app()
        c = self.p.cho_cua_so(1280, 820)
        self.p.dong_cua_so(c["id"])
        self.assertEqual(self.p.cho_thoat(), 0)

    def test_ctrl_q(self):
        self.mo_app()
        c = self.p.cho_cua_so(1280, 820)
        self.p.phim(c["id"], "ctrl+q")
        self.assertEqual(self.p.cho_thoat(), 0)

    def test_tin_hieu(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                self.p.api("DELETE", "/api/nhat-ky")
                try:
                    self.mo_app()
                    self.p.cho_cua_so(1280, 820)
                    self.p.app.send_signal(sig)
                    self.assertEqual(self.p.cho_thoat(), 0, "the signal ends the loop in order")
                finally:
                    self.p.dung_app()
