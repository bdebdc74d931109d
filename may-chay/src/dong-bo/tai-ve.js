'use strict';
// An open: the missing chunks come down into a staged copy, each checked,
// and the staged copy is swapped in by rename, its intent journaled first.
// Methods of DongBo.

const fs = require('node:fs');
const path = require('node:path');
const { chup, khucCua, docKhuc, dauTep } = require('../chup');
const { tenKhuc, moKhuc } = require('../ma-hoa');
const { ghiHet, taoThuMucBen } = require('../ghi-du');
const { BoDem } = require('../bo-dem');
const { LAT_GOI, LoiDongBo, moGoiManifest, URL_CU_MS, dongBoTep, giayCua, soNguyen, manifestHopLe, dongBoThuMuc,
  doiTen, xaHoSo, HangGui, lat } = require('./chung');

const { thanhVienCua, dauManifest, tachGoi } = require('./goi');

const MO_SAN_TOI_DA = 32;        // files kept open while their chunks come down

class CachTaiVe {
  async taiVe(id, thuMuc, ban) {
    const { khoa, ma } = this.thue.get(id);
    const chuManifest = this.moManifest(id, khoa, ban);
    if (chuManifest === null) throw new LoiDongBo(`manifest phien ban ${ban.phien_ban} hong (khong giai ma duoc)`);
    let manifest;
    try {
      manifest = JSON.parse(chuManifest);
    } catch {
      manifest = null;
    }
    if (!manifestHopLe(manifest)) throw new LoiDongBo(`manifest phien ban ${ban.phien_ban} sai dang`);
    const can = khucCua(manifest);
    // Where each chunk goes: (file, offset) pairs, a chunk shared by files or
    // repeated in one going to each place.
    const cho = new Map();
    for (const t of manifest.tep) {
      let tu = 0;
      for (const [ten, dai] of t.k) {
        if (!cho.has(ten)) cho.set(ten, []);
        cho.get(ten).push({ d: t.d, tu });
        tu += dai;
      }
    }
    // Chunks already here (the old copy of this profile) are not downloaded.
    let coSan = new Map();
    // A local copy that differs from what was last synced here (opened
    // without sync, or never synced) is kept aside rather than replaced.
    let giuLai = false;
    if (fs.existsSync(thuMuc)) {
      const c = await chup(thuMuc, khoa, { cu: this.docBoNho(id, khoa) });
      coSan = c.noi;
      giuLai = c.manifest.tep.length > 0 && dauManifest(c.manifest) !== (this.nhatKy.lay(id) || {}).dau;
      // A copy reported kept must survive a power cut: its bytes may still
      // be only in the page cache (written by a session the sync never saw).
      if (giuLai) await xaHoSo(thuMuc, c.manifest);
    }
    const thieu = [...can.keys()].filter((k) => !coSan.has(k));
    // What comes down: the chunks missing here, and the packs of the small
    // pieces missing here (each pack once, whatever it holds).
    const tv = thanhVienCua(manifest);
    const layVe = new Map();
    for (const k of thieu) {
      const p = tv.get(k);
      if (p === undefined) layVe.set(k, can.get(k));
      else if (!layVe.has(p)) layVe.set(p, manifest.goi[p].reduce((s, c) => s + c[1], 0));
    }
    const daGhi = new Set();
    const tong = [...layVe.values()].reduce((s, n) => s + n, 0);
    let xong = 0;
    this.bao(id, { giai_doan: 'tai-ve', xong, tong }, true);
    taoThuMucBen(path.join(this.goc, 'tam'));
    const tam = fs.mkdtempSync(path.join(this.goc, 'tam', `${id}-`));
    this.sau('tai-ve:tam');
    const moi = path.join(tam, 'ho-so');
    // A file is flushed to disk as soon as its last chunk is in, while the
    // rest still downloads, so the swap waits for little more than the last
    // file. Three at a time: a flush holds one of the pool's four threads,
    // and the chunk writes need one left.
    const boNho = {};
    const hoanTat = new HangGui(3);
    const conLai = new Map(manifest.tep.map((t) => [t.d, t]));
    const choGhi = new Map(manifest.tep.map((t) => [t.d, t.k.length]));
    const xongTep = (d) => {
      const t = conLai.get(d);
      conLai.delete(d);
      // Only the flush waits on the disk; the metadata calls take
      // microseconds and are made directly.
      hoanTat.them(async () => {
        const fd = fs.openSync(path.join(moi, d), 'r+');
        try {
          if (fs.fstatSync(fd).size !== t.n) throw new LoiDongBo(`tep ${t.d} thieu du lieu`);
          fs.fchmodSync(fd, (t.m & 0o700) || 0o600);
          const luc = giayCua(t.t);
          fs.futimesSync(fd, luc, luc);
          await dongBoTep(fd);
          boNho[t.d] = { dau: dauTep(fs.fstatSync(fd, { bigint: true })), k: t.k };
        } finally {
          fs.closeSync(fd);
        }
        this.sau('tai-ve:tep');
      });
    };
    // Every chunk is checked before it is written: downloaded ones decrypt
    // under their name and hash back to it, local ones hash back to it.
    // A file of several chunks stays open until its last one is written (a
    // few dozen at most; beyond that each write opens and closes).
    const moSan = new Map();
    const ve = new HangGui(this.kho.dongThoiVe, this.kho.byteBay);
    // The bodies in flight, each given back once opened (bo-dem.js).
    const dem = new BoDem(2 * this.kho.byteBay);
    let tiep = null;
    const ghi = async (ten, ban) => {
      hoanTat.kiemLoi();
      if (ban.length !== can.get(ten)) throw new LoiDongBo(`khuc ${ten.slice(0, 12)} sai do dai`);
      for (const { d, tu } of cho.get(ten)) {
        let giu = moSan.get(d);
        if (!giu && choGhi.get(d) > 1 && moSan.size < MO_SAN_TOI_DA) {
          giu = fs.promises.open(path.join(moi, d), 'r+');
          moSan.set(d, giu);
        }
        const fd = await (giu || fs.promises.open(path.join(moi, d), 'r+'));
        try {
          // A short write after a later chunk set the size would pass the size check.
          await ghiHet(fd, ban, tu);
        } finally {
          if (!giu) await fd.close();
        }
        this.sau('tai-ve:khuc');
        const n = choGhi.get(d) - 1;
        choGhi.set(d, n);
        if (n === 0) {
          if (giu) {
            moSan.delete(d);
            await fd.close();
          }
          xongTep(d);
        }
      }
    };
    try {
      fs.mkdirSync(moi, { mode: 0o700 });
      for (const t of manifest.thu_muc) fs.mkdirSync(path.join(moi, t.d), { recursive: true, mode: 0o700 });
      for (const t of manifest.tep) {
        fs.mkdirSync(path.dirname(path.join(moi, t.d)), { recursive: true, mode: 0o700 });
        fs.writeFileSync(path.join(moi, t.d), '', { flag: 'wx', mode: 0o600 });
      }
      this.sau('tai-ve:tao-tep');
      for (const t of manifest.tep) if (t.k.length === 0) xongTep(t.d);
      for (const [ten, o] of coSan) {
        if (!can.has(ten)) continue;
        const ban = await docKhuc(o);
        if (tenKhuc(khoa, ban) !== ten) throw new LoiDongBo(`khuc ${ten.slice(0, 12)} tren may da doi`);
        await ghi(ten, ban);
      }
      const layUrl = async (phan) => {
        const { url } = await this.kho.lay(id, ma, phan);
        this.sau('tai-ve:lay');
        return { url: url || {}, luc: this.dongHo.donDieu() };
      };
      // Transfers sized by bytes in flight; the next batch's addresses are
      // asked for while this one comes down.
      const dots = lat([...layVe.keys()], LAT_GOI);
      tiep = dots.length > 0 ? layUrl(dots[0]) : null;
      for (let i = 0; i < dots.length; i++) {
        const dot = await tiep;
        tiep = null;
        for (const ten of dots[i]) {
          ve.them(async () => {
            // Addresses asked for long ago, or refused as expired, are asked
            // for again.
            const nhan = async (cu) => {
              const d = cu ? await layUrl([ten]) : dot;
              if (typeof d.url[ten] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
              return this.kho.nhan(d.url[ten], dem);
            };
            const goi = await this.voiUrlMoi(dot.luc, nhan);
            const laGoi = !(can.has(ten) && !tv.has(ten));
            let phan;
            try {
              phan = this.moDoiTuong(khoa, ten, goi, layVe.get(ten), laGoi ? manifest.goi[ten] : null);
            } finally {
              dem.tra(goi);
            }
            if (!laGoi) {
              await ghi(ten, phan[0][1]);
            } else {
              for (const [t, b] of phan) {
                if (!can.has(t) || coSan.has(t) || daGhi.has(t)) continue;
                daGhi.add(t);
                await ghi(t, b);
              }
              this.sau('tai-ve:goi');
            }
            xong += layVe.get(ten);
            this.bao(id, { giai_doan: 'tai-ve', xong, tong });
          }, layVe.get(ten));
        }
        if (i + 1 < dots.length) {
          tiep = layUrl(dots[i + 1]);
          tiep.catch(() => {});
        }
        await ve.daChay();
      }
      await ve.het();
      this.bao(id, { giai_doan: 'ghep', xong, tong }, true);
      await hoanTat.het();
      if (conLai.size > 0) throw new LoiDongBo(`tep ${conLai.keys().next().value} thieu du lieu`);
      for (const t of manifest.thu_muc) await fs.promises.chmod(path.join(moi, t.d), (t.m & 0o700) || 0o700);
      // The staged entries reach the disk before anything is renamed, and
      // so does the staged copy's own name (its directory, and that one's):
      // a repair after a power cut must find what the intent names.
      const thuMucTam = new Set([path.dirname(tam), tam, moi, ...manifest.thu_muc.map((t) => path.join(moi, t.d)),
        ...manifest.tep.map((t) => path.dirname(path.join(moi, t.d)))]);
      for (const p of thuMucTam) dongBoThuMuc(p);
      // Swap: its intent (the version, its hash, whether the old copy is
      // kept and where) is journaled first; a kill anywhere after it is
      // finished forward at the next start (khoiPhuc).
      const cu = `${tam}.cu`;
      const coCu = fs.existsSync(thuMuc);
      const doiCho = { cu: coCu ? cu : null, moi, phien_ban: ban.phien_ban, dau: dauManifest(manifest),
        giu: coCu && giuLai, ban_giu: this.tenGiu(`${id}-ban-truoc-phien-ban-${ban.phien_ban}`) };
      this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), doi_cho: doiCho });
      this.sau('doi-cho:y-dinh');
      if (coCu) {
        doiTen(thuMuc, cu);
        this.sau('doi-cho:cu-ra');
      }
      taoThuMucBen(path.dirname(thuMuc));
      doiTen(moi, thuMuc);
      this.sau('doi-cho:moi-vao');
      const ketThuc = { giai_doan: 'xong', xong, tong };
      if (doiCho.giu) {
        ketThuc.ban_giu = doiCho.ban_giu;
        taoThuMucBen(this.thuMucXungDot);
        doiTen(cu, doiCho.ban_giu);
        this.sau('doi-cho:cu-giu');
      } else if (coCu) {
        fs.rmSync(cu, { recursive: true, force: true });
        this.sau('doi-cho:cu-xoa');
      }
      this.nhatKy.dat(id, { phien_ban: ban.phien_ban, cho_tai_len: false, dau: doiCho.dau,
        da_giu: this.daGiu(id, ketThuc.ban_giu) });
      this.sau('doi-cho:nhat-ky');
      this.ghiBoNho(id, khoa, boNho, manifest.goi || {});
      this.sau('doi-cho:bo-nho');
      this.bao(id, ketThuc, true);
    } catch (e) {
      this.bao(id, { giai_doan: 'loi', xong, tong, loi: e.message }, true);
      if (e instanceof LoiDongBo) throw e;
      throw new LoiDongBo(`khong tai duoc ho so tu trung tam: ${e.message}`);
    } finally {
      await ve.bo();
      if (tiep) await tiep.catch(() => {});
      await Promise.allSettled([...moSan.values()].map((p) => p.then((fd) => fd.close())));
      await hoanTat.bo();
      fs.rmSync(tam, { recursive: true, force: true });
      // Its removal (and the old copy's, beside it) reaches the disk: after a
      // power cut it would come back and be kept as a leftover.
      dongBoThuMuc(path.dirname(tam));
    }
  }

  // An address older than URL_CU_MS is asked for again first; one the store
  // refuses (403: expired) is asked for again once.
  async voiUrlMoi(luc, fn) {
    const cu = this.dongHo.donDieu() - luc > URL_CU_MS;
    try {
      return await fn(cu);
    } catch (e) {
      if (e.ma !== 403 || cu) throw e;
      return fn(true);
    }
  }

  // An object from the store, every check made: it decrypts under its name,
  // opens (when compressed) into no more than the dai bytes it should hold,
  // hashes back to its name, and a pack's members (thanh) hash back to
  // theirs. [[name, bytes]]: the chunk, or the pack's members, in buffers of
  // their own (goi is lent again once this returns).
  moDoiTuong(khoa, ten, goi, dai, thanh) {
    const ban = moKhuc(khoa, ten, goi, dai);
    return thanh ? tachGoi(khoa, ten, thanh, ban) : [[ten, ban]];
  }

  // The manifest's text, or null when it does not decrypt under its own
  // profile and version.
  moManifest(id, khoa, ban) {
    if (typeof ban.manifest !== 'string' || !soNguyen(ban.phien_ban)) return null;
    try {
      return moGoiManifest(khoa, Buffer.from(ban.manifest, 'base64'), id, ban.phien_ban);
    } catch {
      return null;
    }
  }
}

module.exports = { CachTaiVe };
