"""The runner: started from a saved configuration with the bundled Node, reporting
to the central server, and never outliving the application."""
import json
import os
import signal
import stat
import time

from khung_thu import APP, TRUNG_TAM, KiemThuApp, con_song, lenh_cua, luc_bat_dau, moi_truong_cua


def cha_cua(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


class MayChay(KiemThuApp):
    def test_luu_may_bat_may_chay(self):
        self.mo_app()
        self.assertEqual(self.p.tra_loi("may_chay_song"), False)
        self.assertEqual(self.p.may_chay(), [])
        # Trailing "/" stay in the file and are cut for the runner.
        self.assertEqual(self.p.luu_may("nut-7", "token-bi-mat-7", TRUNG_TAM + "//")[:2], ("tra-loi", None))
        self.p.cho(lambda: self.p.su_kien("may-chay-doi"), 15, "the page hears may-chay-doi")
        self.assertEqual(self.p.su_kien("may-chay-doi"), [True])
        pid = self.p.cho_may_chay()
        self.assertEqual(cha_cua(pid), self.p.app.pid, "the application spawned it")
        lenh = lenh_cua(pid)
        macos = APP / "Contents" / "MacOS"
        self.assertEqual(os.path.realpath(lenh[0]), os.path.realpath(macos / "node"), "the bundled Node")
        self.assertEqual(os.path.realpath(lenh[1]),
                         os.path.realpath(APP / "Contents" / "Resources" / "may-chay" / "src" / "index.js"))
        env = moi_truong_cua(pid)
        self.assertEqual({k: env.get(k) for k in ("KV_TRUNG_TAM_URL", "KV_NUT", "KV_TOKEN", "KV_HOME", "KV_THEO_CHA")},
                         {"KV_TRUNG_TAM_URL": TRUNG_TAM, "KV_NUT": "nut-7", "KV_TOKEN": "token-bi-mat-7",
                          "KV_HOME": str(self.p.du_lieu), "KV_THEO_CHA": "1"})
        self.assertIs(self.p.tra_loi("may_chay_song"), True)
        tep = self.p.du_lieu / "cau-hinh.json"
        self.assertEqual(json.loads(tep.read_text()),
                         {"nut": "nut-7", "token": "token-bi-mat-7", "trung_tam": TRUNG_TAM + "//"})
        self.assertEqual(stat.S_IMODE(tep.stat().st_mode), 0o600)
        bao = self.p.cho(lambda: self.p.bao_may_chay()["nut"].get("nut-7"), 15, "the runner reports")
        self.assertEqual((bao["pid"], bao["token_khop"]), (pid, True))
        self.p.cho(lambda: self.p.bao_may_chay()["nut"]["nut-7"]["so_lan"] >= 2, 12, "a second report")
        self.p.chup("may-chay-ket-noi")

    def ket_thuc_dung_may_chay(self, ket_thuc):
        """Ends the app with ket_thuc(window) and checks that the runner was gone
        before the process ended (not merely after, by its own watch of its parent)."""
        self.p.ghi_cau_hinh()
        self.mo_app()
        pid = self.p.cho_may_chay()
        c = self.p.cho_cua_so(1280, 820)
        ket_thuc(c)
        han = time.time() + 15
        while self.p.app.poll() is None and time.time() < han:
            time.sleep(0.02)
        self.assertIsNotNone(self.p.app.poll(), "the application ended")
        self.assertFalse(con_song(pid), "the runner was stopped before the exit")
        return self.p.app.returncode

    def test_dong_cua_so_dung_may_chay(self):
        self.assertEqual(self.ket_thuc_dung_may_chay(lambda c: self.p.dong_cua_so(c["id"])), 0)

    def test_thoat_dung_may_chay(self):
        cach = {"ctrl+q": lambda c: self.p.phim(c["id"], "ctrl+q"),
                "SIGTERM": lambda c: self.p.app.send_signal(signal.SIGTERM),
                "SIGINT": lambda c: self.p.app.send_signal(signal.SIGINT)}
        for ten, ket_thuc in cach.items():
            with self.subTest(cach=ten):
                self.p.api("DELETE", "/api/nhat-ky")
                try:
                    self.assertEqual(self.ket_thuc_dung_may_chay(ket_thuc), 0)
                finally:
                    self.p.dung_app()

    def test_sigkill_khong_de_lai_may_chay(self):
        self.p.ghi_cau_hinh()
        self.mo_app()
        pid = self.p.cho_may_chay()
        self.p.app.kill()
        self.p.app.wait(5)
        self.p.cho(lambda: not con_song(pid), 6, "the orphaned runner ends by itself")

    def test_may_chay_bat_sau_kiem_tra_cap_nhat(self):
        # With a configuration on disk the runner starts at launch, without any call.
        self.p.ghi_cau_hinh("nut-san", "token-san")
        self.mo_app()
        pid = self.p.cho_may_chay()
        yeu_cau = self.p.cap_nhat()["yeu_cau"]
        self.assertTrue(yeu_cau, "the start-time update check was made")
        self.assertLessEqual(yeu_cau[0]["luc"], luc_bat_dau(pid) + 0.05, "the check came before the runner")
        self.assertEqual(self.p.cho(lambda: self.p.bao_may_chay()["nut"].get("nut-san"), 15,
                                    "the runner reports")["pid"], pid)


class KhongCoTrungTam(KiemThuApp):
    co_trung_tam = False

    def test_khong_co_trung_tam(self):
        self.p.du_lieu.mkdir(parents=True)
        (self.p.du_lieu / "cau-hinh.json").write_text(
            json.dumps({"nut": "nut-x", "token": "token-x", "trung_tam": TRUNG_TAM}))
        self.p.bat_app()
        self.p.cho_cua_so(1280, 820)
        pid = self.p.cho_may_chay(timeout=25)
        self.assertTrue(con_song(pid))
        self.assertFalse(self.p.co_cua_so(460, 250), "no update window without a central server")
        time.sleep(4)
        self.assertTrue(con_song(pid), "the runner keeps going while the server is unreachable")
        self.assertIsNone(self.p.app.poll())
        self.p.chup("khong-co-trung-tam")
