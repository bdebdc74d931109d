"""A hostile or buggy central page: each call below is refused with a clear text, and the app,
its main thread and its runner live on. One app start serves the whole table."""
import struct
import zlib

from khung_thu import SANITIZE, KiemThuApp
from test_khay import Bus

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


def png_trong(w, h):
    """A fully transparent RGBA PNG of w × h: its rows of zeros compress about a thousandfold."""
    def khuc(loai, than):
        return struct.pack(">I", len(than)) + loai + than + struct.pack(">I", zlib.crc32(loai + than))
    return (b"\x89PNG\r\n\x1a\n" + khuc(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + khuc(b"IDAT", zlib.compress(b"\0" * ((1 + 4 * w) * h), 9)) + khuc(b"IEND", b""))


def lap(ten, doi_so, so):
    """The page itself makes the same call up to so times, stopping at the first refusal:
    (how it ended, its value, how many calls were answered before)."""
    def ham(p):
        id_ = p.viec(ten, doi_so, hanh_dong="lap", so=so)
        m = p.cho(lambda: next((m for m in p.nhat_ky(id=id_) if m["loai"] in ("tra-loi", "tu-choi")), None),
                  180, "%d calls of %s from the page settle" % (so, ten))
        return m["loai"], m.get("gia-tri"), m.get("lan")
    return ham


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

    def test_tai_nguyen_xau(self):
        """What a page makes the app hold is bounded: menus stay trees, a huge tray icon reaches the
        bus small, and icons and images past their limits are refused, each as the app lives on."""
        self.p.ghi_cau_hinh()
        self.mo_app()
        pid = self.p.cho_may_chay()
        bus = Bus(self.p)
        bus.hoi("watcher")

        # The submenu that holds the last one twice, over and over: refused at once, never built.
        muc = self.p.tra_loi("plugin:menu|new", {"kind": "MenuItem", "id": "nhan-doi", "text": "x"})
        self.assertEqual(lap("plugin:menu|new", {"kind": "Submenu", "text": "s", "items": [muc["rid"]] * 2}, 40)(self.p),
                         ("tu-choi", "the argument \"items\" names \"nhan-doi\" twice; an item sits in one place only", 0))
        self.con_song(pid)

        # A big application menu changed over and over by the page: the bar is redrawn without
        # holding the app up (its submenus are made only when opened).
        _, cuoi, _ = lap("plugin:menu|new", {"kind": "MenuItem", "text": "muc"}, 9000)(self.p)
        con = self.p.tra_loi("plugin:menu|new", {"kind": "Submenu", "text": "Nhiều", "items": list(
            range(cuoi["rid"] - 8999, cuoi["rid"] + 1))})
        thanh = self.p.tra_loi("plugin:menu|new", {"kind": "Menu", "items": [con["rid"]]})
        self.assertIsNone(self.p.tra_loi("plugin:menu|set_as_app_menu", {"rid": thanh["rid"]}))
        id_ = self.p.viec("plugin:menu|set_text", {"rid": cuoi["rid"], "text": "doi"}, hanh_dong="lap", so=200)
        self.con_song(pid)
        # The app stays answerable throughout (checked above); the whole series is only slower under
        # the sanitizers, which slow every bar change several times over. The page stops at the
        # first refusal: all 200 must be made.
        m = self.p.cho(lambda: next((m for m in self.p.nhat_ky(id=id_) if m["loai"] in ("tra-loi", "tu-choi")), None),
                       300 if SANITIZE else 60, "the page's 200 changes end")
        self.assertEqual((m["loai"], m.get("lan")), ("tra-loi", 200), "refused: %r" % m.get("gia-tri"))
        self.con_song(pid)

        # A 4096 × 4096 tray icon while a watcher reads it: on the bus it is 256 × 256, and the app
        # keeps its bus connection.
        anh = self.p.tra_loi("plugin:image|from_bytes", {"bytes": list(png_trong(4096, 4096))})
        self.p.tra_loi("plugin:tray|new", {"id": "to", "icon": anh})
        ten = "org.kde.StatusNotifierItem-%d-1" % self.p.app.pid
        self.p.cho(lambda: ten in bus.hoi("items"), 10, "the icon registers")
        self.assertEqual([(w, h, len(b)) for w, h, b in bus.props(ten)["IconPixmap"]], [(256, 256, 256 * 256 * 4)])
        self.con_song(pid)
        self.assertTrue(bus.hoi("has_owner", name=ten), "the icon is still on the bus")

        # 20 tray icons: the 17th is refused (one is shown already).
        self.assertEqual(lap("plugin:tray|new", {}, 20)(self.p),
                         ("tu-choi", "the application already shows 16 tray icons, the most it may; remove one first", 15))
        self.con_song(pid)

        # 10,001 images: the 10,001st is refused (the big one is held already).
        self.assertEqual(lap("plugin:image|new", {"rgba": [0, 0, 0, 0], "width": 1, "height": 1}, 10001)(self.p),
                         ("tu-choi", "the application already holds 10000 images, the most it may; close some first", 9999))
        self.con_song(pid)
