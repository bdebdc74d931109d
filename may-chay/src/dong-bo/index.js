'use strict';
// Synced profiles (docs/sync-protocol.md): a lease from the central server
// before the browser starts, renewed while it runs; after it has exited, a
// snapshot whose missing chunks are uploaded and whose manifest is committed
// on the version it started from; on open, only the missing chunks come down,
// the profile is put together beside the old one, every chunk checked, and
// swapped in by rename. What must survive a restart (an upload not yet
// committed, a swap half done, a conflict) is in a journal under KV_HOME.

const fs = require('node:fs');
const path = require('node:path');
const { EventEmitter } = require('node:events');
const { NhatKy } = require('../nhat-ky');
const { BUOC, BUOC_CO, gietSauTuMoiTruong } = require('./buoc');
const { DONG_HO_THAT, LoiDongBo, LoiXungDot, kemManifest, moGoiManifest, MANIFEST_TOI_DA, duongAnToan, manifestHopLe,
  coNoiDung } = require('./chung');
const { CachThue } = require('./thue');
const { CachTaiVe } = require('./tai-ve');
const { CachTaiLen } = require('./tai-len');
const { CachSuaChua } = require('./sua-chua');
const { CachKhoiPhucBan } = require('./khoi-phuc-ban');
const { CachBoNho } = require('./bo-nho');

const LUI_TAI_LEN = { goc: 2000, tran: 60000 };
const TIEN_DO_MS = 250;          // progress reports at most this often

class DongBo extends EventEmitter {
  // buoc(ten): called right after each named step (BUOC); may throw.
  constructor({ home, kho, ngauNhien = Math.random, luiTaiLen = LUI_TAI_LEN, dongHo = DONG_HO_THAT,
    buoc = gietSauTuMoiTruong() }) {
    super();
    this.dongHo = dongHo;
    this.buoc = buoc;
    this.goc = path.join(home, 'dong-bo');
    this.thuMucXungDot = path.join(home, 'xung-dot');
    this.kho = kho;
    this.ngauNhien = ngauNhien;
    this.luiTaiLen = luiTaiLen;
    this.nhatKy = new NhatKy(path.join(this.goc, 'nhat-ky.json'));
    this.thue = new Map();      // id -> { ma, khoa, ttl, hen, mat }
    this.dangDay = new Map();   // id -> the generation of its running upload loop
    this.theHe = new Map();     // id -> generation: an open or a delete starts a new one
    this.xepCua = new Map();    // id -> the profile queue its upload loop last ran in
    this.tienDoCuoi = new Map();
    this.dung = new AbortController();
  }

  sau(ten) {
    if (!BUOC_CO.has(ten)) throw new Error(`buoc dong bo khong co trong bang: ${ten}`);
    if (this.buoc) this.buoc(ten);
  }

  // -- progress

  bao(id, tienDo, ngay = false) {
    const bayGio = this.dongHo.bayGio();
    const truoc = this.tienDoCuoi.get(id) || 0;
    if (!ngay && bayGio - truoc < TIEN_DO_MS) return;
    this.tienDoCuoi.set(id, bayGio);
    this.emit('tien-do', id, { ...tienDo, phien_ban: (this.nhatKy.lay(id) || {}).phien_ban || 0, luc: bayGio });
  }

  // -- open

  // Before the browser starts, in the profile's queue. Throws LoiDongBo with
  // the text the job's result carries.
  async truocMo(id, thuMuc) {
    await this.tiepQuan(id, thuMuc);
    try {
      const rec = this.nhatKy.lay(id) || {};
      if (rec.cho_tai_len && coNoiDung(thuMuc)) {
        try {
          await this.taiLen(id, thuMuc);
        } catch (e) {
          if (e instanceof LoiXungDot) throw e;
          throw new LoiDongBo(`ban truoc cua ho so chua tai len duoc: ${e.message}`);
        }
      }
      const ban = await this.kho.ban(id);
      this.sau('ban');
      const coSan = (this.nhatKy.lay(id) || {}).phien_ban || 0;
      const phienBan = Number(ban.phien_ban) || 0;
      // Never backwards: a server behind this machine (rolled back, or a
      // replay) is not followed.
      if (phienBan < coSan) {
        throw new LoiDongBo(`trung tam tra phien ban ${phienBan}, cu hon phien ban ${coSan} da co tren may nay`);
      }
      // A missing or empty directory is downloaded, whatever the journal says.
      if (phienBan > 0 && (phienBan !== coSan || !coNoiDung(thuMuc))) {
        await this.taiVe(id, thuMuc, ban);
      } else {
        this.bao(id, { giai_doan: 'xong', xong: 0, tong: 0 }, true);
      }
      // A download can outlive the lease while renewals go unanswered: the
      // browser starts only on a lease the server kept within a third of its TTL.
      // A clock set back since then counts as stale.
      const t = this.thue.get(id);
      const troi = this.dongHo.bayGio() - t.xacNhan;
      if (t.mat || troi < 0 || troi > (t.ttl * 1000) / 3) await this.layThue(id);
      // From here the browser changes the files: they go up after it exits.
      this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), cho_tai_len: true });
      this.sau('mo:cho-tai-len');
    } catch (e) {
      if (e instanceof LoiXungDot) {
        const x = this.xungDot(id, thuMuc, e.xungDot);
        await this.traThue(id);
        throw new LoiXungDot(`xung dot dong bo: ban tren may nay (sua tu phien ban ${x.ban_may.goc}) khac phien ban `
          + `${x.ban_trung_tam.phien_ban} tren trung tam; ban cua may giu o ${x.ban_may.ban_sao}`, x);
      }
      await this.traThue(id);
      this.tiepTucTaiLen(id, thuMuc);
      if (e instanceof LoiDongBo) throw e;
      throw new LoiDongBo(`dong bo ho so loi: ${e.message}`);
    }
  }

  // An open or a restore takes the profile over: any upload loop left from
  // before stops, a swap cut short is finished, and the lease is taken. Without
  // the lease, the stopped upload goes on as it would have.
  async tiepQuan(id, thuMuc) {
    this.theHe.set(id, (this.theHe.get(id) || 0) + 1);
    this.khoiPhuc(id, thuMuc);
    try {
      await this.layThue(id);
    } catch (e) {
      this.tiepTucTaiLen(id, thuMuc);
      if (e.than && e.than.ly_do === 'dang-mo') throw new LoiDongBo(e.message);
      throw new LoiDongBo(`khong lay duoc quyen mo ho so dong bo: ${e.message}`);
    }
  }

  // An open that failed has stopped the upload loop it found: changes still
  // waiting go up all the same, without waiting for the next open.
  tiepTucTaiLen(id, thuMuc) {
    const rec = this.nhatKy.lay(id);
    const xep = this.xepCua.get(id);
    if (rec && rec.cho_tai_len && xep) this.sauThoat(id, thuMuc, xep);
  }

  // At start: uploads a previous run left unfinished.
  tiepTuc(thuMucCua, xep, dangDung) {
    for (const [id] of this.nhatKy.cac()) this.xepCua.set(id, (fn) => xep(id, fn));
    for (const [id] of this.nhatKy.cac()) this.khoiPhuc(id, thuMucCua(id));
    this.gomConSot();
    for (const [id, rec] of this.nhatKy.cac()) {
      if (rec && rec.xung_dot) this.emit('xung-dot', id, rec.xung_dot);
      for (const p of this.daGiu(id)) this.bao(id, { giai_doan: 'khoi-phuc', xong: 0, tong: 0, ban_giu: p }, true);
    }
    for (const [id, rec] of this.nhatKy.cac()) {
      if (rec && rec.cho_tai_len && !dangDung(id)) this.sauThoat(id, thuMucCua(id), (fn) => xep(id, fn));
    }
  }

  // A deleted profile: its record goes (a later open downloads it whole), a
  // pending upload loop stops, the lease goes back.
  async quen(id) {
    this.theHe.set(id, (this.theHe.get(id) || 0) + 1);
    if (this.nhatKy.lay(id)) {
      this.nhatKy.dat(id, null);
      this.sau('xoa:nhat-ky');
    }
    fs.rmSync(this.tepBoNho(id), { force: true });
    await this.traThue(id);
  }

  trangThai(id) {
    const rec = this.nhatKy.lay(id);
    return rec && rec.xung_dot ? rec.xung_dot : null;
  }

  dungLai() {
    this.dung.abort();
    for (const t of this.thue.values()) this.dongHo.huyLap(t.hen);
  }
}

// The other concerns are written as classes of their own, one file each;
// their methods are DongBo's (they share its fields through this).
for (const C of [CachThue, CachTaiVe, CachTaiLen, CachSuaChua, CachKhoiPhucBan, CachBoNho]) {
  for (const ten of Object.getOwnPropertyNames(C.prototype)) {
    if (ten === 'constructor') continue;
    Object.defineProperty(DongBo.prototype, ten, Object.getOwnPropertyDescriptor(C.prototype, ten));
  }
}

module.exports = { DongBo, LoiDongBo, LoiXungDot, duongAnToan, manifestHopLe, kemManifest, moGoiManifest,
  MANIFEST_TOI_DA, BUOC, DONG_HO_THAT, gietSauTuMoiTruong };
