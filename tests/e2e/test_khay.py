"""Tray icons from the central page, as a panel sees them on the session's bus:
a real StatusNotifierWatcher (tests/e2e/khay_bus.py) and a host's calls."""
import json
import os
import select
import shutil
import subprocess
import sys
from pathlib import Path

from khung_thu import KiemThuApp, _chet_theo_cha

DAY = Path(__file__).resolve().parent
# 2×1: opaque red, half-transparent blue; on the bus as ARGB.
DIEM = [255, 0, 0, 255, 0, 0, 255, 128]
ARGB = [255, 255, 0, 0, 128, 0, 0, 255]
ITEM = "org.kde.StatusNotifierItem"
CUA_SO_CHINH = (1280, 820)


def python_co_gi():
    for p in (sys.executable, shutil.which("python3"), "/usr/bin/python3"):
        if p and subprocess.run([p, "-c", "import gi"], capture_output=True).returncode == 0:
            return p
    raise AssertionError("no Python with PyGObject: scripts/install-deps.sh installs python3-gi")


class Bus:
    """The panel's side, in a process of its own on the session's bus."""

    def __init__(self, phien):
        self.proc = subprocess.Popen([python_co_gi(), str(DAY / "khay_bus.py")], env=phien.env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(phien.tmp / "khay-bus.log", "ab"), preexec_fn=_chet_theo_cha)
        phien._tien_trinh.append(("khay-bus", self.proc))
        self._doc()

    def _doc(self):
        if not select.select([self.proc.stdout], [], [], 30)[0]:
            raise AssertionError("the bus helper did not answer (see khay-bus.log)")
        dong = self.proc.stdout.readline()
        if not dong:
            raise AssertionError("the bus helper ended (see khay-bus.log)")
        tra = json.loads(dong)
        if "loi" in tra:
            raise AssertionError("bus: " + tra["loi"])
        return tra["ok"]

    def hoi(self, op, **kw):
        kw["op"] = op
        self.proc.stdin.write((json.dumps(kw) + "\n").encode())
        self.proc.stdin.flush()
        return self._doc()

    def props(self, ten):
        return self.hoi("props", service=ten)

    def bam(self, ten, cach, x, y):
        return self.hoi("item", service=ten, method=cach, sig="(ii)", args=[x, y])


class Khay(KiemThuApp):
    def ten_item(self, n):
        return "%s-%d-%d" % (ITEM, self.p.app.pid, n)

    def nghe(self, *ten):
        for t in ten:
            self.p.viec(hanh_dong="nghe", ten=t)
            self.p.cho(lambda: self.p.nhat_ky(loai="hanh-dong", ten="nghe", gia_tri=t), 10, "the page listens")

    def cho_su_kien(self, ten, gia_tri, mo_ta):
        self.p.cho(lambda: gia_tri in self.p.su_kien(ten), 10, mo_ta)

    def test_bieu_tuong_tren_bus(self):
        self.mo_app()
        self.nghe("tray://click")
        bus = Bus(self.p)
        anh = self.p.tra_loi("plugin:image|new", {"rgba": DIEM, "width": 2, "height": 1})
        khay = self.p.tra_loi("plugin:tray|new", {"id": "khay-chinh", "icon": anh, "title": "Kestrova",
                                                   "tooltip": "Kestrova đang chạy"})
        self.assertEqual(khay["id"], "khay-chinh")
        mot = self.ten_item(1)
        self.assertTrue(bus.hoi("has_owner", name=mot), bus.hoi("names"))

        # The watcher starts after the icon: the icon registers when it appears.
        bus.hoi("watcher")
        self.p.cho(lambda: mot in bus.hoi("items"), 10, "the icon registers with the late watcher")
        tt = bus.props(mot)
        self.assertEqual({k: tt[k] for k in ("Category", "Id", "Title", "Status", "IconName", "ItemIsMenu", "Menu",
                                            "WindowId", "AttentionIconPixmap")},
                         {"Category": "ApplicationStatus", "Id": "khay-chinh", "Title": "Kestrova",
                          "Status": "Active", "IconName": "", "ItemIsMenu": True, "Menu": "/", "WindowId": 0,
                          "AttentionIconPixmap": []})
        self.assertEqual(tt["ToolTip"], ["", [], "Kestrova", "Kestrova đang chạy"])
        self.assertEqual(tt["IconPixmap"], [[2, 1, ARGB]])

        for cach, nut in (("Activate", "left"), ("SecondaryActivate", "middle"), ("ContextMenu", "right")):
            bus.bam(mot, cach, 30, 40)
            self.cho_su_kien("tray://click", {"id": "khay-chinh", "button": nut, "position": {"x": 30, "y": 40}},
                             "the page hears the %s click" % nut)

        # A second icon while the watcher runs: its own name, answered as itself.
        hai = self.p.tra_loi("plugin:tray|new", {"tooltip": "thứ hai", "menuOnLeftClick": False})
        self.p.cho(lambda: self.ten_item(2) in bus.hoi("items"), 10, "the second icon registers")
        tt2 = bus.props(self.ten_item(2))
        self.assertEqual((tt2["Id"], tt2["ToolTip"][3], tt2["ItemIsMenu"], tt2["IconPixmap"]),
                         (hai["id"], "thứ hai", False, []))
        bus.bam(self.ten_item(2), "Activate", 1, 2)
        self.cho_su_kien("tray://click", {"id": hai["id"], "button": "left", "position": {"x": 1, "y": 2}},
                         "the click names the second icon")

        # Changes reach the bus, with the signals hosts listen for.
        rid = khay["rid"]
        self.assertIsNone(self.p.tra_loi("plugin:tray|set_tooltip", {"rid": rid, "tooltip": "mới"}))
        self.assertIsNone(self.p.tra_loi("plugin:tray|set_title", {"rid": rid, "title": None}))
        self.assertIsNone(self.p.tra_loi("plugin:tray|set_icon", {"rid": rid, "icon": None}))
        self.assertIsNone(self.p.tra_loi("plugin:tray|set_visible", {"rid": rid, "visible": False}))
        tt = bus.props(mot)
        self.assertEqual((tt["ToolTip"], tt["Title"], tt["IconPixmap"], tt["Status"]),
                         (["", [], "", "mới"], "", [], "Passive"))
        self.p.cho(lambda: {"NewToolTip", "NewTitle", "NewIcon", "NewStatus"} <=
                   {s[1] for s in bus.hoi("signals")}, 10, "hosts hear of each change")
        self.assertIsNone(self.p.tra_loi("plugin:tray|set_visible", {"rid": rid, "visible": True}))
        self.assertEqual(bus.props(mot)["Status"], "Active")

        # Removed by id or closed as a resource: the name leaves the bus and the watcher.
        self.assertIsNone(self.p.tra_loi("plugin:tray|remove_by_id", {"id": "khay-chinh"}))
        self.p.cho(lambda: not bus.hoi("has_owner", name=mot), 10, "the first icon's name vanishes")
        self.p.cho(lambda: mot not in bus.hoi("items"), 10, "the watcher drops the first icon")
        self.assertIsNone(self.p.tra_loi("plugin:tray|get_by_id", {"id": "khay-chinh"}))
        self.assertEqual(bus.props(self.ten_item(2))["Id"], hai["id"])
        self.assertIsNone(self.p.tra_loi("plugin:resources|close", {"rid": hai["rid"]}))
        self.p.cho(lambda: not bus.hoi("has_owner", name=self.ten_item(2)), 10, "the second icon's name vanishes")
        self.p.cho(lambda: bus.hoi("items") == [], 10, "the watcher's list empties")
        self.assertEqual(self.p.goi("plugin:tray|set_tooltip", {"rid": rid, "tooltip": "x"})[:2],
                         ("tu-choi", "no tray icon has this id"))

    def test_menu_cua_khay(self):
        self.mo_app()
        self.nghe("menu://activated")
        bus = Bus(self.p)
        bus.hoi("watcher")

        def moi(**kw):
            return self.p.tra_loi("plugin:menu|new", kw)
        mo = moi(kind="MenuItem", id="mo", text="Mở Kestrova")
        ngan = moi(kind="Predefined", item="separator")
        tu_dong = moi(kind="Check", id="tu-dong", text="Tự động", checked=False)
        con = moi(kind="MenuItem", id="con", text="Mục_con")
        them = moi(kind="Submenu", id="them", text="Thêm", items=[con["rid"]])
        tat = moi(kind="MenuItem", id="tat", text="Không dùng", enabled=False)
        menu = moi(kind="Menu", items=[r["rid"] for r in (mo, ngan, tu_dong, them, tat)])
        khay = self.p.tra_loi("plugin:tray|new", {"menu": menu["rid"], "tooltip": "có menu"})
        ten = self.ten_item(1)
        self.p.cho(lambda: ten in bus.hoi("items"), 10, "the icon registers")
        duong = bus.props(ten)["Menu"]
        self.assertNotEqual(duong, "/")

        def cay():
            """[(label, props, children)] of the exported menu, as a host reads it."""
            def muc(m):
                return {"id": m[0], "props": m[1], "con": [muc(c) for c in m[2]]}
            return [muc(c) for c in bus.hoi("layout", service=ten, path=duong)[1][2]]
        muc = self.p.cho(lambda: (lambda c: c if len(c) == 5 else None)(cay()), 10, "the menu is on the bus")
        nhan = [m["props"].get("label") for m in muc]
        self.assertEqual(nhan, ["Mở Kestrova", None, "Tự động", "Thêm", "Không dùng"])
        self.assertEqual(muc[1]["props"].get("type"), "separator")
        self.assertEqual((muc[2]["props"].get("toggle-type"), muc[2]["props"].get("toggle-state")), ("checkmark", 0))
        self.assertEqual(muc[3]["props"].get("children-display"), "submenu")
        self.assertEqual([c["props"].get("label") for c in muc[3]["con"]], ["Mục__con"],
                         "an underscore of the page's text is not a mnemonic")
        self.assertIs(muc[4]["props"].get("enabled"), False)

        # A host's click on an item: the page hears the item's id; a check item flips.
        for m, id_ in ((muc[0], "mo"), (muc[2], "tu-dong"), (muc[3]["con"][0], "con")):
            bus.hoi("menu_event", service=ten, path=duong, id=m["id"])
            self.cho_su_kien("menu://activated", {"id": id_}, "the page hears %s chosen" % id_)
        self.assertIs(self.p.tra_loi("plugin:menu|is_checked", {"rid": tu_dong["rid"]}), True)
        self.assertEqual(cay()[2]["props"].get("toggle-state"), 1)

        # The page changes the menu: the tray's copy follows.
        self.assertIsNone(self.p.tra_loi("plugin:menu|set_text", {"rid": mo["rid"], "text": "Mở lại"}))
        self.assertIsNone(self.p.tra_loi("plugin:menu|append", {"rid": menu["rid"], "items": [
            moi(kind="MenuItem", id="thoat", text="Thoát khỏi")["rid"]]}))
        self.p.cho(lambda: [m["props"].get("label") for m in cay()][::5] == ["Mở lại", "Thoát khỏi"], 10,
                   "the exported menu follows the page's changes")

        self.assertIsNone(self.p.tra_loi("plugin:tray|set_menu", {"rid": khay["rid"], "menu": None}))
        self.assertEqual(bus.props(ten)["Menu"], "/")
        self.p.cho(lambda: "NewMenu" in [s[1] for s in bus.hoi("signals")], 10, "hosts hear the menu went")

    def test_an_roi_mo_lai(self):
        """The tray menu's Hide hides the main window; with no dock on Linux, launching the
        app again is how the user gets it back."""
        self.mo_app()
        bus = Bus(self.p)
        bus.hoi("watcher")
        an = self.p.tra_loi("plugin:menu|new", {"kind": "Predefined", "item": "hide"})
        menu = self.p.tra_loi("plugin:menu|new", {"kind": "Menu", "items": [an["rid"]]})
        self.p.tra_loi("plugin:tray|new", {"menu": menu["rid"]})
        ten = self.ten_item(1)
        self.p.cho(lambda: ten in bus.hoi("items"), 10, "the icon registers")
        duong = bus.props(ten)["Menu"]
        muc = self.p.cho(lambda: bus.hoi("layout", service=ten, path=duong)[1][2], 10, "the menu is on the bus")
        self.assertEqual(muc[0][1].get("label"), "Hide")
        chinh = self.p.cho_cua_so(*CUA_SO_CHINH)

        bus.hoi("menu_event", service=ten, path=duong, id=muc[0][0])
        self.p.cho(lambda: not self.p.co_cua_so(*CUA_SO_CHINH), 10, "Hide takes the main window off the screen")
        lan_hai = subprocess.run([str(self.p.exe)], env=self.p.env(), capture_output=True, timeout=30)
        self.assertEqual(lan_hai.returncode, 0, lan_hai.stderr)
        self.assertEqual(self.p.cho_cua_so(*CUA_SO_CHINH, timeout=10)["id"], chinh["id"],
                         "the second launch shows the same main window")
        self.assertIsNone(self.p.app.poll())
        self.assertEqual(len(self.p.tien_trinh_app()), 1, "no second instance stays")
        self.p.chup("hien-lai")
