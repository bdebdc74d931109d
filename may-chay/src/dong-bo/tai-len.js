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

const { KEM_TOI_DA } = require('../kho');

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
    // a stored name). Pieces below 128 KiB wait for the end of the
    // snapshot and go up in packs (goi.js).
    //
    // A small change skips all that: while the new chunks (read afresh, not
    // named by the cache) come to at most kemToiDa sealed bytes, nothing is
    // checked, and the commit carries them (one round trip), opened at the
    // first of them and sent as the snapshot goes on. The chunks the cache
    // names are not checked then: the commit is refused when the store lacks
    // any, and the upload is done the long way, every name checked.
    const kemToiDa = typeof this.kho.chotKem === 'function' && !this.kho.khongKem
      ? (this.kho.kemToiDa ?? KEM_TOI_DA) : -1;
    let kem = kemToiDa >= 0 ? [] : null;   // [name, where]: new, held for the commit
    let kemDai = 0;
    const biet = [];                       // ... named by the cache, unchecked
    const hang = new HangGui(this.kho.dongThoi, this.kho.byteBay);
    // The sealed chunks in flight, each given back once sent, and the
    // plaintext read back, given back once sealed (bo-dem.js): apart, so that
    // a buffer handed to the network never holds plaintext.
    // (Room past the byte bound for two of the largest objects, packs of up
    // to 640 KiB, so that those are lent again too.)
    const dem = new BoDem(2 * this.kho.byteBay + 2 * 640 * 1024);
    const demRo = new BoDem(2 * this.kho.byteBay + 2 * 640 * 1024);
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
            let ban = await this.docLai(khoa, k, o, doiTep, demRo.muon(o.dai));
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
    // An object of the snapshot: held for the commit, or checked and sent.
    // The commit is opened at the first new object and each goes out as it
    // comes, so the link is busy while the snapshot goes on (kho.js).
    let dong;
    const them = (k, o, moi, ban = null) => {
      if (kem !== null) {
        if (moi) {
          // The bytes just read (and named) ride in the commit as they are.
          if (ban) o.ban = ban;
          kem.push([k, o]);
          kemDai += o.dai;
          if (kemDai <= kemToiDa && o.ban) {
            // Not without a cache (a first upload, most likely larger than a
            // commit carries: what went out would be sent again).
            if (dong === undefined) dong = cu && typeof this.kho.moChotKem === 'function' ? this.kho.moChotKem(id) : null;
            if (dong) {
              dong.gui(k, niemKhuc(khoa, o.ban, k));
              o.daGui = true;
            }
          }
        } else {
          biet.push([k, o]);
        }
        if (kemDai <= kemToiDa) return;
        boKem();
        return;
      }
      lo.push([k, o]);
      if (moi) loMoi++;
      if (loMoi >= LO_HOI || lo.length >= LAT_GOI) datLo();
    };
    // The long way: what was held is checked and sent like the rest.
    const boKem = () => {
      const ds = [...kem, ...biet];
      kem = null;
      boDong();
      for (const [k, o] of ds) {
        delete o.ban;  // read back when its turn comes
        delete o.daGui;
        lo.push([k, o]);
        if (lo.length >= LAT_GOI) datLo();
      }
      datLo();
    };
    // What went out is dropped; the server acts on a whole body only.
    const boDong = () => {
      if (dong) dong.huy();
      dong = null;
    };
    let ketQua;
    let xa = null;
    // The cache is written as the snapshot knows each file's chunks (the
    // store is still asked about every name), so a retry reads again only
    // what changed.
    const { tep: cu, goi: goiCu } = this.docCaBoNho(id, khoa);
    // Names the last snapshot had: a changed file's unchanged chunks are
    // most likely stored: they are left to the commit's check, not carried.
    const tenCu = new Set();
    for (const m of Object.values(cu || {})) if (Array.isArray(m.k)) for (const [t] of m.k) tenCu.add(t);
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
        // A pack the commit may carry keeps its bytes: not a lent buffer.
        const giu = kem !== null;
        let ban;
        try {
          ban = await this.docThanhGoi(khoa, phan, giu ? null : demRo.muon(dai));
        } catch (e) {
          if (e instanceof LoiGoi) throw doiTep(e.message);
          throw e;
        }
        for (const c of phan) delete c.ban;
        const p = tenKhuc(khoa, ban);
        if (!giu) demRo.tra(ban);
        goiDung.set(p, phan.map((c) => [c.ten, c.dai]));
        for (const c of phan) chon.set(c.ten, p);
        them(p, o, true, giu ? ban : null);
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
    let daGhiBoNho = false;
    const ghiBoNhoMot = () => {
      if (daGhiBoNho || Object.keys(boNhoDo).length === 0) return;
      daGhiBoNho = true;
      this.ghiBoNho(id, khoa, ketQua ? boNhoDo : { ...cu, ...boNhoDo },
        ketQua ? Object.fromEntries(goiDung) : goiBiet);
      this.sau('tai-len:bo-nho');
    };
    try {
      ketQua = await chup(thuMuc, khoa, {
        cu,
        boNho: boNhoDo,
        khiMoi: async (k, o, daBiet, ban) => {
          if (loiHoi) throw loiHoi;
          hang.kiemLoi();
          if (o.dai < GOI_NHO) {
            // New small pieces are packed as the snapshot goes, so their
            // packs go up beside the large chunks.
            nho.push([k, o]);
            if (chon.has(k)) return;
            // Kept while a commit may carry its pack: not read twice.
            nhom.push([k, kem !== null && ban ? { ...o, ban: Buffer.from(ban) } : o]);
            nhomDai += o.dai;
            if (nhomDai < GOI_CO) return;
            await dongGoi(nhom.splice(0));
            nhomDai = 0;
          } else {
            const moi = !daBiet && !tenCu.has(k);
            them(k, o, moi, moi && kem !== null && ban ? Buffer.from(ban) : null);
          }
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
          them(p, { thanh, dai: thanh.reduce((s, c) => s + c.dai, 0) }, false);
        }
      }
      datLo();
      // Flushed while the chunks go up; files flushed by an earlier commit
      // and unchanged since are on the disk already.
      xa = xaHoSo(thuMuc, ketQua.manifest, (d) => boNhoDo[d] && boNhoDo[d].xa === true);
      xa.catch(() => {});
    } finally {
      // The cache says which files are on the disk once they are.
      if (xa && await xa.then(() => true, () => false)) {
        for (const m of Object.values(boNhoDo)) m.xa = true;
      }
      // A commit that carries its chunks writes it while that commit is
      // on its way (the disk and the link at once), or on the way out.
      if (!ketQua || kem === null) ghiBoNhoMot();
      await hoi;
      await hang.het();
    }
    try {
      // What was checked goes up; packs the store lost are made again.
      const xongGui = async () => {
        await hoi;
        await hang.het();
        if (loiHoi) throw loiHoi;
        if (lamLai.length > 0) {
          const bo = new Set(lamLai.splice(0));
          for (const p of bo) goiDung.delete(p);
          await dongGoi(nho.filter(([k]) => bo.has(chon.get(k))));
          datLo();
          await hoi;
          await hang.het();
          if (loiHoi) throw loiHoi;
        }
      };
      await xongGui();
      // Every committed file (packed or not) is on the disk before the commit.
      await xa;
      this.sau('tai-len:xa');
      const { manifest } = ketQua;
      // The packs the files' pieces are read from, in the order first used.
      const lapGoi = () => {
        if (nho.length === 0) return;
        const goi = {};
        for (const t of manifest.tep) {
          for (const [k] of t.k) {
            const p = chon.get(k);
            if (p !== undefined && goiDung.has(p) && !goi[p]) goi[p] = goiDung.get(p);
          }
        }
        manifest.dang = DANG_GOI;
        manifest.goi = goi;
      };
      lapGoi();
      const dau = dauManifest(manifest);
      if (rec.dau === dau) {
        // Nothing to commit; what the cache named is still checked with the
        // store (and sent again where lost), as a close always did.
        boDong();
        if (kem !== null) {
          boKem();
          await xongGui();
        }
        this.nhatKy.dat(id, { ...rec, cho_tai_len: false });
        this.sau('tai-len:nhat-ky');
        this.bao(id, { giai_doan: 'xong', xong, tong }, true);
        return;
      }
      const niem = () => {
        const chu = JSON.stringify(manifest);
        if (Buffer.byteLength(chu) > MANIFEST_MO_TOI_DA) {
          throw new LoiDongBo(`ho so qua nhieu tep: manifest ${Buffer.byteLength(chu)} byte chua nen, `
            + `may chay doc toi da ${MANIFEST_MO_TOI_DA}`);
        }
        const g = niemManifest(khoa, chu, id, goc + 1);
        if (g.length > MANIFEST_TOI_DA) {
          throw new LoiDongBo(`ho so qua nhieu tep: manifest ${g.length} byte, trung tam nhan toi da ${MANIFEST_TOI_DA}`);
        }
        return g.toString('base64');
      };
      let goi = niem();
      const thongTin = { ...thongKe(manifest), ...(tra ? { tra: true } : {}) };
      let kq;
      try {
        if (kem !== null) {
          kq = await this.chotCoKhuc(id, khoa, ma, goc, goi, [...doiTuongCua(manifest).keys()], kem, thongTin, doiTep,
            ghiBoNhoMot, dong);
          dong = null;
          if (kq === null) {
            boKem();
            tong = 0;
            await xongGui();
            // Packs made again change the manifest.
            lapGoi();
            goi = niem();
          } else {
            xong = tong = kemDai;
            this.sau('tai-len:chot-kem');
          }
        }
        if (!kq) {
          kq = await this.kho.chot(id, ma, goc, goi, [...doiTuongCua(manifest).keys()], thongTin);
          this.sau('tai-len:chot');
        }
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
    } finally {
      boDong();
      ghiBoNhoMot();
    }
  }

  // The commit with its new chunks in it, each read back and checked as an
  // upload's would be. null: the long way is needed (the server takes no
  // chunks in a commit, or the store lacks some the cache named).
  // khiGui: called once the commit is on its way.
  // dong: the commit already open, its first chunks sent (kho.js).
  async chotCoKhuc(id, khoa, ma, goc, goi, khuc, kem, them, doiTep, khiGui = () => {}, dong = null) {
    const ds = [];
    this.bao(id, { giai_doan: 'tai-len', xong: 0, tong: kem.reduce((n, [, o]) => n + o.dai, 0) }, true);
    for (const [k, o] of kem) {
      if (dong && o.daGui) continue;
      // Bytes still held were named from these very bytes.
      const ban = o.ban || await this.docLai(khoa, k, o, doiTep);
      ds.push([k, niemKhuc(khoa, ban, k)]);
    }
    try {
      let tl;
      if (dong) {
        for (const [k, b] of ds) dong.gui(k, b);
        tl = dong.xong(ma, goc, goi, khuc, them);
      } else {
        tl = this.kho.chotKem(id, ma, goc, goi, khuc, ds, them);
      }
      khiGui();
      return await tl;
    } catch (e) {
      const lyDo = e.than && e.than.ly_do;
      // Sent as it came, and refused for that (411: a length wanted) or lost
      // on the way: from then on commits are sent whole; a refused one goes
      // the long way now.
      if (dong && !lyDo && (e.ma === 411 || !e.ma)) this.kho.khongDong = true;
      if (dong && !lyDo && e.ma === 411) return null;
      // A server that does not know the call (or cannot read its body) is
      // never asked again; the long way is always open.
      if ([400, 404, 415].includes(e.ma) && !lyDo) {
        this.kho.khongKem = true;
        return null;
      }
      if (lyDo === 'thieu-khuc') return null;
      throw e;
    }
  }

  // An object's bytes read back from the files and hashed again: a file
  // changed since the snapshot fails the attempt.
  async docLai(khoa, k, o, doiTep, ra = null) {
    let ban;
    if (o.thanh) {
      try {
        ban = await this.docThanhGoi(khoa, o.thanh, ra);
      } catch (e) {
        if (e instanceof LoiGoi) throw doiTep(e.message);
        throw e;
      }
      if (tenKhuc(khoa, ban) !== k) throw doiTep(o.thanh[0].tep);
    } else {
      ban = await (ra ? docKhuc(o, ra) : docKhuc(o));
      if (tenKhuc(khoa, ban) !== k) throw doiTep(o.tep);
    }
    return ban;
  }

  // A pack's bytes: its members read back and checked (goi.js), into ra
  // when given. Members still held from the snapshot (named from those
  // bytes) are not read again.
  docThanhGoi(khoa, thanh, ra = null) {
    if (thanh.every((c) => c.ban)) {
      if (!ra) return Buffer.concat(thanh.map((c) => c.ban));
      let tu = 0;
      for (const c of thanh) tu += c.ban.copy(ra, tu);
      return ra.subarray(0, tu);
    }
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
