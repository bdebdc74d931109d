"""The seven commands, called from the central page as the web application calls them."""
import socket
import time

from khung_thu import KHONG, TRUNG_TAM, KiemThuApp, con_song, phien_ban_dang_chay


class Lenh(KiemThuApp):
    def test_tra_loi_cua_moi_lenh(self):
        self.mo_app()
        hien = phien_ban_dang_chay()
        # The page's own calls at load, before anything was saved.
        luc_tai = {m["ten"]: m for m in self.p.nhat_ky(id="tu-dong", trang="chinh")}
        self.assertEqual({t: m["loai"] for t, m in luc_tai.items()},
                         dict.fromkeys(["ten_may", "dau_may", "xem_may", "may_chay_song", "cap_nhat_xem"], "tra-loi"))
        ten = self.p.tra_loi("ten_may")
        self.assertIsInstance(ten, str)
        self.assertEqual(ten, socket.gethostname().strip(), "the host name is this machine's name")
        dau = self.p.tra_loi("dau_may")
        self.assertIsInstance(dau, str)
        self.assertTrue(dau.strip())
        self.assertEqual(self.p.tra_loi("dau_may"), dau, "the fingerprint is stable")
        xem = self.p.tra_loi("xem_may")
        self.assertEqual(list(xem.items()), [("nut", ""), ("token", ""), ("trung_tam", "")])
        self.assertIs(self.p.tra_loi("may_chay_song"), False)
        cn = self.p.tra_loi("cap_nhat_xem")
        self.assertEqual(list(cn.items()), [("hien", hien), ("moi", ""), ("vua_len", "")])
        self.assertEqual(self.p.goi("dau_may_thanh_phan")[0], "tu-choi", "granted to no page")

        cases = [  # trungTam as sent, trung_tam as read back
            (KHONG, ""),
            (None, ""),
            (TRUNG_TAM + "/", TRUNG_TAM + "/"),
            ("http://localhost:9", "http://localhost:9"),
        ]
        for i, (gui, doc) in enumerate(cases):
            with self.subTest(trungTam=gui):
                doi_so = {"nut": "nut-%d" % i, "token": "token \"%d\" \\ ý" % i}
                if gui is not KHONG:
                    doi_so["trungTam"] = gui
                self.assertEqual(self.p.tra_loi("luu_may", doi_so), None)
                self.assertEqual(list(self.p.tra_loi("xem_may").items()),
                                 [("nut", doi_so["nut"]), ("token", doi_so["token"]), ("trung_tam", doc)])

    def test_luu_may_doi_so_sai(self):
        self.p.ghi_cau_hinh("nut-cu", "token-cu")
        self.mo_app()
        pid = self.p.cho_may_chay()
        tep = self.p.du_lieu / "cau-hinh.json"
        truoc = tep.read_bytes()
        su_kien = len(self.p.su_kien("may-chay-doi"))
        cases = [  # arguments, the argument the refusal must name
            ({"nut": 5, "token": "t"}, "nut"),
            ({"token": "t"}, "nut"),
            ({"nut": None, "token": "t"}, "nut"),
            ({"nut": "n"}, "token"),
            ({"nut": "n", "token": ["t"]}, "token"),
            ({"nut": "n", "token": "t", "trungTam": 5}, "trungTam"),
            ({"nut": "n", "token": "t", "trungTam": {"a": 1}}, "trungTam"),
            ({"nut": 1, "token": 2, "trungTam": 3}, "nut"),
        ]
        for doi_so, ten in cases:
            with self.subTest(doi_so=doi_so):
                loai, gia_tri, m = self.p.goi("luu_may", doi_so)
                self.assertEqual((loai, m.get("kieu")), ("tu-choi", "string"))
                self.assertIn(ten, gia_tri, "the refusal names the argument")
                self.assertEqual(tep.read_bytes(), truoc, "the file keeps its content")
                self.assertTrue(con_song(pid), "the runner keeps running")
        self.assertEqual(self.p.may_chay(), [pid])
        self.assertEqual(len(self.p.su_kien("may-chay-doi")), su_kien)
        self.assertIs(self.p.tra_loi("may_chay_song"), True)

    def test_dau_moc_cap_nhat(self):
        self.mo_app()
        hien = phien_ban_dang_chay()
        dau_moc = self.p.du_lieu / "vua-cap-nhat.txt"
        self.p.du_lieu.mkdir(parents=True, exist_ok=True)
        cases = [  # marker text, vua_len of the first call, marker left behind
            (hien, hien, False),
            (" %s\n" % hien, hien, False),
            ("9.9.9", "", False),
            (hien + "-khac", "", False),
            ("  \n\t ", "", True),
            ("", "", True),
        ]
        for chu, vua_len, con_lai in cases:
            with self.subTest(dau_moc=chu):
                dau_moc.write_text(chu)
                cn = self.p.tra_loi("cap_nhat_xem")
                self.assertEqual((cn["hien"], cn["vua_len"]), (hien, vua_len))
                self.assertEqual(dau_moc.exists(), con_lai)
                self.assertEqual(self.p.tra_loi("cap_nhat_xem")["vua_len"], "", "reported once")
                dau_moc.unlink(missing_ok=True)

    def test_khoi_dong_lai(self):
        self.p.ghi_cau_hinh()
        self.mo_app()
        cu = self.p.cho_may_chay()
        id_ = self.p.viec("khoi_dong_lai")
        tai_lai = self.p.cho_tai_trang(so=2)
        self.assertFalse(con_song(cu), "the old runner was stopped")
        moi = self.p.cho_may_chay()
        self.assertNotEqual(moi, cu)
        self.assertTrue(self.p.tien_trinh_app(), "the application runs again")
        self.assertEqual([m["loai"] for m in self.p.nhat_ky(id=id_)], [], "khoi_dong_lai never answers")
        self.assertEqual(tai_lai["ten"], TRUNG_TAM + "/")
        time.sleep(1)
        self.assertEqual(len(self.p.cua_so()), 1, "one main window after the restart")
        self.assertEqual(self.p.tra_loi("xem_may")["nut"], "nut-thu")
