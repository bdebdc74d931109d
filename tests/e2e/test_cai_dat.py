"""Installing for one user: the desktop hands kestrova:// links to the installed bundle,
launching again brings the running window forward, options never stop a start, and
uninstalling leaves nothing of ours behind."""
import os
import signal
import subprocess
import time

from khung_thu import APP, ID_APP, NGUON, KiemThuApp, exe_trong, lenh_cua, lenh_loi_vao

CAI_DAT = NGUON / "tools" / "cai-dat.sh"
CUA_SO_CHINH = (1280, 820)


def cay(*goc):
    """Every path under the given roots."""
    ra = set()
    for g in goc:
        for thu_muc, dirs, tep in os.walk(g):
            for ten in dirs + tep:
                ra.add(os.path.join(thu_muc, ten))
    return ra


class CaiDat(KiemThuApp):
    def cai_dat(self, *doi_so):
        r = subprocess.run(["bash", str(CAI_DAT), *doi_so], env=self.p.env(), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def app_da_cai(self, exe):
        return [int(t) for t in os.listdir("/proc") if t.isdigit() and (lenh_cua(int(t)) or [""])[0] == str(exe)]

    def test_lien_ket_mo_ban_da_cai_roi_go_sach(self):
        goc = [self.p.home, self.p.xdg, self.p.tmp / "config"]
        truoc = cay(*goc)
        self.cai_dat(str(APP))
        exe = self.p.xdg / (ID_APP + "-app") / "Kestrova.app" / "Contents" / "MacOS" / "kv-profiler"
        self.assertTrue(exe.exists())
        mac_dinh = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/kestrova"], env=self.p.env(),
                                  capture_output=True, text=True).stdout.strip()
        self.assertEqual(mac_dinh, ID_APP + ".desktop")
        loi_vao = self.p.xdg / "applications" / (ID_APP + ".desktop")
        self.assertEqual(subprocess.run(["desktop-file-validate", str(loi_vao)], capture_output=True).returncode, 0)
        for kt in (16, 48, 256):
            self.assertTrue((self.p.xdg / ("icons/hicolor/%dx%d/apps/%s.png" % (kt, kt, ID_APP))).exists())

        # The desktop's own launcher call starts the installed bundle (without a desktop
        # environment, xdg-open runs it in the foreground).
        mo = subprocess.Popen(["xdg-open", "kestrova://x/y"], env=self.p.env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.addCleanup(mo.kill)
        pid = self.p.cho(lambda: self.app_da_cai(exe), 30, "the installed bundle starts")[0]
        self.p.cho_tai_trang()
        subprocess.run(["xdg-open", "kestrova://mo/ho-so?id=7"], env=self.p.env(), timeout=30)
        self.p.cho(lambda: self.p.su_kien("deep-link://new-url"), 15, "the deep-link event arrives")
        time.sleep(2)
        self.assertEqual(self.p.su_kien("deep-link://new-url"), [["kestrova://mo/ho-so?id=7"]])
        self.assertEqual(self.app_da_cai(exe), [pid], "one instance")
        # Start at login names the installed program, and uninstall takes the entry away.
        self.assertTrue(self.p.tra_loi("dat_tu_khoi_dong", {"bat": True})["bat"])
        tu_dong = self.p.tmp / "config" / "autostart" / (ID_APP + ".desktop")
        self.assertEqual(lenh_loi_vao(tu_dong), [str(exe)])
        self.p.chup("da-cai")

        os.kill(pid, signal.SIGTERM)
        self.p.cho(lambda: not self.app_da_cai(exe), 15, "the app ends")
        self.cai_dat("--go")
        sau = cay(*goc)
        # What the running app itself wrote (its data, the engine's storage) may stay; nothing
        # that install wrote may.
        con = sorted(p for p in sau - truoc
                     if not p.startswith(str(self.p.du_lieu)) and "/kv-profiler" not in p[len(str(self.p.tmp)):])
        self.assertEqual(con, [], "uninstall leaves files of ours")
        self.assertTrue(self.p.du_lieu.exists(), "the user's data is kept")
        self.assertFalse(tu_dong.exists(), "the start-at-login entry is removed")

    def test_mo_lai_dua_cua_so_chinh_len(self):
        self.mo_app()
        c = self.p.cho_cua_so(*CUA_SO_CHINH)
        subprocess.run(["xdotool", "windowminimize", "--sync", str(c["id"])], env=self.p.env(), timeout=10)
        self.p.cho(lambda: not self.p.co_cua_so(*CUA_SO_CHINH), 10, "the main window is minimized")
        lan_hai = subprocess.run([str(exe_trong(APP))], env=self.p.env(), capture_output=True, timeout=30)
        self.assertEqual(lan_hai.returncode, 0, lan_hai.stderr)
        self.p.cho(lambda: self.p.co_cua_so(*CUA_SO_CHINH), 10, "the main window is shown again")
        self.assertEqual(self.p.cho(lambda: self.p.cua_so_active(), 5, "a window has the focus"), c["id"])
        self.assertIsNone(self.p.app.poll())
        self.assertEqual(len(self.p.tien_trinh_app()), 1, "no second instance stays")

    def test_tuy_chon_la_khong_chan_khoi_dong(self):
        self.mo_app(argv_them=("--bogus", "-x"))
        self.p.cho_cua_so(*CUA_SO_CHINH)
        self.assertIsNone(self.p.app.poll())
