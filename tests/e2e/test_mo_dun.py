"""The shell's built-in modules, called from the central page in the real app."""
import json
import struct
import zlib

from khung_thu import CAU_NOI, KICH_THUOC_MAN_HINH, NGUON, KiemThuApp

# Arguments that suit each operation the manifest grants the central page; r holds
# the resources the test makes first (rid of an image, a menu and its items, a tray
# icon) and the ids of a listener and a registration.
DIEM = [255, 0, 0, 255, 0, 255, 0, 128]
DOI_SO = {
    "tu_khoi_dong": {},
    # Off in a fresh session: answered, and nothing is left behind.
    "dat_tu_khoi_dong": {"bat": False},
    "plugin:app|register_listener": {"event": "app://window-focused"},
    "plugin:app|remove_listener": lambda r: {"id": r["nghe_app"]},
    "plugin:event|listen": {"event": "thu-mo-dun"},
    "plugin:event|unlisten": lambda r: {"event": "thu-mo-dun", "eventId": r["nghe"]},
    "plugin:event|emit": {"event": "thu-mo-dun", "payload": {"a": 1}},
    "plugin:event|emit_to": {"target": "main", "event": "thu-mo-dun", "payload": 2},
    "plugin:image|new": {"rgba": [0, 0, 255, 255] * 4, "width": 2, "height": 2},
    "plugin:image|from_bytes": lambda r: {"bytes": list(png(2, 1, DIEM))},
    "plugin:image|from_path": lambda r: {"path": r["tep_anh"]},
    "plugin:image|rgba": lambda r: {"rid": r["anh"]},
    "plugin:image|size": lambda r: {"rid": r["anh"]},
    "plugin:menu|new": {"kind": "MenuItem"},
    "plugin:menu|append": lambda r: {"rid": r["menu"], "items": [r["muc"]]},
    "plugin:menu|prepend": lambda r: {"rid": r["menu"], "items": [r["con"]]},
    "plugin:menu|insert": lambda r: {"rid": r["menu"], "items": [r["dau"], r["hinh"]], "position": 1},
    "plugin:menu|remove": lambda r: {"rid": r["menu"], "item": r["dau"]},
    "plugin:menu|remove_at": lambda r: {"rid": r["menu"], "position": 0},
    "plugin:menu|items": lambda r: {"rid": r["menu"]},
    "plugin:menu|get": lambda r: {"rid": r["menu"], "id": "muc"},
    "plugin:menu|popup": lambda r: {"rid": r["menu"], "at": {"x": 5, "y": 5}},
    "plugin:menu|create_default": {},
    "plugin:menu|set_as_app_menu": lambda r: {"rid": r["menu"]},
    "plugin:menu|set_as_window_menu": lambda r: {"rid": r["menu"]},
    "plugin:menu|set_as_windows_menu_for_nsapp": lambda r: {"rid": r["con"]},
    "plugin:menu|set_as_help_menu_for_nsapp": lambda r: {"rid": r["con"]},
    "plugin:menu|text": lambda r: {"rid": r["muc"]},
    "plugin:menu|set_text": lambda r: {"rid": r["muc"], "text": "Mục 2"},
    "plugin:menu|is_enabled": lambda r: {"rid": r["muc"]},
    "plugin:menu|set_enabled": lambda r: {"rid": r["muc"], "enabled": False},
    "plugin:menu|set_accelerator": lambda r: {"rid": r["muc"], "accelerator": "Alt+F5"},
    "plugin:menu|is_checked": lambda r: {"rid": r["dau"]},
    "plugin:menu|set_checked": lambda r: {"rid": r["dau"], "checked": True},
    "plugin:menu|set_icon": lambda r: {"rid": r["hinh"], "icon": r["anh"]},
    "plugin:path|resolve_directory": {"directory": "app_data", "path": "cau-hinh.json"},
    "plugin:path|resolve": {"paths": ["a", "b"]}, "plugin:path|normalize": {"path": "a/../b"},
    "plugin:path|join": {"paths": ["a", "b"]}, "plugin:path|dirname": {"path": "/a/b"},
    "plugin:path|extname": {"path": "a.png"}, "plugin:path|basename": {"path": "/a/b.png"},
    "plugin:path|is_absolute": {"path": "/a"},
    "plugin:resources|close": lambda r: {"rid": r["anh_bo"]},
    "plugin:tray|new": {"id": "khay-moi", "tooltip": "thu"},
    "plugin:tray|get_by_id": {"id": "khay-thu"},
    "plugin:tray|remove_by_id": {"id": "khay-bo"},
    "plugin:tray|set_icon": lambda r: {"rid": r["khay"], "icon": r["anh"]},
    "plugin:tray|set_menu": lambda r: {"rid": r["khay"], "menu": r["menu_khay"]},
    "plugin:tray|set_tooltip": lambda r: {"rid": r["khay"], "tooltip": "thu"},
    "plugin:tray|set_title": lambda r: {"rid": r["khay"], "title": "thu"},
    "plugin:tray|set_visible": lambda r: {"rid": r["khay"], "visible": True},
    "plugin:tray|set_temp_dir_path": lambda r: {"rid": r["khay"], "path": "/tmp"},
    "plugin:tray|set_icon_as_template": lambda r: {"rid": r["khay"], "asTemplate": False},
    "plugin:tray|set_show_menu_on_left_click": lambda r: {"rid": r["khay"], "onLeft": True},
    "plugin:window|monitor_from_point": {"x": 10, "y": 10},
}
# Operations without arguments: these module prefixes take none unless listed above.
KHONG_DOI_SO = ("plugin:app|", "plugin:window|", "plugin:webview|")
# Granted operations checked by a test of their own, which this one cannot stand in for.
O_NOI_KHAC = {"plugin:window|start_dragging": "test_keo_thanh_tieu_de_rieng"}


def png(w, h, rgba):
    """A small RGBA PNG file."""
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    rows = b"".join(b"\0" + bytes(rgba[y * w * 4:(y + 1) * w * 4]) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def duoc_cap():
    """Every module operation the manifest grants the central page."""
    with open(NGUON / "ung-dung.json") as f:
        tep = json.load(f)
    return [lenh for q in tep["permissions"] if q["identifier"].startswith("core:")
            for lenh in q["commands"]["allow"]]


# Granted by no capability: refused before anything happens.
KHONG_CAP = ["plugin:window|close", "plugin:window|hide", "plugin:window|show", "plugin:window|set_position",
             "plugin:window|set_size", "plugin:window|set_title", "plugin:window|maximize", "plugin:window|destroy",
             "plugin:webview|set_webview_size", "plugin:webview|webview_close", "plugin:shell|open",
             "plugin:updater|check", "plugin:deep-link|get_current"]


class MoDun(KiemThuApp):
    def test_moi_thao_tac_duoc_cap_deu_tra_loi(self):
        self.p.du_lieu.mkdir(parents=True, exist_ok=True)
        (self.p.du_lieu / "anh.png").write_bytes(png(2, 1, DIEM))
        self.mo_app()
        self.assertEqual(self.p.tra_loi("plugin:path|is_absolute", {"path": "a"}), False)
        self.assertEqual(self.p.tra_loi("plugin:window|get_all_windows"), ["main"])
        self.assertEqual(self.p.tra_loi("plugin:path|resolve_directory", {"directory": "app_data"}),
                         str(self.p.du_lieu), "the data directory the app itself uses")
        cap = [ten for ten in duoc_cap() if ten not in O_NOI_KHAC]
        for ten, thu in O_NOI_KHAC.items():
            self.assertTrue(hasattr(self, thu), "%s is checked by %s" % (ten, thu))
        self.assertEqual([t for t in cap if t not in DOI_SO and not t.startswith(KHONG_DOI_SO)], [],
                         "granted operations with no arguments in DOI_SO")

        def moi(kind, **o):
            return self.p.tra_loi("plugin:menu|new", dict(kind=kind, **o))["rid"]
        r = {"tep_anh": str(self.p.du_lieu / "anh.png"),
             "anh": self.p.tra_loi("plugin:image|new", DOI_SO["plugin:image|new"]),
             "anh_bo": self.p.tra_loi("plugin:image|new", DOI_SO["plugin:image|new"]),
             "menu": moi("Menu"), "con": moi("Submenu", text="Con"), "muc": moi("MenuItem", id="muc", text="Mục"),
             "dau": moi("Check", text="Dấu"), "menu_khay": moi("Menu"),
             "khay": self.p.tra_loi("plugin:tray|new", {"id": "khay-thu"})["rid"],
             "nghe": self.p.tra_loi("plugin:event|listen", {"event": "thu-mo-dun"}),
             "nghe_app": self.p.tra_loi("plugin:app|register_listener", {"event": "app://window-focused"})}
        r["hinh"] = moi("Icon", text="Hình", icon=r["anh"])
        self.p.tra_loi("plugin:tray|new", {"id": "khay-bo"})
        # All in one batch: the page makes the calls one after another, in the manifest's order
        # (insert, remove and remove_at depend on it).
        id_ = {}
        for ten in cap:
            doi_so = DOI_SO.get(ten, {})
            id_[ten] = self.p.viec(ten, doi_so(r) if callable(doi_so) else doi_so, tuan_tu=True)

        def da_xong():
            xong = {m["id"]: m for m in self.p.nhat_ky() if m["loai"] in ("tra-loi", "tu-choi")}
            return xong if all(i in xong for i in id_.values()) else None
        xong = self.p.cho(da_xong, 60, "every granted operation settles")
        self.p._chay(["xdotool", "key", "Escape"])  # the pop-up menu
        for ten in cap:
            with self.subTest(ten=ten):
                m = xong[id_[ten]]
                self.assertEqual(m["loai"], "tra-loi", m.get("gia-tri"))

    def test_cau_tra_loi_khop_he_thong_cua_so(self):
        self.mo_app()
        c = self.p.cho_cua_so(1280, 820)
        self.assertEqual(self.p.tra_loi("plugin:window|inner_size"), {"width": c["w"], "height": c["h"]})
        self.assertEqual(self.p.tra_loi("plugin:window|inner_position"), {"x": c["x"], "y": c["y"]})
        self.assertEqual(self.p.tra_loi("plugin:window|title"), "Kestrova")
        self.assertEqual(self.p.tra_loi("plugin:window|is_focused"), self.p.cua_so_active() == c["id"])
        mh = self.p.tra_loi("plugin:window|primary_monitor")
        self.assertEqual((mh["size"]["width"], mh["size"]["height"]), KICH_THUOC_MAN_HINH)
        self.assertEqual(self.p.tra_loi("plugin:webview|webview_size"), {"width": c["w"], "height": c["h"]})
        self.assertIs(self.p.tra_loi("plugin:window|is_maximized"), False)

        self.assertIsNone(self.p.tra_loi("plugin:window|internal_toggle_maximize"))
        self.p.cho(lambda: b"MAXIMIZED_VERT" in self.trang_thai_wm(c["id"]), 10, "the window manager maximizes")
        self.p.cho(lambda: self.p.tra_loi("plugin:window|is_maximized"), 10, "the window reports maximized")
        lon = self.p._xwininfo(c["id"])
        self.assertGreater(lon["w"], 1280)
        self.assertEqual(self.p.tra_loi("plugin:window|inner_size"), {"width": lon["w"], "height": lon["h"]})
        self.p.chup("phong-to")
        self.assertIsNone(self.p.tra_loi("plugin:window|internal_toggle_maximize"))
        self.p.cho(lambda: b"MAXIMIZED_VERT" not in self.trang_thai_wm(c["id"]), 10, "the window is restored")
        self.p.cho_cua_so(1280, 820)

    def trang_thai_wm(self, wid):
        return self.p._chay(["xprop", "-id", str(wid), "_NET_WM_STATE"])

    def test_keo_thanh_tieu_de_rieng(self):
        self.mo_app()
        c = self.p.cho_cua_so(1280, 820)
        self.assertEqual(self.p.tra_loi("plugin:webview|webview_position"), {"x": 0, "y": 0})
        self.p._chay(["xdotool", "windowactivate", "--sync", str(c["id"])])
        tx, ty = self.vi_tri("#thanh-keo")
        x, y = c["x"] + tx, c["y"] + ty
        # A user's press on the page's own title strip: the page asks for the drag, and
        # the window manager moves the window with the pointer from the press on.
        self.p.bam(x, y, hanh_dong="mousedown")
        lac = iter(range(10 ** 6))

        def da_di():
            # The pointer moves to and fro by a step until the window first follows it.
            i = 1 + next(lac) % 2
            self.p._chay(["xdotool", "mousemove", "--sync", str(x + 12 * i), str(y + 9 * i)])
            t = self.p._xwininfo(c["id"])
            return t if (t["x"], t["y"]) != (c["x"], c["y"]) else None
        self.p.cho(da_di, 10, "the window moves with the pointer", buoc=0.05)
        for i in range(3, 11):
            self.p._chay(["xdotool", "mousemove", "--sync", str(x + 12 * i), str(y + 9 * i)])
        truoc = [None]

        def dung_yen():
            t = self.p._xwininfo(c["id"])
            on = t if truoc[0] and (t["x"], t["y"]) == (truoc[0]["x"], truoc[0]["y"]) else None
            truoc[0] = t
            return on
        self.p.cho(dung_yen, 10, "the window stops where the pointer stopped", buoc=0.2)
        self.p._chay(["xdotool", "mouseup", "1"])
        sau = self.p.cho(dung_yen, 10, "the window stays where it was let go", buoc=0.2)
        self.assertAlmostEqual(sau["x"] - c["x"], 120, delta=15)
        self.assertAlmostEqual(sau["y"] - c["y"], 90, delta=15)
        self.p.cho(lambda: self.p.tra_loi("plugin:window|inner_position") == {"x": sau["x"], "y": sau["y"]}, 5,
                   "the app reports where the window was let go")

    def vi_tri(self, chon):
        """The element's centre in the client area, as the page lays it out."""
        id_ = self.p.viec(hanh_dong="do", chon=chon)
        m = self.p.cho(lambda: next(iter(self.p.nhat_ky(id=id_, loai="vi-tri")), None), 15, "the page measures")
        return m["gia-tri"]

    def test_anh_va_tai_nguyen(self):
        diem = DIEM
        self.p.du_lieu.mkdir(parents=True, exist_ok=True)
        (self.p.du_lieu / "anh.png").write_bytes(png(2, 1, diem))
        self.mo_app()
        rid = self.p.tra_loi("plugin:image|new", {"rgba": diem, "width": 2, "height": 1})
        self.assertEqual(self.p.tra_loi("plugin:image|size", {"rid": rid}), {"width": 2, "height": 1})
        self.assertEqual(self.p.tra_loi("plugin:image|rgba", {"rid": rid}), diem)
        tu_byte = self.p.tra_loi("plugin:image|from_bytes", {"bytes": list(png(2, 1, diem))})
        self.assertEqual(self.p.tra_loi("plugin:image|rgba", {"rid": tu_byte}), diem, "the PNG decodes to its pixels")
        tu_tep = self.p.tra_loi("plugin:image|from_path", {"path": str(self.p.du_lieu / "anh.png")})
        self.assertEqual(self.p.tra_loi("plugin:image|size", {"rid": tu_tep}), {"width": 2, "height": 1})
        for rid_ in (rid, tu_byte, tu_tep):
            self.assertIsNone(self.p.tra_loi("plugin:resources|close", {"rid": rid_}))
        self.assertEqual(self.p.goi("plugin:image|size", {"rid": rid})[:2], ("tu-choi", "no image has this id"))
        for duong in ("/etc/passwd", str(self.p.du_lieu / ".." / ".." / "home" / "x.png"), "../../../etc/hostname"):
            with self.subTest(duong=duong):
                loai, loi, _ = self.p.goi("plugin:image|from_path", {"path": duong})
                self.assertEqual((loai, loi),
                                 ("tu-choi", "the path is outside the application's resource and data directories"))
        self.assertEqual(self.p.goi("plugin:image|from_bytes", {"bytes": [1, 2, 3]})[0], "tu-choi")

    def test_su_kien_cua_trang_den_trang(self):
        self.mo_app()
        self.p.viec(hanh_dong="nghe", ten="thu-mo-dun")
        self.p.cho(lambda: self.p.nhat_ky(loai="hanh-dong", ten="nghe"), 10, "the page listens")
        self.p.tra_loi("plugin:event|emit", {"event": "thu-mo-dun", "payload": {"a": 1}})
        self.p.tra_loi("plugin:event|emit_to", {"target": "main", "event": "thu-mo-dun", "payload": [2]})
        self.p.cho(lambda: len(self.p.su_kien("thu-mo-dun")) >= 2, 10, "both events reach the page")
        self.assertEqual(self.p.su_kien("thu-mo-dun"), [{"a": 1}, [2]])
        loai, loi, _ = self.p.goi("plugin:event|emit_to", {"target": "khong-co", "event": "thu-mo-dun"})
        self.assertEqual((loai, loi), ("tu-choi", 'no window is labelled "khong-co"'))

    def test_thao_tac_khong_cap_bi_tu_choi(self):
        self.mo_app()
        c = self.p.cho_cua_so(1280, 820)
        for ten in KHONG_CAP:
            with self.subTest(ten=ten):
                loai, loi, m = self.p.goi(ten, {"label": "main", "title": "x", "path": "https://example.invalid/"})
                self.assertEqual(loai, "tu-choi")
                self.assertTrue(loi.startswith("refused: "), loi)
        self.assertEqual(self.p._xwininfo(c["id"])["w"], 1280)
        self.assertEqual(self.p.tra_loi("plugin:window|title"), "Kestrova")
        # A cross-origin iframe reaches none of the granted operations, every one settling refused.
        self.p.cho_tai_trang(trang="khung")
        tat_ca = [CAU_NOI + ten for ten in duoc_cap()]
        id_ = self.p.viec(trang="khung", hanh_dong="fetch-het", urls=tat_ca)
        m = self.p.cho(lambda: next(iter(self.p.nhat_ky(id=id_)), None), 60, "every raw call settles")
        self.assertEqual([r["url"] for r in m["gia-tri"]], tat_ca)
        for r in m["gia-tri"]:
            with self.subTest(khung=r["url"]):
                # Refused: the shell answers with a refusal. Any other error (a bad argument)
                # would mean the call got past the check; a fetch that never got an answer
                # (a frame that never loaded) shows nothing.
                self.assertNotIn("loi", r, "the fetch got no answer")
                try:
                    phong_bi = json.loads(r.get("body") or "null")
                except ValueError:
                    phong_bi = None
                self.assertIsInstance(phong_bi, dict, r)
                self.assertIs(phong_bi.get("ok"), False, r)
                self.assertTrue(str(phong_bi.get("error")).startswith("refused: "), r)
