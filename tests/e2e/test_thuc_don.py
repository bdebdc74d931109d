"""Menus built by the central page, shown by the real app, chosen by a user;
and the page's events reaching native code and another window's page."""
from khung_thu import BAN_THU, DA_DI, KHONG_THAY, KiemThuApp, giu_dung


class ThucDon(KiemThuApp):
    def tao(self, kind, **o):
        return self.p.tra_loi("plugin:menu|new", dict(kind=kind, **o))["rid"]

    def menu_thu(self):
        con = self.tao("Submenu", text="Hồ sơ", items=[self.tao("MenuItem", id="ho-so-moi", text="Tạo hồ sơ mới")])
        return self.tao("Menu", items=[
            self.tao("MenuItem", id="lam-moi", text="Làm mới trang", accelerator="CmdOrCtrl+Shift+K"),
            self.tao("Check", id="luon-tren-cung", text="Luôn hiện trên cùng"),
            self.tao("Predefined", item="separator"), con])

    def da_chon(self):
        return [e["id"] for e in self.p.su_kien("menu://activated")]

    def cho_chon(self, ids, mo_ta):
        self.p.cho(lambda: self.da_chon() == ids, 10, mo_ta)

    def menu_hien(self):
        """The app's pop-up menu windows now mapped on screen (GTK maps one as it
        takes the pointer and keyboard grab, and unmaps it as it lets go)."""
        ra = []
        for wid in self.p._chay(["xdotool", "search", "--onlyvisible", "--pid", str(self.p.app.pid)],
                                ket_qua=KHONG_THAY + DA_DI).split():
            loai = self.p._chay(["xprop", "-id", wid.decode(), "_NET_WM_WINDOW_TYPE"], ket_qua=DA_DI)
            if b"_NET_WM_WINDOW_TYPE_POPUP_MENU" in loai or b"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU" in loai:
                ra.append(int(wid))
        return ra

    def cho_menu_mo(self, mo_ta):
        return self.p.cho(self.menu_hien, 10, mo_ta)

    def cho_menu_dong(self, mo_ta):
        self.p.cho(lambda: not self.menu_hien(), 10, mo_ta)

    def test_menu_bat_len_va_chon_muc(self):
        self.mo_app()
        c = self.p.cho_cua_so(1280, 820)
        self.p._chay(["xdotool", "windowactivate", "--sync", str(c["id"])])
        menu = self.menu_thu()
        self.assertIsNone(self.p.tra_loi("plugin:menu|popup", {"rid": menu, "at": {"x": 60, "y": 60}}))
        self.cho_menu_mo("the pop-up menu is on screen")
        self.p.chup("menu-bat-len", cho_ve=False)
        # A user's click on the first item, just inside the menu's corner.
        x, y = c["x"] + 60 + 40, c["y"] + 60 + 14
        self.p.bam(x, y)
        self.cho_chon(["lam-moi"], "choosing the first item sends its event")
        self.cho_menu_dong("choosing an item closes the menu")
        self.assertIs(self.p.tra_loi("plugin:menu|is_checked", {"rid": self.tim(menu, "luon-tren-cung")}), False)

        # The keyboard works too: down twice to the check item, Enter.
        self.assertIsNone(self.p.tra_loi("plugin:menu|popup", {"rid": menu}))
        self.cho_menu_mo("the pop-up menu is on screen again")
        self.p._chay(["xdotool", "key", "Down", "Down", "Return"])
        self.cho_chon(["lam-moi", "luon-tren-cung"], "the check item sends its event")
        self.cho_menu_dong("choosing from the keyboard closes the menu")
        self.assertIs(self.p.tra_loi("plugin:menu|is_checked", {"rid": self.tim(menu, "luon-tren-cung")}), True)

        # Escape closes a menu and sends nothing; a disabled item cannot be chosen.
        self.p.tra_loi("plugin:menu|set_enabled", {"rid": self.tim(menu, "lam-moi"), "enabled": False})
        self.p.tra_loi("plugin:menu|popup", {"rid": menu, "at": {"x": 60, "y": 60}})
        self.cho_menu_mo("the menu with a disabled item is on screen")
        self.p.bam(x, y)
        giu_dung(self.menu_hien, 1.5, "a click on a disabled item leaves the menu open")
        self.p._chay(["xdotool", "key", "Escape"])
        self.cho_menu_dong("Escape closes the menu")
        # Events arrive in order: the next choice comes right after the last one, with
        # nothing from the disabled item or Escape between. Down skips the disabled item.
        self.p.tra_loi("plugin:menu|popup", {"rid": menu})
        self.cho_menu_mo("the menu is on screen for a last choice")
        self.p._chay(["xdotool", "key", "Down", "Return"])
        self.cho_chon(["lam-moi", "luon-tren-cung", "luon-tren-cung"], "only the last choice was sent")

    def test_moi_thao_tac_menu_deu_tra_loi(self):
        self.mo_app()
        self.p.cho_cua_so(1280, 820)
        anh = self.p.tra_loi("plugin:image|new", {"rgba": [0, 0, 255, 255] * 4, "width": 2, "height": 2})
        menu = self.tao("Menu")
        con = self.tao("Submenu", text="Con")
        muc = self.tao("MenuItem", id="muc", text="Mục")
        dau = self.tao("Check", text="Dấu")
        hinh = self.tao("Icon", text="Hình", icon=anh)
        bang = [
            ("append", {"rid": menu, "items": [muc]}), ("prepend", {"rid": menu, "items": [con]}),
            ("insert", {"rid": menu, "items": [dau, hinh], "position": 1}), ("items", {"rid": menu}),
            ("get", {"rid": menu, "id": "muc"}), ("remove", {"rid": menu, "item": dau}),
            ("remove_at", {"rid": menu, "position": 0}), ("text", {"rid": muc}),
            ("set_text", {"rid": muc, "text": "Mục 2"}), ("is_enabled", {"rid": muc}),
            ("set_enabled", {"rid": muc, "enabled": False}), ("set_accelerator", {"rid": muc, "accelerator": "Alt+F5"}),
            ("is_checked", {"rid": dau}), ("set_checked", {"rid": dau, "checked": True}),
            ("set_icon", {"rid": hinh, "icon": anh}), ("create_default", {}),
            ("set_as_window_menu", {"rid": menu}), ("set_as_app_menu", {"rid": menu}),
            ("set_as_windows_menu_for_nsapp", {"rid": con}), ("set_as_help_menu_for_nsapp", {"rid": con}),
            ("popup", {"rid": menu, "at": {"x": 5, "y": 5}}),
        ]
        for ten, doi_so in bang + [("new", {"kind": "MenuItem"})]:
            with self.subTest(ten=ten):
                loai, gia_tri, _ = self.p.goi("plugin:menu|" + ten, doi_so)
                self.assertEqual(loai, "tra-loi", gia_tri)
        self.p._chay(["xdotool", "key", "Escape"])
        self.assertEqual([i["id"] for i in self.p.tra_loi("plugin:menu|items", {"rid": menu})], ["kv-menu-%d" % hinh, "muc"])

    def tim(self, menu, id_):
        return self.p.tra_loi("plugin:menu|get", {"rid": menu, "id": id_})["rid"]

    def test_thanh_menu_cua_cua_so(self):
        self.mo_app()
        c = self.p.cho_cua_so(1280, 820)
        tep = self.tao("Submenu", text="Tệp", items=[
            self.tao("MenuItem", id="lam-moi", text="Làm mới trang", accelerator="CmdOrCtrl+Shift+K"),
            self.tao("Check", id="luon-tren-cung", text="Luôn hiện trên cùng")])
        thanh = self.tao("Menu", items=[tep, self.tao("Submenu", text="Hồ sơ")])
        self.assertIsNone(self.p.tra_loi("plugin:menu|set_as_window_menu", {"rid": thanh}))
        # The bar takes its room from the page, not from the window.
        vi_tri = self.p.cho(lambda: (lambda v: v if v["y"] > 0 else None)(
            self.p.tra_loi("plugin:webview|webview_position")), 10, "the bar sits above the page")
        cao = vi_tri["y"]
        self.assertLess(cao, 60)
        self.assertEqual(self.p.tra_loi("plugin:window|inner_size"), {"width": c["w"], "height": c["h"]})
        self.assertEqual(self.p.tra_loi("plugin:webview|webview_size"), {"width": c["w"], "height": c["h"] - cao})
        self.p.chup("thanh-menu")

        # Its shortcut works in the window, as a user presses it.
        self.p.phim(c["id"], "ctrl+shift+k")
        self.cho_chon(["lam-moi"], "the item's shortcut sends its event")
        # A click on the bar's first title opens it; the check item inside is chosen from the keyboard.
        self.p.bam(c["x"] + 15, c["y"] + cao // 2)
        self.cho_menu_mo("the bar's menu opens")
        self.p.chup("thanh-menu-mo", cho_ve=False)
        self.p._chay(["xdotool", "key", "Down", "Down", "Return"])
        self.cho_chon(["lam-moi", "luon-tren-cung"], "the submenu's item sends its event")
        self.assertIs(self.p.tra_loi("plugin:menu|is_checked", {"rid": self.tim(thanh, "luon-tren-cung")}), True)

        # A change to the model redraws the bar: the renamed item is still chosen by its shortcut.
        self.p.tra_loi("plugin:menu|set_text", {"rid": self.tim(thanh, "lam-moi"), "text": "Tải lại"})
        self.p.phim(c["id"], "ctrl+shift+k")
        self.cho_chon(["lam-moi", "luon-tren-cung", "lam-moi"], "the redrawn bar keeps the shortcut")

    def test_su_kien_cua_trang_den_noi_bo_va_cua_so_khac(self):
        if not BAN_THU:
            self.skipTest("needs a test build (-DKV_BAN_THU=ON)")
        self.mo_app()
        self.p.cho_cua_so(1280, 820)
        # Native code hears the page's event and answers with one of its own.
        self.p.viec(hanh_dong="nghe", ten="kv-thu://goc-da-nghe")
        self.p.cho(lambda: self.p.nhat_ky(loai="hanh-dong", ten="nghe"), 10, "the page listens")
        self.p.tra_loi("plugin:event|emit", {"event": "kv-thu://goc", "payload": {"n": 7}})
        self.p.cho(lambda: self.p.su_kien("kv-thu://goc-da-nghe") == [{"n": 7}], 10, "a native listener heard the page")

        # A second window with a page of its own hears what the main page emits, to all or to it.
        self.p.tra_loi("plugin:event|emit", {"event": "kv-thu://mo-cua-so"})
        self.p.cho_tai_trang(trang="phu")
        self.p.cho_cua_so(640, 480)
        self.p.viec(trang="phu", hanh_dong="nghe", ten="thu-hai-cua-so")
        self.p.cho(lambda: self.p.nhat_ky(loai="hanh-dong", ten="nghe", trang="phu"), 10, "the second page listens")
        self.assertEqual(sorted(self.p.tra_loi("plugin:window|get_all_windows")), ["main", "phu"])
        self.p.tra_loi("plugin:event|emit", {"event": "thu-hai-cua-so", "payload": 1})
        self.p.tra_loi("plugin:event|emit_to", {"target": "phu", "event": "thu-hai-cua-so", "payload": 2})
        cua_phu = lambda: [m.get("gia-tri") for m in self.p.nhat_ky(loai="su-kien", ten="thu-hai-cua-so", trang="phu")]
        self.p.cho(lambda: cua_phu() == [1, 2], 10, "the second window's page hears both")
        # The second window's page may listen, but not call: it holds no capability.
        loai, loi, _ = self.p.goi("plugin:event|emit", {"event": "x"}, trang="phu")
        self.assertEqual(loai, "tu-choi")
        self.assertTrue(loi.startswith("refused: "), loi)
