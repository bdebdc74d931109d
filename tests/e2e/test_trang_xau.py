"""A hostile or buggy central page: each call below is refused with a clear text, and the app,
its main thread and its runner live on. One app start serves the whole table."""
from khung_thu import KiemThuApp

# The bridge's limits, as docs/page-api.md states them.
THAN_TOI_DA = 32 << 20
LONG_TOI_DA = 128


def goi(ten, doi_so=None):
    """The page calls window.kestrova.goi(ten, doi_so)."""
    return lambda p: p.goi(ten, {} if doi_so is None else doi_so)[:2]


def tho(ten, dau, lap, so, giua="", lap_sau="", duoi=""):
    """The page posts a body of its own making straight to the bridge, as any script in it could:
    dau + lap * so + giua + lap_sau * so + duoi, built in the page (too deep or too large to travel
    as a job)."""
    def ham(p):
        id_ = p.viec(ten, hanh_dong="tho", than={"dau": dau, "lap": lap, "so": so, "giua": giua,
                                                  "lapSau": lap_sau, "duoi": duoi})
        m = p.cho(lambda: next((m for m in p.nhat_ky(id=id_) if m["loai"] in ("tra-loi", "tu-choi")), None),
                  30, "the page's own body to %s settles" % ten)
        return m["loai"], m.get("gia-tri")
    return ham


def su_kien_gia(ten):
    return "\"%s\" is an event only the application sends" % ten


KHONG_CUA_MINH = "a page may remove only its own window's listeners"

# (what, the call, the refusal it must get)
CUOC_GOI = [
    ("long 70000 tang", tho("plugin:event|emit", '{"event":"thu-xau","payload":', "[", 70000, "1", "]", "}"),
     "the arguments are nested deeper than 128 levels"),
    ("long 129 tang", tho("plugin:event|emit", '{"event":"thu-xau","payload":', "[", LONG_TOI_DA, "1", "]", "}"),
     "the arguments are nested deeper than 128 levels"),
    ("lenh cua app long sau", tho("luu_may", '{"nut":"n","token":"t","x":', "{\"a\":", 5000, "1", "}", "}"),
     "the arguments are nested deeper than 128 levels"),
    ("than qua lon", tho("plugin:event|emit", '{"event":"thu-xau","payload":"', "x", THAN_TOI_DA, duoi='"}'),
     "the request body is larger than %d bytes" % THAN_TOI_DA),
    *[("phat " + ten, goi("plugin:event|emit", {"event": ten, "payload": "gia-mao"}), su_kien_gia(ten))
      for ten in ("menu://activated", "tray://click", "app://window-created", "app://exit-requested",
                  "deep-link://new-url", "may-chay-doi", "cap-nhat-san")],
    ("phat toi main may-chay-doi", goi("plugin:event|emit_to", {"target": "main", "event": "may-chay-doi",
                                                                  "payload": "gia-mao"}),
     su_kien_gia("may-chay-doi")),
    # The test build's native listeners hold the first ids.
    *[("bo nghe goc %d" % i, goi("plugin:app|remove_listener", {"id": i}), KHONG_CUA_MINH) for i in (1, 2)],
    ("bo nghe goc qua unlisten", goi("plugin:event|unlisten", {"event": "kv-thu://goc", "eventId": 1}),
     KHONG_CUA_MINH),
    # 2^53 + 1 has no JavaScript number: only a body of the page's own carries it.
    ("so qua 2^53", tho("plugin:app|remove_listener", '{"id":9007199254740993}', "", 0),
     "the argument \"id\" must be an integer from -9007199254740992 to 9007199254740992"),
    ("so 1e300", goi("plugin:event|unlisten", {"event": "x", "eventId": 1e300}),
     "the argument \"eventId\" must be an integer from -9007199254740992 to 9007199254740992"),
    ("so am", goi("plugin:app|remove_listener", {"id": -1}),
     "the argument \"id\" must be an integer from 0 to 9007199254740992"),
    ("diem ngoai int", goi("plugin:window|monitor_from_point", {"x": 1e300, "y": 0}),
     "the argument \"x\" must be a number from -2147483648 to 2147483647"),
]


class TrangXau(KiemThuApp):
    def test_cuoc_goi_xau_bi_tu_choi_va_app_song(self):
        self.p.ghi_cau_hinh()
        self.mo_app()
        pid = self.p.cho_may_chay()
        self.assertIs(self.p.tra_loi("may_chay_song"), True)
        for ten, ham, loi in CUOC_GOI:
            with self.subTest(ten):
                loai, gia_tri = ham(self.p)
                self.assertEqual((loai, gia_tri), ("tu-choi", loi))
                self.con_song(pid)

        # Nothing the page forged reached a page as the application's own event.
        self.assertEqual([m for m in self.p.nhat_ky(loai="su-kien") if m.get("gia-tri") == "gia-mao"], [])
        # The native listeners are still there: one answers the page.
        self.p.viec(hanh_dong="nghe", ten="kv-thu://goc-da-nghe")
        self.p.cho(lambda: self.p.nhat_ky(loai="hanh-dong", ten="nghe"), 10, "the page listens")
        self.p.tra_loi("plugin:event|emit", {"event": "kv-thu://goc", "payload": {"n": 1}})
        self.p.cho(lambda: self.p.su_kien("kv-thu://goc-da-nghe") == [{"n": 1}], 10, "a native listener heard")

        # A page's registrations end with its document: after a reload the old ids are gone.
        cu = [self.p.tra_loi("plugin:event|listen", {"event": "thu-tai-lai"}),
              self.p.tra_loi("plugin:app|register_listener", {"event": "app://window-focused"})]
        self.assertIsNone(self.p.tra_loi("plugin:app|remove_listener", {"id": cu[0]}), "its own: removable")
        self.p.viec(hanh_dong="tai-lai")
        self.p.cho_tai_trang(2)
        self.assertEqual(self.p.goi("plugin:app|remove_listener", {"id": cu[1]})[:2],
                         ("tu-choi", "no listener has this id"))
        self.con_song(pid)

    def con_song(self, pid):
        """The app answers at once on its main thread, and its runner is the same process."""
        _, song, m = self.p.goi("may_chay_song", timeout=10)
        self.assertIs(song, True)
        self.assertLess(m["ms"], 1000, "may_chay_song took %d ms in the page" % m["ms"])
        self.assertEqual(self.p.may_chay(), [pid])
