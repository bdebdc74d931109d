'use strict';
// One run of a machine's runner for the crash tests, as its own process so
// that it can be killed (KV_GIET_SAU): the sync modules with a real store
// client, and a stand-in browser that only appends a line to a file. Actions
// come as JSON in KV_VIEC: {home, goc, nut, id, kem, viec: ["khoi-dong" | "mo" |
// "viet:<line>" | "dong" | "khoi-phuc:<version>" | "xoa"]}. Prints one JSON line per event.

const fs = require('node:fs');
const path = require('node:path');

async function chay() {
  const { DongBo, gietSauTuMoiTruong } = require('../src/dong-bo');
  const { Kho } = require('../src/kho');
  // kem false: every chunk checked and sent beside the commit, never in it.
  const { home, goc, nut, id, viec, kem } = JSON.parse(process.env.KV_VIEC);
  const in1 = (d) => process.stdout.write(`${JSON.stringify(d)}\n`);
  const giet = gietSauTuMoiTruong();
  const ghi = process.env.KV_GHI_BUOC;
  const buoc = (b) => {
    if (ghi) fs.appendFileSync(ghi, `${b}\n`);
    if (giet) giet(b);
  };
  const kho = new Kho({ goc, nut, token: 't', soLanThu: 2, lui: { goc: 5, tran: 10 }, kemToiDa: kem === false ? -1 : undefined });
  const d = new DongBo({ home, kho, buoc, luiTaiLen: { goc: 20, tran: 100 } });
  kho.tinDung = d.dung.signal;
  d.on('tien-do', (hs, t) => { if (t.ban_giu) in1({ giu: t.ban_giu }); });
  d.on('xung-dot', (hs, x) => in1({ giu: x.ban_may.ban_sao }));
  const thuMuc = path.join(home, 'ho-so', id);
  let hang = Promise.resolve();
  const xep = (hs, fn) => {
    const p = hang.then(fn);
    hang = p.catch(() => {});
    return p;
  };
  const choVong = async () => {
    while (d.dangDay.size > 0) await new Promise((r) => setTimeout(r, 10));
  };
  for (const v of viec) {
    if (v === 'khoi-dong') {
      d.tiepTuc(() => thuMuc, xep, () => false);
      await choVong();
    } else if (v === 'mo') {
      try {
        await xep(id, () => d.truocMo(id, thuMuc));
      } catch (e) {
        in1({ loi: e.message });
        break;
      }
      fs.mkdirSync(thuMuc, { recursive: true, mode: 0o700 });
    } else if (v.startsWith('viet:')) {
      // The browser writes only while its machine holds the lease.
      const t = d.thue.get(id);
      if (!t || t.mat) in1({ loi: 'viet khi khong giu thue' });
      fs.mkdirSync(path.join(thuMuc, 'Default'), { recursive: true });
      fs.appendFileSync(path.join(thuMuc, 'Default', 'Login Data'), `${v.slice(5)}\n`);
      in1({ viet: v.slice(5) });
    } else if (v === 'dong') {
      d.sauThoat(id, thuMuc, (fn) => xep(id, fn));
      await choVong();
    } else if (v.startsWith('khoi-phuc:')) {
      // A restore as the profile manager runs it, in the profile's queue.
      try {
        await xep(id, () => d.khoiPhucBan(id, thuMuc, Number(v.slice(10))));
      } catch (e) {
        in1({ loi: e.message });
        break;
      }
    } else if (v === 'xoa') {
      await d.quen(id);
      fs.rmSync(thuMuc, { recursive: true, force: true });
    }
  }
  await hang;
  d.dungLai();
  in1({ xong: true, phien_ban: (d.nhatKy.lay(id) || {}).phien_ban || 0 });
}

if (process.env.KV_VIEC) {
  chay().catch((e) => {
    process.stdout.write(`${JSON.stringify({ loi: e.stack })}\n`);
    process.exit(1);
  });
}
