// A small page of the central web application written against docs/kestrova.d.ts: it must compile,
// and each line marked @ts-expect-error must be refused by the declarations.
const K = window.kestrova;

async function batDau(): Promise<void> {
  const ten: string = await K.goi("ten_may");
  const cn = await K.goi("cap_nhat_xem");
  const moi: string = cn.moi;
  await K.goi("luu_may", { nut: "nut-1", token: "t", trungTam: null });
  const song: boolean = await K.goi("may_chay_song");
  const td = await K.goi("dat_tu_khoi_dong", { bat: true, an: true });
  const choDuyet: boolean = td.trang_thai === "requires_approval" || !(await K.goi("tu_khoi_dong")).an;
  const c = await K.goi("plugin:window|inner_size");
  const rong: number = c.width + (await K.goi("plugin:window|outer_size", { label: "main" })).height;
  const mh = await K.goi("plugin:window|monitor_from_point", { x: 10, y: 10 });
  const ti: number = mh ? mh.work_area.size.width * mh.scale_factor : 0;

  const anh = await K.goi("plugin:image|new", { rgba: [0, 0, 0, 255], width: 1, height: 1 });
  const menu = await K.goi("plugin:menu|new", { kind: "Menu" });
  const muc = await K.goi("plugin:menu|new", { kind: "Icon", text: "Mở", icon: anh, accelerator: "CmdOrCtrl+O" });
  await K.goi("plugin:menu|append", { rid: menu.rid, items: [muc.rid] });
  const cac: string[] = (await K.goi("plugin:menu|items", { rid: menu.rid })).map((m) => m.kind + m.id);
  const khay = await K.goi("plugin:tray|new", { icon: anh, menu: menu.rid, tooltip: "Kestrova" });
  await K.goi("plugin:tray|set_tooltip", { rid: khay.rid, tooltip: null });
  const id: number = await K.goi("plugin:app|register_listener", { event: "app://window-focused" });
  await K.goi("plugin:app|remove_listener", { id });
  await K.goi("plugin:event|emit_to", { target: { label: "main" }, event: "cua-toi", payload: { a: 1 } });

  const thoi = K.nghe("tray://click", (p) => console.log(p.button, p.position.x, p.id));
  K.nghe("may-chay-doi", (p: true) => console.log(p));
  K.nghe("cap-nhat-san", (v) => console.log(v.toUpperCase()));
  K.nghe("su-kien-cua-trang", (p: unknown) => console.log(p));
  thoi();

  try {
    await K.goi("khoi_dong_lai");
  } catch (e) {
    console.log(typeof e === "string" ? e : String(e));
  }
  console.log(ten, moi, song, rong, ti, cac, choDuyet);

  // @ts-expect-error: no such command
  await K.goi("ten_mays");
  // @ts-expect-error: a required argument is missing
  await K.goi("luu_may", { nut: "n" });
  // @ts-expect-error: arguments are required here
  await K.goi("plugin:image|size");
  // @ts-expect-error: "bat" is required
  await K.goi("dat_tu_khoi_dong", { an: true });
  // @ts-expect-error: a number, not a string
  await K.goi("plugin:window|monitor_from_point", { x: "1", y: 2 });
  // @ts-expect-error: not an application event
  await K.goi("plugin:app|register_listener", { event: "may-chay-doi" });
  // @ts-expect-error: not a kind of menu
  await K.goi("plugin:menu|new", { kind: "Button" });
  // @ts-expect-error: the answer is a string
  const so: number = await K.goi("dau_may");
  // @ts-expect-error: the payload of tray://click has no "x"
  K.nghe("tray://click", (p) => p.x);
  console.log(so);
}

void batDau();
