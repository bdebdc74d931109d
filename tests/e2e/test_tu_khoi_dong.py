"""Starting at login: the page turns it on, the session's start of the entry shows no window
while the runner works, a start by hand shows it, and turning it off removes the entry."""
import subprocess

from khung_thu import APP, ID_APP, KiemThuApp, exe_trong, giu_dung, lenh_loi_vao


class TuKhoiDong(KiemThuApp):
    def test_bat_an_roi_mo_tay_roi_tat(self):
        tep = self.p.tmp / "config" / "autostart" / (ID_APP + ".desktop")
        self.p.ghi_cau_hinh("nut-tu-dong")
        self.mo_app()
        self.assertEqual(self.p.tra_loi("tu_khoi_dong"), {"bat": False, "an": False, "trang_thai": "off"})
        self.assertEqual(self.p.tra_loi("dat_tu_khoi_dong", {"bat": True, "an": True}),
                         {"bat": True, "an": True, "trang_thai": "on"})
        self.assertTrue(tep.is_file())
        kiem = subprocess.run(["desktop-file-validate", str(tep)], capture_output=True, text=True)
        self.assertEqual((kiem.returncode, kiem.stdout + kiem.stderr), (0, ""))
        lenh = lenh_loi_vao(tep)
        self.assertEqual(lenh[0], str(exe_trong(APP)), "Exec names the bundle's program")
        self.p.dung_app()

        # The session starts the entry's Exec line, in its own environment.
        self.p.bat_app(exe=lenh[0], argv_them=lenh[1:])
        self.p.cho_tai_trang()
        pid = self.p.cho_may_chay()
        # The first start's runner reported too: the report must come from this one.
        self.p.cho(lambda: self.p.bao_may_chay()["nut"].get("nut-tu-dong", {}).get("pid") == pid, 20,
                   "the runner of the login start reports")
        giu_dung(lambda: not self.p.cua_so(), 3, "no window shows")
        self.assertEqual(self.p.tra_loi("tu_khoi_dong"), {"bat": True, "an": True, "trang_thai": "on"})
        self.p.chup("an-khi-dang-nhap", cho_ve=False)

        # The entry started again (a second session start) has nothing to show.
        lai = subprocess.run(lenh, env=self.p.env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(lai.returncode, 0, lai.stderr.decode(errors="replace")[-500:])
        giu_dung(lambda: not self.p.cua_so(), 1.5, "still no window shows")

        # Opened again by hand: the running instance shows its window and focuses it.
        tay = subprocess.run([lenh[0]], env=self.p.env(), stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=30)
        self.assertEqual(tay.returncode, 0, tay.stderr.decode(errors="replace")[-500:])
        c = self.p.cho_cua_so(1280, 820)
        self.p.cho(lambda: self.p.cua_so_active() == c["id"], 10, "the main window has the focus")
        self.assertEqual(self.p.tien_trinh_app(), [self.p.app.pid], "one instance")
        self.assertEqual(self.p.may_chay(), [pid], "the runner went on")
        self.p.chup("mo-tay")

        self.assertEqual(self.p.tra_loi("dat_tu_khoi_dong", {"bat": False}),
                         {"bat": False, "an": False, "trang_thai": "off"})
        self.assertFalse(tep.exists(), "turning off removes the entry")
        self.assertEqual(self.p.tra_loi("tu_khoi_dong")["bat"], False)
