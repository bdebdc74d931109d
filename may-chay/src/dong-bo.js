'use strict';
// Synced profiles (docs/sync-protocol.md): a lease from the central server
// before the browser starts, renewed while it runs; after it has exited, a
// snapshot whose missing chunks are uploaded and whose manifest is committed
// on the version it started from; on open, only the missing chunks come down,
// the profile is put together beside the old one, every chunk checked, and
// swapped in by rename. What must survive a restart (an upload not yet
// committed, a swap half done, a conflict) is in a journal under KV_HOME.

const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { chup, khucCua, docKhuc, dauTep } = require('./chup');
const { taoKhoa, tenKhuc, maHoa, maHoaPhan, giaiMa, moKhuc } = require('./ma-hoa');
const { NhatKy } = require('./nhat-ky');
const { lichLui, nguMacDinh: ngu } = require('./giao-thuc');

const LAT_GOI = 2000;            // chunk names per call to the server
const LO_HOI = 32;               // names of freshly read chunks per check during a snapshot
const LUI_TAI_LEN = { goc: 2000, tran: 60000 };
const TIEN_DO_MS = 250;          // progress reports at most this often
const MO_SAN_TOI_DA = 32;        // files kept open while their chunks come down

// The named steps of a sync: every change on disk and every call to the
// server, in open, swap, close, commit and conflict, in the order a flow meets
// them. sau(ten) runs right after each, so a test can stop the runner at any.
const BUOC = Object.freeze([
  // repair at start or before an open
  'khoi-phuc:cu-ra',        // a half-done swap: the old copy moved aside
  'khoi-phuc:moi-vao',      // ... the staged copy renamed into place
  'khoi-phuc:cu-giu',       // ... the old copy moved to xung-dot/
  'khoi-phuc:nhat-ky',      // ... the journal says the swap is done
  'khoi-phuc:xung-dot',     // a half-done conflict move: the copy renamed
  'khoi-phuc:xung-dot-nhat-ky', // ... the journal records the conflict
  'khoi-phuc:tam-giu',      // a staging leftover moved to xung-dot/
  'khoi-phuc:tam-nhat-ky',  // ... the journal records what was kept
  // lease
  'thue',                   // lease taken or renewed
  'tra',                    // lease given back
  // open
  'ban',                    // the server's latest version asked
  'tai-ve:tam',             // staging directory made
  'tai-ve:tao-tep',         // staged directories and empty files made
  'tai-ve:lay',             // chunk addresses answered
  'tai-ve:khuc',            // a chunk written into the staged copy
  'tai-ve:tep',             // a staged file complete and flushed
  'doi-cho:y-dinh',         // the swap's intent journaled
  'doi-cho:cu-ra',          // the old copy renamed aside
  'doi-cho:moi-vao',        // the staged copy renamed into place
  'doi-cho:cu-giu',         // the old copy moved to xung-dot/ (kept)
  'doi-cho:cu-xoa',         // the old copy removed (it is the synced one)
  'doi-cho:nhat-ky',        // the journal has the new version
  'doi-cho:bo-nho',         // the chunk cache written
  'mo:cho-tai-len',         // the journal marks the upload pending
  // close
  'tai-len:can',            // the store's missing chunks answered
  'tai-len:gui',            // a chunk stored
  'tai-len:bo-nho',         // the chunk cache written
  'tai-len:chot',           // the commit answered
  'tai-len:ban',            // after a refused commit, the server's latest asked
  'tai-len:nhat-ky',        // the journal has the committed version
  // conflict
  'xung-dot:y-dinh',        // the move aside journaled
  'xung-dot:doi-ten',       // the local copy renamed aside
  'xung-dot:nhat-ky',       // the journal records the conflict
  // delete
  'xoa:nhat-ky',            // the profile's record dropped
]);
const BUOC_CO = new Set(BUOC);

// KV_GIET_SAU=<step>[#n]: the runner kills itself (SIGKILL) right after the
// n-th time it meets that step (the first by default). For the crash tests.
function gietSauTuMoiTruong(env = process.env) {
  const dat = env.KV_GIET_SAU;
  if (!dat) return null;
  const [ten, lan] = dat.split('#');
  if (!BUOC_CO.has(ten)) throw new Error(`KV_GIET_SAU: khong co buoc ${ten}`);
  let con = Number(lan) || 1;
  return (b) => {
    if (b === ten && --con === 0) process.kill(process.pid, 'SIGKILL');
  };
}

// Time and timers of the sync flow; a simulation passes its own.
const DONG_HO_THAT = Object.freeze({
  bayGio: () => Date.now(),
  lap(fn, ms) {
    const h = setInterval(fn, ms);
    h.unref();
    return h;
  },
  huyLap: (h) => clearInterval(h),
  ngu: (ms, tin) => ngu(ms, tin),
});

class LoiDongBo extends Error {}
class LoiXungDot extends LoiDongBo {
  constructor(loi, xungDot) {
    super(loi);
    this.xungDot = xungDot;
  }
}

const kemManifest = (id) => `manifest ${id}`;
const dongBoTep = promisify(fs.fsync);
const dauGio = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\..*/, '');
const dauCua = (chu) => crypto.createHash('sha256').update(chu).digest('hex');

// A manifest path must stay inside the profile: relative, no "." or "..".
function duongAnToan(d) {
  return typeof d === 'string' && d.length > 0 && d.length < 4096 && !d.includes('\0') && !d.startsWith('/')
    && d.split('/').every((p) => p !== '' && p !== '.' && p !== '..');
}

// Tasks run as they arrive, at most n at a time; the first failure stops
// new ones from starting and is thrown by kiemLoi() and het().
class HangGui {
  constructor(n) {
    this.n = n;
    this.dang = 0;
    this.cho = [];
    this.loi = null;
    this.doi = [];
  }

  them(fn) {
    this.cho.push(fn);
    this.chay();
  }

  chay() {
    while (this.dang < this.n && this.cho.length > 0 && this.loi === null) {
      const fn = this.cho.shift();
      this.dang++;
      fn().catch((e) => {
        if (this.loi === null) this.loi = e;
      }).finally(() => {
        this.dang--;
        this.chay();
        if (this.dang === 0) for (const r of this.doi.splice(0)) r();
      });
    }
  }

  kiemLoi() {
    if (this.loi) throw this.loi;
  }

  // Drops what has not started and waits for what has, whatever its outcome.
  async bo() {
    this.cho.length = 0;
    await this.het().catch(() => {});
  }

  async het() {
    while (this.dang > 0) await new Promise((r) => this.doi.push(r));
    this.kiemLoi();
  }
}

function lat(ds, n) {
  const ra = [];
  for (let i = 0; i < ds.length; i += n) ra.push(ds.slice(i, i + n));
  return ra;
}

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
    this.thue = new Map();      // id -> { ma, khoa, ttl, hen }
    this.dangDay = new Set();   // ids with an upload loop running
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

  // -- leases

  async layThue(id) {
    const cu = this.thue.get(id);
    const d = await this.kho.thue(id, cu ? cu.ma : undefined);
    this.sau('thue');
    const khoa = taoKhoa(Buffer.from(String(d.khoa), 'base64'));
    const ttl = Number(d.ttl) > 0 ? Number(d.ttl) : 30;
    if (cu) this.dongHo.huyLap(cu.hen);
    const t = { ma: String(d.ma), khoa, ttl, phienBanTrungTam: d.phien_ban };
    // Renewed three times per TTL, so one lost renewal does not lose the lease.
    t.hen = this.dongHo.lap(() => {
      this.kho.thue(id, t.ma).then((r) => { t.ma = String(r.ma); }, (e) => {
        // Another machine holds it now (ours expired while unreachable): the
        // close will meet the conflict rules; say so meanwhile.
        if (e.ma === 409) this.bao(id, { giai_doan: 'mat-thue', xong: 0, tong: 0, loi: e.message }, true);
      });
    }, Math.max(200, (ttl * 1000) / 3));
    this.thue.set(id, t);
    return t;
  }

  async traThue(id) {
    const t = this.thue.get(id);
    if (!t) return;
    this.dongHo.huyLap(t.hen);
    this.thue.delete(id);
    try {
      await this.kho.tra(id, t.ma);
      this.sau('tra');
    } catch {
      // it expires by itself
    }
  }

  // -- open

  // Before the browser starts, in the profile's queue. Throws LoiDongBo with
  // the text the job's result carries.
  async truocMo(id, thuMuc) {
    this.khoiPhucDoiCho(id, thuMuc);
    try {
      await this.layThue(id);
    } catch (e) {
      if (e.than && e.than.ly_do === 'dang-mo') throw new LoiDongBo(e.message);
      throw new LoiDongBo(`khong lay duoc quyen mo ho so dong bo: ${e.message}`);
    }
    try {
      const rec = this.nhatKy.lay(id) || {};
      if (rec.cho_tai_len && fs.existsSync(thuMuc)) {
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
      if (ban.phien_ban > 0 && (ban.phien_ban !== coSan || !fs.existsSync(thuMuc))) {
        await this.taiVe(id, thuMuc, ban);
      } else {
        this.bao(id, { giai_doan: 'xong', xong: 0, tong: 0 }, true);
      }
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
      if (e instanceof LoiDongBo) throw e;
      throw new LoiDongBo(`dong bo ho so loi: ${e.message}`);
    }
  }

  async taiVe(id, thuMuc, ban) {
    const { khoa, ma } = this.thue.get(id);
    let manifest;
    try {
      manifest = JSON.parse(giaiMa(khoa, Buffer.from(ban.manifest, 'base64'), kemManifest(id)).toString('utf8'));
    } catch {
      throw new LoiDongBo(`manifest phien ban ${ban.phien_ban} hong (khong giai ma duoc)`);
    }
    if (!Array.isArray(manifest.tep) || !Array.isArray(manifest.thu_muc)
        || ![...manifest.tep, ...manifest.thu_muc].every((m) => duongAnToan(m.d))) {
      throw new LoiDongBo(`manifest phien ban ${ban.phien_ban} sai dang`);
    }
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
      const c = await chup(thuMuc, khoa, { cu: this.docBoNho(id) });
      coSan = c.noi;
      giuLai = c.manifest.tep.length > 0 && dauCua(JSON.stringify(c.manifest)) !== (this.nhatKy.lay(id) || {}).dau;
    }
    const thieu = [...can.keys()].filter((k) => !coSan.has(k));
    const tong = thieu.reduce((s, k) => s + can.get(k), 0);
    let xong = 0;
    this.bao(id, { giai_doan: 'tai-ve', xong, tong }, true);
    fs.mkdirSync(path.join(this.goc, 'tam'), { recursive: true, mode: 0o700 });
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
          fs.fchmodSync(fd, (t.m & 0o777) || 0o600);
          const luc = new Date(t.t);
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
          await fd.write(ban, 0, ban.length, tu);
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
      for (const phan of lat(thieu, LAT_GOI)) {
        const { url } = await this.kho.lay(id, ma, phan);
        this.sau('tai-ve:lay');
        await this.kho.moiLan(phan, async (ten) => {
          if (typeof url[ten] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
          const ban = moKhuc(khoa, ten, await this.kho.nhan(url[ten]));
          await ghi(ten, ban);
          xong += ban.length;
          this.bao(id, { giai_doan: 'tai-ve', xong, tong });
        });
      }
      this.bao(id, { giai_doan: 'ghep', xong, tong }, true);
      await hoanTat.het();
      if (conLai.size > 0) throw new LoiDongBo(`tep ${conLai.keys().next().value} thieu du lieu`);
      for (const t of manifest.thu_muc) await fs.promises.chmod(path.join(moi, t.d), (t.m & 0o777) || 0o700);
      // Swap: the old copy moves aside, the new one takes its name; the
      // journal says which is which should the process die in between.
      const cu = `${tam}.cu`;
      const coCu = fs.existsSync(thuMuc);
      this.nhatKy.dat(id, { ...(this.nhatKy.lay(id) || {}), doi_cho: { cu: coCu ? cu : null, moi } });
      this.sau('doi-cho:y-dinh');
      if (coCu) {
        fs.renameSync(thuMuc, cu);
        this.sau('doi-cho:cu-ra');
      }
      fs.mkdirSync(path.dirname(thuMuc), { recursive: true, mode: 0o700 });
      fs.renameSync(moi, thuMuc);
      this.sau('doi-cho:moi-vao');
      this.nhatKy.dat(id, { phien_ban: ban.phien_ban, cho_tai_len: false, dau: dauCua(JSON.stringify(manifest)) });
      this.sau('doi-cho:nhat-ky');
      this.ghiBoNho(id, boNho);
      this.sau('doi-cho:bo-nho');
      const ketThuc = { giai_doan: 'xong', xong, tong };
      if (coCu && giuLai) {
        ketThuc.ban_giu = path.join(this.thuMucXungDot, `${id}-ban-truoc-phien-ban-${ban.phien_ban}-${dauGio(this.dongHo.bayGio())}`);
        fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
        fs.renameSync(cu, ketThuc.ban_giu);
        this.sau('doi-cho:cu-giu');
      } else if (coCu) {
        fs.rmSync(cu, { recursive: true, force: true });
        this.sau('doi-cho:cu-xoa');
      }
      this.bao(id, ketThuc, true);
    } catch (e) {
      this.bao(id, { giai_doan: 'loi', xong, tong, loi: e.message }, true);
      if (e instanceof LoiDongBo) throw e;
      throw new LoiDongBo(`khong tai duoc ho so tu trung tam: ${e.message}`);
    } finally {
      await Promise.allSettled([...moSan.values()].map((p) => p.then((fd) => fd.close())));
      await hoanTat.bo();
      fs.rmSync(tam, { recursive: true, force: true });
    }
  }

  // The chunk lists of the last snapshot or download, by path: files whose
  // stat is unchanged are not read again. A cache only; lost, it is rebuilt.
  tepBoNho(id) {
    return path.join(this.goc, `chup-${id}.json`);
  }

  docBoNho(id) {
    try {
      const d = JSON.parse(fs.readFileSync(this.tepBoNho(id), 'utf8'));
      return d && typeof d === 'object' ? d : null;
    } catch {
      return null;
    }
  }

  ghiBoNho(id, boNho) {
    const tep = this.tepBoNho(id);
    const tam = `${tep}.${process.pid}.tam`;
    fs.writeFileSync(tam, JSON.stringify(boNho), { mode: 0o600 });
    fs.renameSync(tam, tep);
  }

  // A swap cut short by a kill: finish it, or undo it.
  khoiPhucDoiCho(id, thuMuc) {
    const rec = this.nhatKy.lay(id);
    if (!rec || !rec.doi_cho) return;
    const { cu, moi } = rec.doi_cho;
    fs.rmSync(this.tepBoNho(id), { force: true });
    if (!fs.existsSync(thuMuc)) {
      if (cu && fs.existsSync(cu)) fs.renameSync(cu, thuMuc);
      else if (moi && fs.existsSync(moi)) fs.renameSync(moi, thuMuc);
    }
    const tam = path.join(this.goc, 'tam');
    for (const p of [cu, moi && path.dirname(moi)]) {
      if (p && path.dirname(p) === tam) fs.rmSync(p, { recursive: true, force: true });
    }
    const { doi_cho: _, ...conLai } = rec;
    this.nhatKy.dat(id, conLai);
  }

  // -- close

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
    // transfers in flight. A chunk is not hashed again on the way: one that
    // did not match its name would be refused by every download.
    const hang = new HangGui(this.kho.dongThoi);
    let lo = [];
    let loMoi = 0;
    let xong = 0;
    let tong = 0;
    let hoi = Promise.resolve();
    let loiHoi = null;
    const guiLo = async (phan) => {
      const d = await this.kho.can(id, ma, phan.map(([k]) => k));
      this.sau('tai-len:can');
      const thieu = new Set(d.thieu || []);
      for (const [k, o] of phan) {
        if (!thieu.has(k)) continue;
        if (typeof d.url[k] !== 'string') throw new LoiDongBo('trung tam khong cho dia chi khuc');
        tong += o.dai;
        hang.them(async () => {
          await this.kho.gui(d.url[k], maHoaPhan(khoa, await docKhuc(o), k));
          this.sau('tai-len:gui');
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
    try {
      ketQua = await chup(thuMuc, khoa, {
        cu: this.docBoNho(id),
        khiMoi: async (k, o, daBiet) => {
          if (loiHoi) throw loiHoi;
          hang.kiemLoi();
          lo.push([k, o]);
          if (!daBiet) loMoi++;
          if (loMoi >= LO_HOI || lo.length >= LAT_GOI) datLo();
        },
      });
      datLo();
    } finally {
      await hoi;
      await hang.het();
    }
    if (loiHoi) throw loiHoi;
    const { manifest, noi, boNho } = ketQua;
    const chu = JSON.stringify(manifest);
    const dau = dauCua(chu);
    if (rec.dau === dau) {
      this.ghiBoNho(id, boNho);
      this.nhatKy.dat(id, { ...rec, cho_tai_len: false });
      this.bao(id, { giai_doan: 'xong', xong, tong }, true);
      return;
    }
    const goi = maHoa(khoa, Buffer.from(chu), kemManifest(id)).toString('base64');
    let kq;
    try {
      kq = await this.kho.chot(id, ma, goc, goi, [...noi.keys()]);
      this.sau('tai-len:chot');
    } catch (e) {
      if (e.than && e.than.ly_do === 'xung-dot') {
        throw new LoiXungDot(e.message, { goc, trung_tam: e.than.phien_ban });
      }
      throw e;
    }
    this.ghiBoNho(id, boNho);
    this.sau('tai-len:bo-nho');
    this.nhatKy.dat(id, { phien_ban: kq.phien_ban, cho_tai_len: false, dau });
    this.sau('tai-len:nhat-ky');
    this.bao(id, { giai_doan: 'xong', xong, tong }, true);
  }

  // Our copy and the server's newest both changed since the common version:
  // ours moves aside under a name that says so, nothing is opened over it.
  xungDot(id, thuMuc, { goc, trung_tam: trungTam }) {
    const banSao = path.join(this.thuMucXungDot, `${id}-tu-phien-ban-${goc}-${dauGio(this.dongHo.bayGio())}`);
    fs.mkdirSync(this.thuMucXungDot, { recursive: true, mode: 0o700 });
    if (fs.existsSync(thuMuc)) fs.renameSync(thuMuc, banSao);
    this.sau('xung-dot:doi-ten');
    fs.rmSync(this.tepBoNho(id), { force: true });
    const xungDot = { ban_may: { goc, ban_sao: banSao }, ban_trung_tam: { phien_ban: trungTam }, luc: this.dongHo.bayGio() };
    this.nhatKy.dat(id, { phien_ban: 0, cho_tai_len: false, xung_dot: xungDot });
    this.sau('xung-dot:nhat-ky');
    this.bao(id, { giai_doan: 'xung-dot', xong: 0, tong: 0 }, true);
    this.emit('xung-dot', id, xungDot);
    return xungDot;
  }

  // After the browser has exited and been reaped. Runs until committed (or a
  // conflict), each attempt in the profile's queue, with back-off between.
  sauThoat(id, thuMuc, xep) {
    if (this.dangDay.has(id)) return;
    this.dangDay.add(id);
    const vong = async () => {
      let lan = 0;
      while (!this.dung.signal.aborted) {
        const xong = await xep(async () => {
          const rec = this.nhatKy.lay(id);
          if (!rec || !rec.cho_tai_len) return true;
          try {
            if (!this.thue.has(id) || lan > 0) await this.layThue(id);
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
      this.dangDay.delete(id);
    };
    vong();
  }

  // At start: uploads a previous run left unfinished.
  tiepTuc(thuMucCua, xep, dangDung) {
    for (const [id, rec] of this.nhatKy.cac()) {
      if (rec && rec.doi_cho) this.khoiPhucDoiCho(id, thuMucCua(id));
      if (rec && rec.cho_tai_len && !dangDung(id)) this.sauThoat(id, thuMucCua(id), (fn) => xep(id, fn));
    }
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

module.exports = { DongBo, LoiDongBo, LoiXungDot, duongAnToan, BUOC, DONG_HO_THAT, gietSauTuMoiTruong };
