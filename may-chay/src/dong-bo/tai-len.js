'use strict';
// A close: the snapshot, the upload of what the store lacks, and the commit
// on the version the session started from, retried until it lands.
// Methods of DongBo.

const path = require('node:path');
const { chup, docKhuc } = require('../chup');
const { tenKhuc, niemKhuc } = require('../ma-hoa');
const { lichLui } = require('../giao-thuc');
const { BoDem } = require('../bo-dem');
const { LAT_GOI, LoiDongBo, LoiXungDot, niemManifest, MANIFEST_TOI_DA, MANIFEST_MO_TOI_DA, thongKe, manifestHopLe,
  coNoiDung, xaHoSo, HangGui } = require('./chung');
const {
  GOI_NHO, GOI_CO, DANG_GOI, goiHopLe, thanhVienCua, doiTuongCua, dauManifest, docThanh, LoiGoi,
} = require('./goi');

const LO_HOI = 32;               // names of freshly read chunks per check during a snapshot

class CachTaiLen {
  // Snapshot, upload what the store lacks, commit on the version we started
  // from. Needs the lease; tra: the commit gives it back too (a close).
  async taiLen(id, thuMuc, { tra = false } = {}) {
    const { khoa, ma } = this.thue.get(id);
    const rec = this.nhatKy.lay(id) || {};
    const goc = rec.phien_ban || 0;
    this.bao(id, { giai_doan: 'chup', xong: 0, tong: 0 }, true);
    // The snapshot and the upload overlap: each batch of new chunk names is
    // checked with the store as soon as it is known, and what the store lacks
    // goes up (transfers sized by bytes in flight, see kho.js) while the
    // snapshot goes on. Names of freshly read chunks go in small batches, so
    // the first uploads start early; names taken from the stat cache (files
    // unchanged, so the store most likely has them) wait for a full batch.
    // The checks run one after another but the snapshot does not wait for
    // them. Chunks are read back from the files when their turn comes, so
    // memory holds only the transfers in flight. A chunk read back is hashed
    // again: a file changed since the snapshot fails the attempt rather than
    // storing bytes under a name they do not have (the store never replaces
    // a stored name). Pieces below the chunk minimum wait for the end of the
    // snapshot and go up in packs (goi.js).
    const hang = new HangGui(this.kho.dongThoi, this.kho.byteBay);
    // The sealed chunks in flight, each given back once sent, and the
    // plaintext read back, given back once sealed (bo-dem.js): apart, so that
    // a buffer handed to the network never holds plaintext.
    const dem = new BoDem(2 * this.kho.byteBay);
    const demRo = new BoDem(2 * this.kho.byteBay);
    let lo = [];
    let loMoi = 0;
    let xong = 0;
    let tong = 0;
    let hoi = Promise.resolve();
    let loiHoi = null;
    const nho = [];              // small pieces met, in order: [name, where]
    const nhom = [];             // ... not in a known pack, not yet packed
    let nhomDai = 0;
    const lamLai = [];           // members of a pack the store no longer has
    const hoiCan = async (ten) => {
      const d = await this.kho.can(id, ma, ten);
      this.sau('tai-len:can');
      return { thieu: new Set(d.thieu || []), url: d.url || {}, luc: this.dongHo.donDieu() };
    };
    const doiTep = (tep) => new LoiDongBo(`tep ${path.relative(thuMuc, tep)} doi trong luc tai len`);
    const guiLo = async (phan) => {
      const dot = await hoiCan(phan.map(([k]) => k));
      for (const [k, o] of phan) {
        if (!dot.thieu.has(k)) continue;
        // A pack known from before whose members are not all here any more
        // cannot be made again: its members here are packed anew.
        if (o.thanh && o.thanh.some((c) => c.tep === undefined)) {
          lamLai.push(k);
          continue;
        }
        if (typeof dot.url[k] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
        tong += o.dai;
        hang.them(async () => {
          // Addresses are asked for again when old or refused as expired.
          await this.voiUrlMoi(dot.luc, async (cu) => {
            const d = cu ? await hoiCan([k]) : dot;
            if (!d.thieu.has(k)) return;
            if (typeof d.url[k] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
            let ban;
            if (o.thanh) {
              try {
                ban = await this.docThanhGoi(khoa, o.thanh, demRo.muon(o.dai));
              } catch (e) {
                if (e instanceof LoiGoi) throw doiTep(e.message);
                throw e;
              }
              if (tenKhuc(khoa, ban) !== k) throw doiTep(o.thanh[0].tep);
            } else {
              ban = await docKhuc(o, demRo.muon(o.dai));
              if (tenKhuc(khoa, ban) !== k) throw doiTep(o.tep);
            }
            const goi = niemKhuc(khoa, ban, k, dem);
            demRo.tra(ban);
            ban = null;  // not kept alive by this frame while the chunk goes up
            try {
              await this.kho.gui(d.url[k], goi);
            } finally {
              dem.tra(goi[1]);
            }
            this.sau(o.thanh ? 'tai-len:goi' : 'tai-len:gui');
          });
          xong += o.dai;
          this.bao(id, { giai_doan: 'tai-len', xong, tong });
        }, o.dai);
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
    const goiCu = this.docGoiBoNho(id, khoa);
    const goiBiet = goiHopLe({ dang: DANG_GOI, goi: goiCu }, new Map()) ? goiCu : {};
    const chon = thanhVienCua({ goi: goiBiet });
    const goiDung = new Map();   // pack -> members, of this snapshot
    // New packs, in the order the pieces were met: each closed once full,
    // named by its bytes read back (checked against the members' names).
    const dongGoi = async (ds) => {
      let phan = [];
      let dai = 0;
      const xongGoi = async () => {
        const o = { thanh: phan, dai };
        let ban;
        try {
          ban = await this.docThanhGoi(khoa, phan, demRo.muon(dai));
        } catch (e) {
          if (e instanceof LoiGoi) throw doiTep(e.message);
          throw e;
        }
        const p = tenKhuc(khoa, ban);
        demRo.tra(ban);
        goiDung.set(p, phan.map((c) => [c.ten, c.dai]));
        for (const c of phan) chon.set(c.ten, p);
        lo.push([p, o]);
        if (lo.length >= LAT_GOI) datLo();
        phan = [];
        dai = 0;
      };
      for (const [ten, o] of ds) {
        phan.push({ ten, ...o });
        dai += o.dai;
        if (dai >= GOI_CO) await xongGoi();
      }
      if (phan.length > 0) await xongGoi();
    };
    const boNhoDo = {};
    try {
      ketQua = await chup(thuMuc, khoa, {
        cu,
        boNho: boNhoDo,
        khiMoi: async (k, o, daBiet) => {
          if (loiHoi) throw loiHoi;
          hang.kiemLoi();
          if (o.dai < GOI_NHO) {
            // New small pieces are packed as the snapshot goes, so their
            // packs go up beside the large chunks.
            nho.push([k, o]);
            if (chon.has(k)) return;
            nhom.push([k, o]);
            nhomDai += o.dai;
            if (nhomDai < GOI_CO) return;
            await dongGoi(nhom.splice(0));
            nhomDai = 0;
            loMoi++;
          } else {
            lo.push([k, o]);
            if (!daBiet) loMoi++;
          }
          if (loMoi >= LO_HOI || lo.length >= LAT_GOI) datLo();
        },
      });
      await dongGoi(nhom);
      // Small pieces in a known pack are found there (the pack is made
      // again from them if the store lost it).
      for (const [k] of nho) {
        const p = chon.get(k);
        if (!goiDung.has(p)) {
          goiDung.set(p, goiBiet[p]);
          const thanh = goiBiet[p].map(([t, dai]) => ({ ten: t, dai, ...ketQua.noi.get(t) }));
          lo.push([p, { thanh, dai: thanh.reduce((s, c) => s + c.dai, 0) }]);
          if (lo.length >= LAT_GOI) datLo();
        }
      }
      datLo();
      // Flushed while the chunks go up.
      xa = xaHoSo(thuMuc, ketQua.manifest);
      xa.catch(() => {});
    } finally {
      if (Object.keys(boNhoDo).length > 0) {
        this.ghiBoNho(id, khoa, ketQua ? boNhoDo : { ...cu, ...boNhoDo },
          ketQua ? Object.fromEntries(goiDung) : goiBiet);
        this.sau('tai-len:bo-nho');
      }
      await hoi;
      await hang.het();
    }
    if (loiHoi) throw loiHoi;
    if (lamLai.length > 0) {
      const bo = new Set(lamLai);
      for (const p of bo) goiDung.delete(p);
      await dongGoi(nho.filter(([k]) => bo.has(chon.get(k))));
      datLo();
      await hoi;
      await hang.het();
      if (loiHoi) throw loiHoi;
    }
    // Every committed file (packed or not) is on the disk before the commit.
    await xa;
    this.sau('tai-len:xa');
    const { manifest } = ketQua;
    // The packs the files' pieces are read from, in the order first used.
    if (nho.length > 0) {
      const goi = {};
      for (const t of manifest.tep) {
        for (const [k] of t.k) {
          const p = chon.get(k);
          if (p !== undefined && goiDung.has(p) && !goi[p]) goi[p] = goiDung.get(p);
        }
      }
      manifest.dang = DANG_GOI;
      manifest.goi = goi;
    }
    const chu = JSON.stringify(manifest);
    const dau = dauManifest(manifest);
    if (rec.dau === dau) {
      this.nhatKy.dat(id, { ...rec, cho_tai_len: false });
      this.sau('tai-len:nhat-ky');
      this.bao(id, { giai_doan: 'xong', xong, tong }, true);
      return;
    }
    if (Buffer.byteLength(chu) > MANIFEST_MO_TOI_DA) {
      throw new LoiDongBo(`ho so qua nhieu tep: manifest ${Buffer.byteLength(chu)} byte chua nen, `
        + `may chay doc toi da ${MANIFEST_MO_TOI_DA}`);
    }
    const goi = niemManifest(khoa, chu, id, goc + 1);
    if (goi.length > MANIFEST_TOI_DA) {
      throw new LoiDongBo(`ho so qua nhieu tep: manifest ${goi.length} byte, trung tam nhan toi da ${MANIFEST_TOI_DA}`);
    }
    let kq;
    try {
      kq = await this.kho.chot(id, ma, goc, goi.toString('base64'), [...doiTuongCua(manifest).keys()],
        { ...thongKe(manifest), ...(tra ? { tra: true } : {}) });
      this.sau('tai-len:chot');
      // Given back with the commit: nothing left to renew or give back.
      if (kq.tra === true) this.boThue(id);
    } catch (e) {
      if (!e.than || e.than.ly_do !== 'xung-dot') throw e;
      // A commit whose answer was lost and is sent again is refused as stale:
      // the server's latest is then ours, and is adopted.
      const moiNhat = await this.kho.ban(id);
      this.sau('tai-len:ban');
      const chuTT = Number(moiNhat.phien_ban) > goc ? this.moManifest(id, khoa, moiNhat) : null;
      let mTT = null;
      try {
        mTT = chuTT === null ? null : JSON.parse(chuTT);
      } catch {
        // not ours
      }
      if (!manifestHopLe(mTT) || dauManifest(mTT) !== dau) {
        throw new LoiXungDot(e.message, { goc, trung_tam: Number(moiNhat.phien_ban) || e.than.phien_ban });
      }
      kq = { phien_ban: Number(moiNhat.phien_ban) };
    }
    this.nhatKy.dat(id, { phien_ban: kq.phien_ban, cho_tai_len: false, dau, da_giu: this.daGiu(id) });
    this.sau('tai-len:nhat-ky');
    this.bao(id, { giai_doan: 'xong', xong, tong }, true);
  }

  // A pack's bytes: its members read back and checked (goi.js), into ra
  // when given.
  docThanhGoi(khoa, thanh, ra = null) {
    return docThanh(khoa, thanh, ra);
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
            await this.taiLen(id, thuMuc, { tra: true });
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
