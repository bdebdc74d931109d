"""The shell's built-in modules, called from the central page in the real app."""
import json
import struct
import time
import zlib

from khung_thu import CAU_NOI, KICH_THUOC_MAN_HINH, NGUON, KiemThuApp

# Every granted operation of the modules the shell answers, with arguments that suit it.
THAO_TAC = [
    ("plugin:app|version", {}), ("plugin:app|name", {}), ("plugin:app|identifier", {}),
    ("plugin:app|bundle_type", {}), ("plugin:app|shell_version", {}),
    ("plugin:app|supports_multiple_windows", {}),
    ("plugin:app|register_listener", {"event": "app://window-focused"}),
    ("plugin:event|listen", {"event": "thu-mo-dun"}), ("plugin:event|unlisten", {"event": "thu-mo-dun", "eventId": 999}),
    ("plugin:event|emit", {"event": "thu-mo-dun", "payload": {"a": 1}}),
    ("plugin:event|emit_to", {"target": "main", "event": "thu-mo-dun", "payload": 2}),
    ("plugin:path|resolve_directory", {"directory": "app_data", "path": "cau-hinh.json"}),
    ("plugin:path|resolve", {"paths": ["a", "b"]}), ("plugin:path|normalize", {"path": "a/../b"}),
    ("plugin:path|join", {"paths": ["a", "b"]}), ("plugin:path|dirname", {"path": "/a/b"}),
    ("plugin:path|extname", {"path": "a.png"}), ("plugin:path|basename", {"path": "/a/b.png"}),
    ("plugin:path|is_absolute", {"path": "/a"}),
    ("plugin:window|get_all_windows", {}), ("plugin:window|scale_factor", {}),
    ("plugin:window|inner_position", {}), ("plugin:window|outer_position", {}),
    ("plugin:window|inner_size", {}), ("plugin:window|outer_size", {}),
    ("plugin:window|is_fullscreen", {}), ("plugin:window|is_minimized", {}), ("plugin:window|is_maximized", {}),
    ("plugin:window|is_focused", {}), ("plugin:window|is_decorated", {}), ("plugin:window|is_resizable", {}),
    ("plugin:window|is_maximizable", {}), ("plugin:window|is_minimizable", {}), ("plugin:window|is_closable", {}),
    ("plugin:window|is_visible", {}), ("plugin:window|is_enabled", {}), ("plugin:window|is_always_on_top", {}),
    ("plugin:window|title", {}), ("plugin:window|theme", {}), ("plugin:window|current_monitor", {}),
    ("plugin:window|primary_monitor", {}), ("plugin:window|monitor_from_point", {"x": 10, "y": 10}),
    ("plugin:window|available_monitors", {}), ("plugin:window|cursor_position", {}),
    ("plugin:window|activity_name", {}), ("plugin:window|scene_identifier", {}),
    ("plugin:webview|get_all_webviews", {}), ("plugin:webview|webview_position", {}),
    ("plugin:webview|webview_size", {}),
]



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
        self.mo_app()
        for ten, doi_so in THAO_TAC:
            with self.subTest(ten=ten):
                loai, gia_tri, _ = self.p.goi(ten, doi_so)
                self.assertEqual(loai, "tra-loi", gia_tri)
        self.assertEqual(self.p.tra_loi("plugin:path|is_absolute", {"path": "a"}), False)
        self.assertEqual(self.p.tra_loi("plugin:window|get_all_windows"), ["main"])
        self.assertEqual(self.p.tra_loi("plugin:path|resolve_directory", {"directory": "app_data"}),
                         str(self.p.du_lieu), "the data directory the app itself uses")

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
        # A user's press on the page's own title strip: the page asks for the drag.
        self.p._chay(["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1"])
        time.sleep(0.5)
        for i in range(1, 11):
            self.p._chay(["xdotool", "mousemove", str(x + 12 * i), str(y + 9 * i)])
            time.sleep(0.05)
        self.p._chay(["xdotool", "mouseup", "1"])
        sau = self.p.cho(lambda: (lambda t: t if (t["x"], t["y"]) != (c["x"], c["y"]) else None)(
            self.p._xwininfo(c["id"])), 10, "the window moved with the pointer")
        time.sleep(0.5)
        sau = self.p._xwininfo(c["id"])
        self.assertAlmostEqual(sau["x"] - c["x"], 120, delta=15)
        self.assertAlmostEqual(sau["y"] - c["y"], 90, delta=15)
        self.assertEqual(self.p.tra_loi("plugin:window|inner_position"), {"x": sau["x"], "y": sau["y"]})

    def vi_tri(self, chon):
        """The element's centre in the client area, as the page lays it out."""
        id_ = self.p.viec(hanh_dong="do", chon=chon)
        m = self.p.cho(lambda: next(iter(self.p.nhat_ky(id=id_, loai="vi-tri")), None), 15, "the page measures")
        return m["gia-tri"]

    def test_anh_va_tai_nguyen(self):
        diem = [255, 0, 0, 255, 0, 255, 0, 128]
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
                try:
                    phong_bi = json.loads(r.get("body") or "null")
                except ValueError:
                    phong_bi = None
                self.assertFalse(isinstance(phong_bi, dict) and phong_bi.get("ok") is not False, r)
