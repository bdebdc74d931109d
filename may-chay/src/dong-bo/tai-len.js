'use strict';
// A close: the snapshot, the upload of what the store lacks, and the commit
// on the version the session started from, retried until it lands.
// Methods of DongBo.

const path = require('node:path');
const { chup, docKhuc } = require('../chup');
const { tenKhuc, maHoa, maHoaPhan } = require('../ma-hoa');
const { lichLui } = require('../giao-thuc');
const { LAT_GOI, LoiDongBo, LoiXungDot, kemManifest, MANIFEST_TOI_DA, dauCua, thongKe, coNoiDung, xaHoSo, HangGui } = require('./chung');

const LO_HOI = 32;               // names of freshly read chunks per check during a snapshot

class CachTaiLen {
  // Snapshot, upload what the store lacks, commit on the version we started
  // from. Needs the lease.
  async taiLen(id, thuMuc) {
    const { khoa, ma } = this.thue.get(id);
    const rec = this.nhatKy.lay(id) || {};
    const goc = rec.phien_ban || 0;
    this.bao(id, { giai_doan: 'chup', xong: 0, tong: 0 }, true);
    // The snapshot and the upload overlap: each batch of new chunk names is
    // checked with the store as soon as it is known, and what the store lacks
    // goes up (at most DONG_THOI at a time) while the snapshot goes on. Names
    // of freshly read chunks go in small batches, so the first uploads start
    // early; names taken from the stat cache (files unchanged, so the store
    // most likely has them) wait for a full batch. The checks run one after
    // another but the snapshot does not wait for them. Chunks are read back
    // from the files when their turn comes, so memory holds only the
    // transfers in flight. A chunk read back is hashed again: a file changed
    // since the snapshot fails the attempt rather than storing bytes under
    // a name they do not have (the store never replaces a stored name).
    const hang = new HangGui(this.kho.dongThoi);
    let lo = [];
    let loMoi = 0;
    let xong = 0;
    let tong = 0;
    let hoi = Promise.resolve();
    let loiHoi = null;
    const hoiCan = async (ten) => {
      const d = await this.kho.can(id, ma, ten);
      this.sau('tai-len:can');
      return { thieu: new Set(d.thieu || []), url: d.url || {}, luc: this.dongHo.donDieu() };
    };
    const guiLo = async (phan) => {
      const dot = await hoiCan(phan.map(([k]) => k));
      for (const [k, o] of phan) {
        if (!dot.thieu.has(k)) continue;
        if (typeof dot.url[k] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
        tong += o.dai;
        hang.them(async () => {
          // Addresses are asked for again when old or refused as expired.
          await this.voiUrlMoi(dot.luc, async (cu) => {
            const d = cu ? await hoiCan([k]) : dot;
            if (!d.thieu.has(k)) return;
            if (typeof d.url[k] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
            const ban = await docKhuc(o);
            if (tenKhuc(khoa, ban) !== k) {
              throw new LoiDongBo(`tep ${path.relative(thuMuc, o.tep)} doi trong luc tai len`);
            }
            await this.kho.gui(d.url[k], maHoaPhan(khoa, ban, k));
            this.sau('tai-len:gui');
          });
          xong += o.dai;
          this.bao(id, { giai_doan: 'tai-len', xong, tong });
        });
      }
    };
    const datLo = () => {
      const phan = lo;
      lo = [];
      loMoi = 0;
      if (phan.length === 0) return;
      hoi = hoi.then(() => (loiHoi === null ? guiLo(phan) : undefined)).catch((e) => {
        if (loiHoi === null) loiHoi = e;
      });
    };
    let ketQua;
    let xa = null;
    // The cache is written as the snapshot knows each file's chunks (the
    // store is still asked about every name), so a retry reads again only
    // what changed.
    const cu = this.docBoNho(id, khoa);
    const boNhoDo = {};
    try {
      ketQua = await chup(thuMuc, khoa, {
        cu,
        boNho: boNhoDo,
        khiMoi: async (k, o, daBiet) => {
          if (loiHoi) throw loiHoi;
          hang.kiemLoi();
          lo.push([k, o]);
          if (!daBiet) loMoi++;
          if (loMoi >= LO_HOI || lo.length >= LAT_GOI) datLo();
        },
      });
      datLo();
      // Flushed while the chunks go up.
      xa = xaHoSo(thuMuc, ketQua.manifest);
      xa.catch(() => {});
    } finally {
      if (Object.keys(boNhoDo).length > 0) {
        this.ghiBoNho(id, khoa, ketQua ? boNhoDo : { ...cu, ...boNhoDo });
        this.sau('tai-len:bo-nho');
      }
      await hoi;
      await hang.het();
    }
    if (loiHoi) throw loiHoi;
    await xa;
    this.sau('tai-len:xa');
    const { manifest, noi } = ketQua;
    const chu = JSON.stringify(manifest);
    const dau = dauCua(chu);
    if (rec.dau === dau) {
      this.nhatKy.dat(id, { ...rec, cho_tai_len: false });
      this.sau('tai-len:nhat-ky');
      this.bao(id, { giai_doan: 'xong', xong, tong }, true);
      return;
    }
    const goi = maHoa(khoa, Buffer.from(chu), kemManifest(id, goc + 1));
    if (goi.length > MANIFEST_TOI_DA) {
      throw new LoiDongBo(`ho so qua nhieu tep: manifest ${goi.length} byte, trung tam nhan toi da ${MANIFEST_TOI_DA}`);
    }
    let kq;
    try {
      kq = await this.kho.chot(id, ma, goc, goi.toString('base64'), [...noi.keys()], thongKe(manifest));
      this.sau('tai-len:chot');
    } catch (e) {
      if (!e.than || e.than.ly_do !== 'xung-dot') throw e;
      // A commit whose answer was lost and is sent again is refused as stale:
      // the server's latest is then ours, and is adopted.
      const moiNhat = await this.kho.ban(id);
      this.sau('tai-len:ban');
      const chuTT = Number(moiNhat.phien_ban) > goc ? this.moManifest(id, khoa, moiNhat) : null;
      if (chuTT === null || dauCua(chuTT) !== dau) {
        throw new LoiXungDot(e.message, { goc, trung_tam: Number(moiNhat.phien_ban) || e.than.phien_ban });
      }
      kq = { phien_ban: Number(moiNhat.phien_ban) };
    }
    this.nhatKy.dat(id, { phien_ban: kq.phien_ban, cho_tai_len: false, dau, da_giu: this.daGiu(id) });
    this.sau('tai-len:nhat-ky');
    this.bao(id, { giai_doan: 'xong', xong, tong }, true);
  }

  // After the browser has exited and been reaped. Runs until committed (or a
  // conflict), each attempt in the profile's queue, with back-off between.
  // An open or a delete of the profile since it began ends it: it never
  // snapshots a profile whose browser runs again.
  sauThoat(id, thuMuc, xep) {
    this.xepCua.set(id, xep);
    const the = this.theHe.get(id) || 0;
    if (this.dangDay.get(id) === the) return;
    this.dangDay.set(id, the);
    const vong = async () => {
      let lan = 0;
      while (!this.dung.signal.aborted && (this.theHe.get(id) || 0) === the) {
        const xong = await xep(async () => {
          const rec = this.nhatKy.lay(id);
          if ((this.theHe.get(id) || 0) !== the || !rec || !rec.cho_tai_len) return true;
          // Nothing here (no session ever wrote it): nothing to commit, and
          // the next open downloads.
          if (!coNoiDung(thuMuc)) {
            this.nhatKy.dat(id, { ...rec, cho_tai_len: false });
            await this.traThue(id);
            return true;
          }
          try {
            const t = this.thue.get(id);
            if (!t || t.mat || this.thueMat.has(t.ma) || lan > 0) await this.layThue(id);
            await this.taiLen(id, thuMuc);
            await this.traThue(id);
            return true;
          } catch (e) {
            if (e instanceof LoiXungDot) {
              this.xungDot(id, thuMuc, e.xungDot);
              await this.traThue(id);
              return true;
            }
            this.bao(id, { giai_doan: 'cho-tai-len', xong: 0, tong: 0, loi: e.message }, true);
            return false;
          }
        }).catch(() => false);
        if (xong) break;
        await this.dongHo.ngu(lichLui(lan++, this.ngauNhien, this.luiTaiLen), this.dung.signal);
      }
      if (this.dangDay.get(id) === the) this.dangDay.delete(id);
    };
    vong();
  }
}

module.exports = { CachTaiLen };
