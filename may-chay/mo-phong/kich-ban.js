'use strict';
// One seeded scenario: two or three machines, each a runner's real sync
// modules (DongBo, Kho) on its own KV_HOME, a stand-in browser that writes
// files, and the in-memory server; random opens, writes, closes, deletes,
// restores, collections, kills at named steps, outages and bad answers; the
// properties of docs/sync-protocol.md checked after every step. The same seed gives the
// same run: time is simulated, answers are delivered one at a time in an
// order the seed picks, and real file-system work settles before each event.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
// First: the disk's flushes are watched from before the sync's modules load.
const { Dia } = require('./dia');
const dongBo = require('../src/dong-bo');
const { Kho } = require('../src/kho');
const { taoKhoa, tenKhuc, giaiMa, moKhuc } = require('../src/ma-hoa');
const { NgauNhien } = require('./ngau-nhien');
const { Lich } = require('./lich');
const { MayChu } = require('./may-chu');
const { MayChuThat } = require('./may-chu-that');

const { DongBo, BUOC } = dongBo;
const GOC = 'http://trung-tam.mo-phong';
const LOGIN = 'Default/Login Data';

class LoiBatBien extends Error {}

// The manifest's associated data: the runner's own rule when it exports one.
function moManifest(khoa, id, b) {
  if (typeof dongBo.moGoiManifest === 'function') {
    try {
      return JSON.parse(dongBo.moGoiManifest(khoa, Buffer.from(b.manifest, 'base64'), id, b.phien_ban));
    } catch {
      // the rules below
    }
  }
  const kem = [];
  if (typeof dongBo.kemManifest === 'function') kem.push(dongBo.kemManifest(id, b.phien_ban, b.goc));
  kem.push(`manifest ${id}`);
  const goi = Buffer.from(b.manifest, 'base64');
  for (const k of kem) {
    try {
      return JSON.parse(giaiMa(khoa, goi, k).toString('utf8'));
    } catch {
      // the next rule
    }
  }
  throw new LoiBatBien(`phien ban ${b.phien_ban} cua ${id}: manifest khong giai ma duoc`);
}

// Whole lines only; a write torn by a power cut may leave zeros before one.
function tokenTrong(buf) {
  return buf.toString('latin1').match(/(?<=^|[\n\0])tok-\d+(?=\n)/g) || [];
}

// Every `Login Data` under dir (a profile, a kept copy, a staging area).
function timLogin(dir, ra) {
  let ds;
  try {
    ds = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return;
  }
  for (const d of ds) {
    const p = path.join(dir, d.name);
    if (d.isDirectory()) timLogin(p, ra);
    else if (d.isFile() && d.name === 'Login Data') {
      try {
        for (const t of tokenTrong(fs.readFileSync(p))) ra.add(t);
      } catch {
        // gone meanwhile
      }
    }
  }
}

// An answer in a line of the account: what tells cases apart, no keys or manifests.
function tomTat(d) {
  const ra = {};
  for (const [k, v] of Object.entries(d || {})) {
    if (k === 'khoa') continue;
    if (k === 'manifest') ra[k] = v ? `${v.length}B` : v;
    else if (k === 'url') ra[k] = Object.keys(v).length;
    else if (Array.isArray(v)) ra[k] = v.length;
    else ra[k] = v;
  }
  return JSON.stringify(ra);
}

class MoPhong {
  // sua: { mayChu(m), dongBo(db) } changes the server or each runner, for the
  // tests that show a broken one is caught.
  // trungTam: 'mo-hinh' (the in-memory server) or 'that' (the stand-in's own store).
  constructor(hat, { thuMucTam = os.tmpdir(), nhatDay = false, sua = {}, trungTam = 'mo-hinh' } = {}) {
    this.hat = hat;
    this.nhatDay = nhatDay;
    this.sua = sua;
    this.nn = new NgauNhien(`mo-phong ${hat}`);
    this.nnLoi = this.nn.con('loi');
    this.nnGiet = this.nn.con('giet');
    this.lich = new Lich(this.nn.con('lich'));
    // Collections: how often (before any event), and the policy. A grace
    // shorter than a slow upload reaches the refusal of its commit.
    this.nnDon = this.nn.con('don');
    this.mucDon = this.nnDon.chon([0, 0.005, 0.02, 0.05]);
    this.chinhSach = { giuBan: this.nnDon.chon([1, 1, 2, 3, 5, 20]), giuNgayMs: this.nnDon.chon([0, 0, 20000, 300000]),
      anHanMs: this.nnDon.chon([3000, 20000, 90000, 600000, 3600000]) };
    // Leases: a short TTL makes a late renewal matter; clock steps may fall
    // right after a lease is confirmed, before the browser starts.
    this.nnThue = this.nn.con('thue');
    this.ttl = this.nnThue.chon([30, 30, 10, 4]);
    this.mucBuocDongHo = this.nnThue.chon([0, 0, 0.05, 0.2]);
    // Some seeds answer lease calls late, by a third of the TTL to more than all of it.
    this.mucThueTre = this.nnThue.chon([0, 0, 0.2, 0.5]);
    this.goc = fs.mkdtempSync(path.join(thuMucTam, 'kv-mo-phong-'));
    const nnMayChu = this.nn.con('may-chu');
    this.mayChu = trungTam === 'that'
      ? new MayChuThat({ bayGio: () => this.lich.bayGio, ttl: this.ttl, ...this.chinhSach, hat,
        thuMuc: path.join(this.goc, 'trung-tam') })
      : new MayChu({ ngauNhien: nnMayChu, bayGio: () => this.lich.bayGio, ttl: this.ttl, ...this.chinhSach });
    // The disk: which model of a power cut, and how it tears writes.
    this.dia = new Dia(this.nn.con('dia'));
    this.nnDia = this.nn.con('xa');
    this.mucXaTrinhDuyet = this.nnDia.chon([0.1, 0.5, 0.9]);
    // A browser whose helper process writes on for a moment after its leader exits.
    this.nnPhu = this.nn.con('phu');
    if (sua.mayChu) sua.mayChu(this.mayChu);
    this.lich.truoc = () => {
      if (this.mucDon > 0 && !this.loi && this.nnDon.co(this.mucDon)) this.don('giua');
    };
    this.nhat = [];
    // How hostile this world is: some seeds are calm, some are storms.
    this.muc = this.nn.chon([0, 0.02, 0.05, 0.1, 0.2]);
    this.mucGiet = this.nn.chon([0, 0.002, 0.01, 0.03]);
    this.hoSo = ['hs-1', 'hs-2'].slice(0, this.nn.khoang(1, 2));
    this.may = [];
    this.sapDen = 0;
    this.soToken = 0;
    this.token = new Map();      // token -> { may, id, mien: exempt (its only copy deleted by the user) }
    this.daKiem = new WeakSet(); // stored chunk bytes found whole
    this.dangKiemBan = new Map(); // `${id}@${v}` -> { khuc: [[name, length]], token } of that version
    // What the server's answers showed, for the checks of collection:
    this.thueXem = new Map();    // id -> { ma, nut, goc, het }: the lease, and the version it was taken at
    this.banGhi = new Map();     // `${id}@${v}` -> every version committed: { phien_ban, manifest, goc, luc }
    this.phaiCo = new Map();     // id -> the versions the history must list
    this.dungLuc = new Map();    // `${id}/${name}` -> when last stored, reported present or handed out
    this.choKhoiPhuc = [];
    this.thongKe = {};           // what this run went through: kills by step, faults by kind
    for (let i = 0, n = this.nn.khoang(2, 3); i < n; i++) this.may.push(this.taoMay(`m${i + 1}`));
  }

  dem(k) {
    this.thongKe[k] = (this.thongKe[k] || 0) + 1;
  }

  ghiNhat(s) {
    // Without the temporary directory's name: a replay's account is the same.
    this.nhat.push(`${String(Math.round(this.lich.bayGio)).padStart(8)} ${s.split(this.goc).join('<goc>')}`);
    if (!this.nhatDay && this.nhat.length > 400) this.nhat.splice(0, 100);
  }

  // -- machines

  taoMay(ten) {
    const may = {
      ten, nut: `nut-${ten}`, home: path.join(this.goc, ten), toc: 1, lech: 0,
      matMangDen: 0, trinhDuyet: new Map(), baoCao: new Set(), the: null, soThe: 0, dinhPhienBan: new Map(),
      suCo: 0,              // faults this machine met: what may explain a failed restore
      dangQuen: new Map(),  // profile -> the runner deleting its record (a delete, the one way a record may go)
    };
    fs.mkdirSync(may.home, { recursive: true });
    this.dia.theoDoi(may.home);
    this.batDau(may);
    return may;
  }

  thuMuc(may, id) {
    return path.join(may.home, 'ho-so', id);
  }

  // A runner starts on the machine's home: a new DongBo, and what the last one left is taken up.
  batDau(may) {
    // dangKhoiPhuc: profile -> the version its restore asked for; restores of
    // different profiles run at once, each in its own queue.
    const the = { may, ten: `${may.ten}#${++may.soThe}`, chet: false, hang: new Map(), gietSau: null,
      dangKhoiPhuc: new Map(), get toc() { return may.toc; }, get lech() { return may.lech; } };
    if (may.soThe > 1 && this.nnGiet.co(this.mucGiet > 0 ? 0.5 : 0)) {
      // A restart after a kill: its repair is where a second kill hurts.
      the.gietSau = { ten: this.nnGiet.chon(BUOC.filter((b) => b.startsWith('khoi-phuc:'))), lan: 1, cat: this.nnGiet.co(0.3) };
    } else if (this.nnGiet.co(this.mucGiet * 20)) {
      the.gietSau = { ten: this.nnGiet.chon(BUOC), lan: this.nnGiet.khoang(1, 3), cat: this.nnGiet.co(0.3) };
    }
    const dongHo = this.lich.dongHo(the);
    const nn = this.nn.con(the.ten);
    const kho = new Kho({
      goc: GOC, nut: may.nut, token: 'mo-phong', ngauNhien: () => nn.so(), nguFn: dongHo.ngu,
      dongThoi: this.nn.chon([1, 2, 4]),
      kemToiDa: this.nn.chon([-1, 4 * 1024 * 1024]),
      fetchFn: (url, opts) => new Promise((res, rej) => {
        const lam = url.slice(url.lastIndexOf('/') + 1);
        // A commit with chunks: the chunks, the JSON, the JSON's length.
        let chu = opts.body;
        let kem = null;
        if (Array.isArray(chu)) {
          const b = Buffer.concat(chu);
          const n = b.readUInt32BE(b.length - 4);
          chu = b.subarray(b.length - 4 - n, b.length - 4).toString('utf8');
          kem = b.subarray(0, b.length - 4 - n);
        }
        // Ordered by what is asked, not by the manifest's random nonce.
        const khoa = chu.replace(/"manifest":"[^"]*"/, '');
        this.lich.guiDi(the, `${the.ten} ${lam} ${khoa}`, () => this.giaoApi(the, lam, chu, res, rej, kem));
      }),
      nhiPhanFn: (url, opts) => new Promise((res, rej) => {
        const than = opts.body === undefined ? undefined : Buffer.concat([].concat(opts.body));
        this.lich.guiDi(the, `${the.ten} ${opts.method} ${url}`, () => this.giaoKho(the, opts.method || 'GET', url, than, res, rej));
      }),
    });
    const db = new DongBo({
      home: may.home, kho, dongHo, ngauNhien: () => nn.so(),
      buoc: (ten) => {
        // A kill stops nothing by throwing: the dead runner's calls are never
        // answered and its timers never fire, so it goes quiet at its next
        // wait, and its home is put back as it was at this instant.
        if (!the.chet && the.gietSau && the.gietSau.ten === ten && --the.gietSau.lan === 0) {
          if (the.gietSau.cat) this.catDien(may, `sau buoc ${ten}`);
          else this.giet(may, `sau buoc ${ten}`);
        }
      },
    });
    db.on('tien-do', (id, td) => {
      if (the.chet) return;
      if (typeof td.ban_giu === 'string') this.baoCao(may, td.ban_giu);
      // A snapshot begins only after the browser is gone.
      if (td.giai_doan === 'chup' && may.trinhDuyet.has(id)) {
        this.sai(5, `${may.ten}: chup ${id} trong khi trinh duyet con chay`);
      }
      if (td.giai_doan === 'mat-thue') {
        this.dem('mat-thue');
        this.ghiNhat(`${may.ten} ${id} mat-thue`);
      }
    });
    db.on('xung-dot', (id, x) => {
      if (the.chet) return;
      this.baoCao(may, x.ban_may.ban_sao);
      this.dem('xung-dot');
      this.ghiNhat(`${may.ten} ${id} xung-dot giu ${path.basename(x.ban_may.ban_sao)}`);
    });
    if (this.sua.dongBo) this.sua.dongBo(db);
    the.db = db;
    may.the = the;
    this.ghiNhat(`${may.ten} chay ${the.ten}${the.gietSau ? ` (se ${the.gietSau.cat ? 'mat dien' : 'chet'} sau ${the.gietSau.ten}#${the.gietSau.lan})` : ''}`);
    try {
      db.tiepTuc((id) => this.thuMuc(may, id), (id, fn) => this.xep(the, id, fn), (id) => may.trinhDuyet.has(id));
    } catch (e) {
      // A runner that throws here never starts: every restart meets it again.
      if (!the.chet) this.sai(2, `${may.ten}: may chay khong khoi dong duoc: ${e.message}`);
    }
  }

  // The profile's queue, as the runner's profile manager keeps one.
  xep(the, id, viec) {
    const truoc = the.hang.get(id) || Promise.resolve();
    the.dangLam = (the.dangLam || 0) + 1;
    const sau = truoc.then(viec, viec);
    const duoi = sau.catch(() => {});
    the.hang.set(id, duoi.then(() => { the.dangLam--; }));
    return sau;
  }

  // SIGKILL: the disk stays as it is this instant; nothing of this runner
  // runs on. Its browsers die with it.
  giet(may, lyDo) {
    const the = may.the;
    if (the.chet) return;
    the.chet = true;
    this.dem(`giet ${lyDo}`);
    this.ghiNhat(`${may.ten} GIET ${the.ten} ${lyDo}`);
    may.anh = { giet: this.dia.anhGiet(may.home), giuIno: this.nnGiet.co(0.5) };
    may.trinhDuyet.clear();
    the.db.dungLai();
    this.choKhoiPhuc.push(may);
  }

  // A power cut: the machine stops this instant, and its disk keeps only
  // what was flushed (as the seed's model of the disk says).
  catDien(may, lyDo) {
    const the = may.the;
    if (the.chet) return;
    the.chet = true;
    this.dem(`cat dien ${lyDo}`);
    this.ghiNhat(`${may.ten} MAT DIEN ${the.ten} ${lyDo} (dia ${this.dia.kieu})`);
    may.anh = { cat: this.dia.anhCat(may.home) };
    may.trinhDuyet.clear();
    the.db.dungLai();
    this.choKhoiPhuc.push(may);
  }

  // Once the dead runner's work in flight has settled, the disk goes back to
  // the instant of the kill (or to what a power cut left) and a new runner starts.
  async khoiPhuc() {
    // A runner may meet its kill in continuations still to run: they run first.
    await this.lich.yen();
    if (this.choKhoiPhuc.length === 0) return;
    for (const may of this.choKhoiPhuc.splice(0)) {
      const { anh } = may;
      may.anh = null;
      if (anh.cat) {
        this.dia.sauCat(may.home, anh.cat);
        this.matDoCat(may);
      } else {
        this.dia.sauGiet(may.home, anh.giet, anh.giuIno);
      }
      this.batDau(may);
    }
  }

  // What a power cut may lose: lines the browser wrote on this machine since
  // it last flushed them, never committed nor in a reported copy.
  matDoCat(may) {
    const co = this.coMat();
    for (const [t, o] of this.token) {
      if (o.may === may.ten && !o.ben && !o.mien && !co.has(t)) {
        o.mien = true;
        this.dem('mat do cat dien');
        this.ghiNhat(`${may.ten} mat ${t} (chua xa)`);
      }
    }
  }

  // Lines that may never be lost from here on.
  ben(toks) {
    for (const t of toks) {
      const o = this.token.get(t);
      if (o) o.ben = true;
    }
  }

  // A copy reported kept: what it holds may never be lost.
  baoCao(may, p) {
    may.baoCao.add(p);
    const o = new Set();
    timLogin(p, o);
    this.ben(o);
  }

  // Flushes p, then each directory up to (and with) the machine's home, as a
  // careful program does after making them.
  xaLen(may, p) {
    for (let d = p; ; d = path.dirname(d)) {
      const fd = fs.openSync(d, 'r');
      try {
        fs.fsyncSync(fd);
      } finally {
        fs.closeSync(fd);
      }
      if (d === may.home || d.length <= may.home.length) break;
    }
  }

  // -- the network

  loiCho(loai) {
    if (!this.nnLoi.co(this.muc)) return 'dung';
    const l = this.nnLoi.chon(loai);
    this.dem(`loi ${l}`);
    return l;
  }

  giaoApi(the, lam, chu, res, rej, kem = null) {
    if (the.chet) return;
    const may = the.may;
    const bay = this.lich.bayGio;
    const than = JSON.parse(chu);
    if (kem) {
      let tu = 0;
      than.kemBan = than.kem.map(([k, dai]) => [k, kem.subarray(tu, (tu += dai))]);
    }
    if (this.sapDen > bay || may.matMangDen > bay) {
      this.ghiNhat(`${may.ten} ${lam} ${than.ho_so} -> khong toi duoc`);
      may.suCo++;
      rej(Object.assign(new Error('connect ECONNREFUSED'), { code: 'ECONNREFUSED' }));
      return;
    }
    const loai = ['mat-ket-noi', '503', 'mat-tra-loi', 'tre', 'lap'];
    if (lam === 'ban') loai.push('phat-lai', 'cu');
    // A server that lost the lease and made a new one for the same machine.
    if (lam === 'thue' && than.ma !== undefined) loai.push('ma-moi');
    let loi = this.loiCho(loai);
    let tre = null;
    if (loi === 'dung' && lam === 'thue' && this.mucThueTre > 0 && this.nnThue.co(this.mucThueTre)) {
      loi = 'tre';
      tre = Math.round(this.nnThue.khoang(30, 120) * this.ttl * 10);
      this.dem('thue tre');
    }
    if (loi !== 'dung') may.suCo++;
    const traLoi = ([st, d]) => {
      const ket = JSON.stringify(d);
      return { status: st, text: async () => ket };
    };
    const lam1 = () => this.xem(the, lam, than, this.mayChu.api(lam, than));
    let kq;
    switch (loi) {
      case 'mat-ket-noi':
        rej(Object.assign(new Error('socket hang up'), { code: 'ECONNRESET' }));
        break;
      case '503':
        res(traLoi([503, { loi: 'ban' }]));
        break;
      case 'mat-tra-loi':
        kq = lam1();
        rej(Object.assign(new Error('het gio'), { name: 'TimeoutError' }));
        break;
      case 'tre':
        kq = lam1();
        this.lich.datHen(bay + (tre !== null ? tre : this.nnLoi.khoang(500, 25000)), () => { if (!the.chet) res(traLoi(kq)); }, the);
        break;
      case 'lap':
        lam1();
        kq = lam1();
        res(traLoi(kq));
        break;
      case 'ma-moi': {
        const h = this.mayChu.hs(than.ho_so);
        if (h.thue && h.thue.ma === than.ma && h.thue.nut === than.nut) h.thue = null;
        kq = this.xem(the, lam, { ...than, ma: undefined }, this.mayChu.api(lam, { ...than, ma: undefined }));
        res(traLoi(kq));
        break;
      }
      case 'phat-lai':
      case 'cu': {
        // An older manifest: passed off as the latest version, or an old version whole.
        const h = this.mayChu.hs(than.ho_so);
        kq = lam1();
        if (h.ban.length >= 2) {
          const b = h.ban[this.nnLoi.nguyen(h.ban.length - 1)];
          kq = [200, { ...kq[1], manifest: b.manifest, ...(loi === 'cu' ? { phien_ban: b.phien_ban } : {}) }];
        }
        res(traLoi(kq));
        break;
      }
      default:
        kq = lam1();
        res(traLoi(kq));
    }
    this.ghiNhat(`${may.ten} ${lam} ${than.ho_so}${than.goc !== undefined ? ` goc ${than.goc}` : ''}`
      + `${loi !== 'dung' ? ` [${loi}]` : ''} -> ${kq ? `${kq[0]} ${tomTat(kq[1])}` : '-'}`);
    // The wall clock stepped, back or forward, right after a lease was confirmed.
    if (lam === 'thue' && this.mucBuocDongHo > 0 && this.nnThue.co(this.mucBuocDongHo)) {
      const buoc = this.nnThue.khoang(-90000, 90000);
      may.lech += buoc;
      this.ghiNhat(`${may.ten} dong ho buoc ${buoc} ms`);
    }
  }

  giaoKho(the, method, url, than, res, rej) {
    if (the.chet) return;
    const may = the.may;
    const bay = this.lich.bayGio;
    if (this.sapDen > bay || may.matMangDen > bay) {
      may.suCo++;
      rej(Object.assign(new Error('connect ECONNREFUSED'), { code: 'ECONNREFUSED' }));
      return;
    }
    const loai = ['mat-ket-noi', '503', 'cham'];
    if (method === 'GET') loai.push('hong', 'cut');
    else loai.push('mat-tra-loi');
    const loi = this.loiCho(loai);
    if (loi !== 'dung') may.suCo++;
    const ten = url.replace(/\?.*/, '').slice(-64, -52);
    if (loi !== 'dung') this.ghiNhat(`${may.ten} ${method} ${ten} [${loi}]`);
    const lam1 = () => {
      const r = this.mayChu.kho(method, url, than);
      if (r[0] !== 200) may.suCo++;
      const m = /^\/kho\/([^/]+)\/([0-9a-f]{64})/.exec(url);
      if (method === 'PUT' && r[0] === 200 && m) this.dungLuc.set(`${decodeURIComponent(m[1])}/${m[2]}`, this.lich.bayGio);
      return r;
    };
    switch (loi) {
      case 'mat-ket-noi':
        rej(new Error('socket hang up'));
        return;
      case '503':
        res({ status: 503, body: Buffer.alloc(0) });
        return;
      case 'mat-tra-loi':
        lam1();
        rej(new Error('socket hang up'));
        return;
      case 'cham':
        this.lich.datHen(bay + this.nnLoi.khoang(1000, 240000), () => {
          if (the.chet) return;
          const [st, b] = lam1();
          res({ status: st, body: b });
        }, the);
        return;
      case 'hong':
      case 'cut': {
        const [st, b] = lam1();
        const ra = Buffer.from(b);
        if (ra.length > 0 && loi === 'hong') ra[this.nnLoi.nguyen(ra.length)] ^= 0x20;
        res({ status: st, body: loi === 'cut' ? ra.subarray(0, this.nnLoi.nguyen(ra.length + 1)) : ra });
        return;
      }
      default: {
        const [st, b] = lam1();
        res({ status: st, body: b });
      }
    }
  }

  // -- what a user does

  mo(may, id) {
    const the = may.the;
    this.ghiNhat(`${may.ten} mo ${id}`);
    return this.xep(the, id, async () => {
      if (may.trinhDuyet.has(id) || the.chet) return;
      const truoc = (the.db.nhatKy.lay(id) || {}).phien_ban || 0;
      await the.db.truocMo(id, this.thuMuc(may, id));
      if (the.chet) return;
      this.kiemTaiVe(may, id, truoc);
      // A browser starts only while this machine holds the lease, and only one machine holds it.
      const t = this.mayChu.chuThue(id);
      const cua = the.db.thue.get(id);
      if (!t || t.nut !== may.nut || !cua || cua.ma !== t.ma) {
        this.sai(3, `${may.ten}: trinh duyet ${id} bat dau ma khong giu quyen (trung tam: ${t ? `${t.nut} ${t.ma}` : 'khong ai'}, may: ${cua ? cua.ma : '-'})`);
      } else if (t.het - this.lich.bayGio < (this.mayChu.ttl * 1000) / 2) {
        // Enough of it left for the browser to start and the renewals to go on.
        this.sai(3, `${may.ten}: trinh duyet ${id} bat dau khi quyen con ${Math.round(t.het - this.lich.bayGio)} ms (ttl ${this.mayChu.ttl} s)`);
      }
      for (const m of this.may) {
        if (m !== may && m.trinhDuyet.has(id)) {
          const tm = this.mayChu.hs(id).thue;
          if (tm && tm.nut === m.nut) this.sai(3, `${id} mo tren ${may.ten} va ${m.ten} cung luc`);
        }
      }
      // The profile manager makes the directory, flushed up to the home.
      fs.mkdirSync(this.thuMuc(may, id), { recursive: true, mode: 0o700 });
      this.xaLen(may, this.thuMuc(may, id));
      may.trinhDuyet.set(id, { the });
      this.ghiNhat(`${may.ten} trinh duyet ${id} chay`);
    }).catch((e) => this.ghiNhat(`${may.ten} mo ${id} loi: ${e.message}`));
  }

  // 2: an open that took a version down put down exactly what it holds.
  kiemTaiVe(may, id, truoc) {
    const v = (may.the.db.nhatKy.lay(id) || {}).phien_ban || 0;
    const b = v !== truoc && this.mayChu.hs(id).ban.find((x) => x.phien_ban === v);
    if (!b) return;
    let mong;
    try {
      mong = this.tokenBan(id, b);
    } catch {
      return;  // judged by property 1
    }
    let co = new Set();
    try {
      co = new Set(tokenTrong(fs.readFileSync(path.join(this.thuMuc(may, id), LOGIN))));
    } catch {
      // no file: nothing of it came down
    }
    const thieu = [...mong].filter((t) => !co.has(t));
    if (thieu.length > 0 || co.size !== mong.size) {
      this.sai(2, `${may.ten}: mo ${id} tai ve phien ban ${v} nhung tep khac phien ban (thieu ${thieu.length}, co ${co.size}/${mong.size})`);
    }
  }

  // The profile opened without sync (a session the sync never sees): its
  // browser writes, in the profile's queue, with no lease and no upload. The
  // next synced open finds a local copy unlike the one it last synced.
  moKhongDongBo(may, id) {
    const the = may.the;
    this.ghiNhat(`${may.ten} mo ${id} khong dong bo`);
    return this.xep(the, id, async () => {
      if (may.trinhDuyet.has(id) || the.chet) return;
      fs.mkdirSync(this.thuMuc(may, id), { recursive: true, mode: 0o700 });
      this.xaLen(may, this.thuMuc(may, id));
      this.dem('mo khong dong bo');
      for (let i = this.nn.khoang(1, 2); i > 0; i--) this.ghi(may, id);
    });
  }

  ghi(may, id) {
    const d = this.thuMuc(may, id);
    const tok = `tok-${++this.soToken}`;
    fs.mkdirSync(path.join(d, 'Default'), { recursive: true });
    fs.appendFileSync(path.join(d, LOGIN), `${tok}\n`);
    this.token.set(tok, { may: may.ten, id, mien: false, ben: false });
    const r = this.nn.so();
    const p = (t) => path.join(d, 'Default', t);
    if (r < 0.35) fs.writeFileSync(p('Cookies'), this.nn.bytes(this.nn.khoang(10, 6000)));
    else if (r < 0.4) fs.writeFileSync(p('History'), this.nn.bytes(this.nn.khoang(100000, 400000)));
    // Rows of a database: compressed before they are sealed.
    else if (r < 0.45) fs.writeFileSync(p('History'), Buffer.from(`row ${this.nn.nguyen(1000)} `.repeat(this.nn.khoang(10000, 40000))));
    else if (r < 0.55) {
      fs.mkdirSync(p('Cache'), { recursive: true });
      fs.writeFileSync(p('Cache/data_1'), this.nn.bytes(3000));
    } else if (r < 0.6) fs.rmSync(p('Cookies'), { force: true });
    else if (r < 0.7) fs.writeFileSync(p('Preferences'), JSON.stringify({ luc: this.lich.bayGio }));
    // Times from the simulated clock, in whole seconds: the real clock would
    // make runs differ (a time with milliseconds may not come back exactly
    // from a download's utimes, and then an unchanged profile commits again).
    const luc = new Date(Date.UTC(2026, 0, 1) + Math.floor(this.lich.bayGio / 1000) * 1000);
    for (const t of ['Login Data', 'Cookies', 'History', 'Preferences']) {
      try {
        fs.utimesSync(p(t), luc, luc);
      } catch {
        // not there
      }
    }
    // Sometimes the browser flushes what it wrote (as its database does at a
    // commit): from then on those lines may never be lost.
    const xa = this.nnDia.co(this.mucXaTrinhDuyet);
    if (xa) {
      this.xaLen(may, p('Login Data'));
      const o = new Set();
      timLogin(d, o);
      this.ben(o);
    }
    this.ghiNhat(`${may.ten} ghi ${id} ${tok}${xa ? ' (xa)' : ''}`);
  }

  dong(may, id) {
    const the = may.the;
    this.ghiNhat(`${may.ten} dong ${id}`);
    return this.xep(the, id, async () => {
      if (!may.trinhDuyet.has(id) || the.chet) return;
      // The close is answered once every process of the browser's group has
      // gone: a helper still writing is waited for, and killed after a second.
      if (this.nnPhu.co(0.3)) {
        const con = this.nnPhu.khoang(0, 1500);
        this.ghiNhat(`${may.ten} trinh duyet ${id}: tien trinh phu con ghi sau ${con} ms`);
        await new Promise((res) => this.lich.datHen(this.lich.bayGio + Math.min(con, 1000), () => {
          if (con <= 1000) this.ghi(may, id);
          else this.ghiNhat(`${may.ten} trinh duyet ${id}: tien trinh phu bi giet`);
          res();
        }, the));
        if (the.chet) return;
      }
      may.trinhDuyet.delete(id);
      the.db.sauThoat(id, this.thuMuc(may, id), (fn) => this.xep(the, id, fn));
    });
  }

  xoa(may, id) {
    const the = may.the;
    this.ghiNhat(`${may.ten} xoa ${id}`);
    return this.xep(the, id, async () => {
      if (may.trinhDuyet.has(id) || the.chet) return;
      const dir = this.thuMuc(may, id);
      // What only this copy held is gone by the user's wish.
      const o = new Set();
      timLogin(dir, o);
      const conCho = this.coMat({ boQua: may, id });
      for (const t of o) if (!conCho.has(t)) this.token.get(t).mien = true;
      // As the profile manager does: the sync record goes first, then the directory.
      const q = { the, xong: false };
      may.dangQuen.set(id, q);
      await the.db.quen(id);
      q.xong = true;
      fs.rmSync(dir, { recursive: true, force: true });
    }).catch((e) => this.ghiNhat(`${may.ten} xoa ${id} loi: ${e.message}`));
  }

  // A restore job, in the profile's queue as the profile manager runs it:
  // refused while the profile's browser runs here.
  khoiPhucBan(may, id, v) {
    const the = may.the;
    this.ghiNhat(`${may.ten} khoi phuc ${id} ve phien ban ${v}`);
    let suCoLuc = may.suCo;
    return this.xep(the, id, async () => {
      if (may.trinhDuyet.has(id) || the.chet) return;
      the.dangKhoiPhuc.set(id, v);
      suCoLuc = may.suCo;
      try {
        const r = await the.db.khoiPhucBan(id, this.thuMuc(may, id), v);
        if (the.chet) return;
        if (r.ban_giu) this.baoCao(may, r.ban_giu);
        this.dem('khoi-phuc-ban xong');
        this.ghiNhat(`${may.ten} khoi phuc ${id} xong: phien ban ${r.phien_ban} tu ${r.tu_phien_ban}`);
      } finally {
        the.dangKhoiPhuc.delete(id);
      }
    }).catch((e) => {
      this.dem('khoi-phuc-ban loi');
      this.ghiNhat(`${may.ten} khoi phuc ${id} loi: ${e.message}`);
      if (!the.chet && may.suCo === suCoLuc) this.sai(9, `${may.ten}: khoi phuc ${id} ve phien ban ${v} loi ma khong gap su co nao: ${e.message}`);
    });
  }

  // Every answer the server computed (delivered or lost), as the checks of
  // collection need it: leases and their base, chunks counted on, versions.
  xem(the, lam, than, kq) {
    const [st, d] = kq;
    const id = than.ho_so;
    const bay = this.lich.bayGio;
    // A commit that carries chunks stored them first, whatever its answer.
    if (lam === 'chot-kem' && Array.isArray(than.kemBan)) {
      for (const [k] of than.kemBan) if (this.mayChu.khuc.has(`${id}/${k}`)) this.dungLuc.set(`${id}/${k}`, bay);
    }
    if (st === 409 && d.ly_do === 'thieu-khuc') {
      this.dem(`thieu-khuc${lam === 'chot-kem' ? ' kem' : ''}${the.dangKhoiPhuc.has(id) ? ' khoi phuc' : ''}`);
      // The store never loses a chunk it reported: only a collection
      // (within its rules) can take one a commit counts on. (A commit that
      // carries its chunks names others nobody checked: a refusal is how
      // the runner learns it must check them.)
      if (lam === 'chot' && !this.thongKe['don xoa khuc']) {
        this.sai(9, `${the.may.ten}: chot ${id} bi tu choi thieu-khuc ma chua lan don nao xoa khuc`);
      }
    }
    // Refusals a restore may meet: another machine's lease or commit, a
    // lease lost, a version no longer kept.
    if (st !== 200) the.may.suCo++;
    if (st !== 200) return kq;
    // A lease given back, by itself or with a commit.
    if (lam === 'tra' || ((lam === 'chot' || lam === 'chot-kem') && d.tra === true)) {
      const t = this.thueXem.get(id);
      if (t && t.ma === than.ma && t.nut === than.nut) this.thueXem.delete(id);
    }
    if (lam === 'thue') {
      const t = this.thueXem.get(id);
      if (t && t.ma === d.ma) t.het = bay + d.ttl * 1000;
      else this.thueXem.set(id, { ma: d.ma, nut: than.nut, goc: d.phien_ban, het: bay + d.ttl * 1000 });
    } else if ((lam === 'can' || lam === 'lay') && Array.isArray(than.khuc)) {
      const thieu = new Set(d.thieu || []);
      for (const k of than.khuc) if (!thieu.has(k)) this.dungLuc.set(`${id}/${k}`, bay);
    } else if (lam === 'chot' || lam === 'chot-kem') {
      const b = { phien_ban: d.phien_ban, manifest: than.manifest, goc: than.goc, luc: bay };
      this.banGhi.set(`${id}@${b.phien_ban}`, b);
      try {
        this.ben(this.tokenBan(id, b));
      } catch (e) {
        if (!(e instanceof LoiBatBien)) throw e;
        this.sai(1, e.message);
      }
      if (!this.phaiCo.has(id)) this.phaiCo.set(id, new Set());
      this.phaiCo.get(id).add(b.phien_ban);
      if (the.dangKhoiPhuc.has(id)) this.kiemKhoiPhuc(id, the.dangKhoiPhuc.get(id), b);
    }
    return kq;
  }

  // A restore of v committed as b: b's content is v's; bytes only the
  // versions in between held are set aside by the user's wish.
  kiemKhoiPhuc(id, v, b) {
    try {
      const khoa = taoKhoa(this.mayChu.hs(id).khoaGoc);
      const cu = this.banGhi.get(`${id}@${v}`);
      if (!cu || JSON.stringify(moManifest(khoa, id, cu)) !== JSON.stringify(moManifest(khoa, id, b))) {
        this.sai(6, `khoi phuc ${id} ve phien ban ${v} chot phien ban ${b.phien_ban} voi noi dung khac`);
        return;
      }
      const truoc = this.banGhi.get(`${id}@${b.phien_ban - 1}`);
      if (!truoc) return;
      const con = this.tokenBan(id, b);
      for (const t of this.tokenBan(id, truoc)) if (!con.has(t)) this.token.get(t).mien = true;
    } catch (e) {
      if (!(e instanceof LoiBatBien)) throw e;
      this.sai(1, e.message);
    }
  }

  // The versions of id the policy keeps at bay, from what the answers showed.
  // lech: a version this close to the age limit may go either way (the
  // stand-in's store counts in seconds as floats).
  giuTheoLuat(id, bay, lech = 0) {
    const ds = [...(this.phaiCo.get(id) || [])].sort((a, b) => a - b);
    const giu = new Set(ds.slice(-Math.max(1, this.chinhSach.giuBan)));
    for (const v of ds) if (this.banGhi.get(`${id}@${v}`).luc >= bay - this.chinhSach.giuNgayMs - lech) giu.add(v);
    const t = this.thueXem.get(id);
    if (t && t.het > bay && ds.includes(t.goc)) giu.add(t.goc);
    return [...giu].sort((a, b) => a - b);
  }

  // A collection by the server, checked at once: it drops exactly the
  // versions the policy does not keep, deletes no chunk within the grace,
  // and leaves every kept version whole.
  don(lyDo) {
    const bay = this.lich.bayGio;
    const truoc = [...this.mayChu.khuc.keys()];
    const mong = new Map(this.hoSo.map((id) => [id, this.giuTheoLuat(id, bay)]));
    const coThe = new Map(this.hoSo.map((id) => [id, this.giuTheoLuat(id, bay, 1)]));
    const ra = this.mayChu.don();
    // What a collection drops may explain a restore that fails meanwhile.
    if (ra.ban_xoa || ra.khuc_xoa) for (const may of this.may) may.suCo++;
    this.dem('don');
    if (ra.khuc_xoa) this.dem('don xoa khuc');
    this.ghiNhat(`don (${lyDo}) ${JSON.stringify(ra)}`);
    for (const id of this.hoSo) {
      const con = this.mayChu.hs(id).ban.map((b) => b.phien_ban);
      const giu = mong.get(id);
      const toiDa = new Set(coThe.get(id));
      if (!giu.every((v) => con.includes(v)) || !con.every((v) => toiDa.has(v))) {
        this.sai(6, `don ${id}: con phien ban ${con.join(',')}, chinh sach giu ${giu.join(',')}`);
      }
      this.phaiCo.set(id, new Set(con));
    }
    for (const k of truoc) {
      if (this.mayChu.khuc.has(k)) continue;
      const troi = bay - (this.dungLuc.has(k) ? this.dungLuc.get(k) : -Infinity);
      if (troi < this.chinhSach.anHanMs) {
        this.sai(7, `don xoa khuc ${k.slice(0, 17)} ${troi} ms sau khi luu hay bao co (an han ${this.chinhSach.anHanMs} ms)`);
      }
    }
    this.kiemBan();
  }

  // -- the properties

  sai(so, loi) {
    if (!this.loi) this.loi = `bat bien ${so}: ${loi}`;
  }

  // The tokens of a version of the server, its chunks checked in the store
  // now (a collection may have taken one since the last look).
  tokenBan(id, b) {
    const k = `${id}@${b.phien_ban}`;
    const khoa = taoKhoa(this.mayChu.hs(id).khoaGoc);
    const mo = (ten, dai) => {
      const c = this.mayChu.khuc.get(`${id}/${ten}`);
      if (!c) throw new LoiBatBien(`phien ban ${b.phien_ban} cua ${id}: thieu khuc ${ten.slice(0, 12)}`);
      if (this.daKiem.has(c.ban)) return null;
      let ban;
      try {
        ban = moKhuc(khoa, ten, c.ban);
      } catch (e) {
        throw new LoiBatBien(`phien ban ${b.phien_ban} cua ${id}: ${e.message}`);
      }
      if (ban.length !== dai) throw new LoiBatBien(`phien ban ${b.phien_ban} cua ${id}: khuc ${ten.slice(0, 12)} dai ${ban.length}, manifest ghi ${dai}`);
      this.daKiem.add(c.ban);
      return ban;
    };
    const co = this.dangKiemBan.get(k);
    if (co) {
      for (const [ten, dai] of co.khuc) mo(ten, dai);
      return co.token;
    }
    const m = moManifest(khoa, id, b);
    const ra = new Set();
    // Objects of the store this version needs: its chunks, and the packs its
    // small pieces are read from (each member checked against its name).
    const trongGoi = new Map();
    const daiGoi = new Map();
    for (const [p, ds] of Object.entries(m.goi || {})) {
      let tu = 0;
      for (const [t, dai] of ds) {
        if (!trongGoi.has(t)) trongGoi.set(t, [p, tu, dai]);
        tu += dai;
      }
      daiGoi.set(p, tu);
    }
    const khuc = new Map();
    const moGoi = new Map();
    const phanCua = (ten, dai, canBan) => {
      const o = trongGoi.get(ten);
      if (!o) {
        khuc.set(ten, dai);
        const ban = mo(ten, dai);
        return ban || (canBan ? moKhuc(khoa, ten, this.mayChu.khuc.get(`${id}/${ten}`).ban) : null);
      }
      const [p, tu, daiThanh] = o;
      khuc.set(p, daiGoi.get(p));
      if (!moGoi.has(p)) moGoi.set(p, mo(p, daiGoi.get(p)) || moKhuc(khoa, p, this.mayChu.khuc.get(`${id}/${p}`).ban));
      const ban = moGoi.get(p).subarray(tu, tu + daiThanh);
      if (daiThanh !== dai || tenKhuc(khoa, ban) !== ten) {
        throw new LoiBatBien(`phien ban ${b.phien_ban} cua ${id}: thanh vien ${ten.slice(0, 12)} cua goi ${p.slice(0, 12)} sai noi dung`);
      }
      return ban;
    };
    for (const t of m.tep) {
      const phan = [];
      for (const [ten, dai] of t.k) {
        const ban = phanCua(ten, dai, t.d === LOGIN);
        if (t.d === LOGIN) phan.push(ban);
      }
      if (t.d === LOGIN) for (const x of tokenTrong(Buffer.concat(phan))) ra.add(x);
    }
    this.dangKiemBan.set(k, { khuc: [...khuc], token: ra });
    return ra;
  }

  // 1: every kept version downloads whole. Throws LoiBatBien.
  kiemBanMotLan() {
    for (const id of this.hoSo) for (const b of this.mayChu.hs(id).ban) this.tokenBan(id, b);
  }

  kiemBan() {
    try {
      this.kiemBanMotLan();
    } catch (e) {
      if (!(e instanceof LoiBatBien)) throw e;
      this.sai(1, e.message);
    }
  }

  // Where tokens are now. chat: only the places that count once all is
  // quiet (the server's latest, reported copies, local profiles).
  coMat({ chat = false, boQua = null, id: chiId = null } = {}) {
    const ra = new Set();
    for (const id of this.hoSo) {
      const m = this.mayChu.moiNhat(id);
      if (m) for (const t of this.tokenBan(id, m)) ra.add(t);
    }
    for (const may of this.may) {
      for (const p of may.baoCao) timLogin(p, ra);
      for (const id of this.hoSo) if (!(may === boQua && id === chiId)) timLogin(this.thuMuc(may, id), ra);
      if (!chat && may !== boQua) {
        timLogin(path.join(may.home, 'dong-bo'), ra);
        timLogin(path.join(may.home, 'xung-dot'), ra);
      }
    }
    return ra;
  }

  docNhatKy(may) {
    try {
      return JSON.parse(fs.readFileSync(path.join(may.home, 'dong-bo', 'nhat-ky.json'), 'utf8'));
    } catch {
      return {};
    }
  }

  kiem(chat = false) {
    try {
      // 1: every kept version downloads whole
      this.kiemBanMotLan();
      // 6: no version leaves the history but by a collection
      for (const id of this.hoSo) {
        const con = this.mayChu.hs(id).ban.map((b) => b.phien_ban).join();
        const mong = [...(this.phaiCo.get(id) || [])].sort((a, b) => a - b).join();
        if (con !== mong) this.sai(6, `${id}: trung tam liet ke phien ban ${con}, phai co ${mong}`);
      }
      // 2: no written byte lost
      const co = this.coMat({ chat });
      for (const [t, o] of this.token) {
        if (!o.mien && !co.has(t)) this.sai(2, `${t} (ghi tren ${o.may}, ${o.id}) khong con o dau${chat ? ' (sau khi yen)' : ''}`);
      }
      // 4: never backwards
      for (const may of this.may) {
        const nk = this.docNhatKy(may);
        for (const id of this.hoSo) {
          // Only a delete drops a record: one that vanished otherwise (a
          // journal lost, emptied or torn) fails, as a step back would.
          const q = may.dangQuen.get(id);
          if (q && (q.the !== may.the || (q.xong && nk[id]))) may.dangQuen.delete(id);
          if (!nk[id]) {
            if (q) {
              may.dinhPhienBan.delete(id);
              may.dangQuen.delete(id);
            } else if (may.dinhPhienBan.get(id) > 0) this.sai(4, `${may.ten}: ban ghi ${id} (phien ban ${may.dinhPhienBan.get(id)}) bien mat khoi nhat ky`);
            continue;
          }
          const v = nk[id].phien_ban || 0;
          const truoc = may.dinhPhienBan.get(id) || 0;
          if (v > 0 && v < truoc) this.sai(4, `${may.ten}: ${id} lui tu phien ban ${truoc} ve ${v}`);
          if (v > truoc) may.dinhPhienBan.set(id, v);
        }
      }
    } catch (e) {
      if (!(e instanceof LoiBatBien)) throw e;
      this.sai(1, e.message);
    }
  }

  // Once every fault has stopped and every browser closed, the uploads end
  // and nothing is left only in a staging area or an unreported copy.
  kiemCuoi() {
    this.kiem(true);
    for (const may of this.may) {
      const nk = this.docNhatKy(may);
      for (const id of this.hoSo) {
        if (nk[id] && nk[id].cho_tai_len) this.sai(2, `${may.ten}: ${id} van cho tai len sau khi moi loi da het`);
      }
      let tam = [];
      try {
        tam = fs.readdirSync(path.join(may.home, 'dong-bo', 'tam'));
      } catch {
        // none
      }
      if (tam.length > 0) this.sai(2, `${may.ten}: con lai trong dong-bo/tam: ${tam.join(', ')}`);
      let xd = [];
      try {
        xd = fs.readdirSync(path.join(may.home, 'xung-dot'));
      } catch {
        // none
      }
      for (const d of xd) {
        if (!may.baoCao.has(path.join(may.home, 'xung-dot', d))) this.sai(2, `${may.ten}: xung-dot/${d} khong duoc bao`);
      }
    }
  }

  // -- the run

  async chayMotLuc() {
    const n = this.nn.khoang(0, 30);
    for (let i = 0; i < n && !this.loi; i++) {
      if (!(await this.lich.buoc())) break;
      await this.khoiPhuc();
    }
    await this.khoiPhuc();
  }

  async chay(soBuoc) {
    this.dia.batDau();
    try {
      for (let b = 0; b < soBuoc && !this.loi; b++) {
        await this.motBuoc();
        await this.chayMotLuc();
        this.kiem();
      }
      if (!this.loi) await this.yenLang();
    } finally {
      for (const may of this.may) {
        may.the.chet = true;
        may.the.db.dungLai();
      }
      await this.lich.yen().catch(() => {});
      this.dia.ket();
      fs.rmSync(this.goc, { recursive: true, force: true });
    }
    return { hat: this.hat, loi: this.loi || null, nhat: this.nhat, thongKe: this.thongKe,
      phienBan: this.hoSo.map((id) => this.mayChu.hs(id).ban.length) };
  }

  async motBuoc() {
    const nn = this.nn;
    const may = nn.chon(this.may);
    const id = nn.chon(this.hoSo);
    const chay = [];
    for (const m of this.may) for (const i of m.trinhDuyet.keys()) chay.push([m, i]);
    const viec = nn.theoTrongSo([
      ['mo', 3], ['ghi', chay.length ? 6 : 0], ['dong', chay.length ? 2.5 : 0], ['xoa', 0.3],
      ['giet', this.mucGiet > 0 ? 0.3 : 0], ['hen-giet', this.mucGiet > 0 ? 2 : 0],
      ['cat-dien', this.mucGiet > 0 ? 0.2 : 0],
      ['mat-mang', this.muc > 0 ? 1.2 : 0], ['sap', this.muc > 0 ? 0.3 : 0], ['tua', 1], ['lech', 0.3],
      ['khoi-phuc-ban', this.mayChu.hs(id).ban.length ? 0.8 : 0], ['don', this.mucDon > 0 ? 0.5 : 0],
      ['mo-khong-dong-bo', 0.4],
    ]);
    const bay = this.lich.bayGio;
    switch (viec) {
      case 'mo': {
        // Often a profile open elsewhere: leases are contended, and a lapsed one is taken over.
        const khac = chay.filter(([m]) => m !== may);
        this.mo(may, khac.length && nn.co(0.5) ? nn.chon(khac)[1] : id);
        break;
      }
      case 'ghi': { const [m, i] = nn.chon(chay); this.ghi(m, i); break; }
      case 'dong': { const [m, i] = nn.chon(chay); this.dong(m, i); break; }
      case 'xoa': this.xoa(may, id); break;
      case 'giet': this.giet(may, 'ngay'); break;
      case 'cat-dien': this.catDien(may, 'ngay'); break;
      case 'hen-giet':
        // A kill, or a power cut, at the n-th time the runner meets a step.
        may.the.gietSau = { ten: nn.chon(BUOC), lan: nn.khoang(1, 3), cat: nn.co(0.4) };
        this.ghiNhat(`${may.ten} se ${may.the.gietSau.cat ? 'mat dien' : 'chet'} sau ${may.the.gietSau.ten}#${may.the.gietSau.lan}`);
        break;
      case 'mat-mang':
        may.matMangDen = bay + nn.khoang(10000, 150000);
        this.ghiNhat(`${may.ten} mat mang den ${may.matMangDen}`);
        break;
      case 'sap':
        this.sapDen = bay + nn.khoang(5000, 120000);
        this.ghiNhat(`trung tam sap den ${this.sapDen}`);
        break;
      case 'tua': {
        const den = bay + nn.khoang(1000, 60000);
        this.ghiNhat(`tua den ${den}`);
        await this.lich.den(den);
        await this.khoiPhuc();
        break;
      }
      case 'khoi-phuc-ban': {
        // Mostly a version still kept; sometimes one retention may have dropped.
        const ds = this.mayChu.hs(id).ban;
        const v = nn.co(0.75) ? nn.chon(ds).phien_ban : nn.khoang(1, ds[ds.length - 1].phien_ban);
        this.khoiPhucBan(may, id, v);
        break;
      }
      case 'don':
        this.don('buoc');
        break;
      case 'mo-khong-dong-bo':
        this.moKhongDongBo(may, id);
        break;
      case 'lech':
        may.toc = nn.chon([0.7, 0.9, 1, 1.1, 1.3]);
        may.lech = nn.khoang(-120000, 120000);
        this.ghiNhat(`${may.ten} dong ho toc ${may.toc} lech ${may.lech}`);
        break;
      default:
    }
    await this.khoiPhuc();
  }

  // Every fault stops, every browser closes, dead runners restart; then the
  // uploads must finish within simulated minutes.
  async yenLang() {
    this.ghiNhat('--- yen lang');
    this.muc = 0;
    this.sapDen = 0;
    for (const may of this.may) {
      may.matMangDen = 0;
      may.the.gietSau = null;
      for (const id of [...may.trinhDuyet.keys()]) this.dong(may, id);
    }
    const het = this.lich.bayGio + 30 * 60 * 1000;
    while (this.lich.bayGio < het && !this.loi) {
      // An open still in flight may start a browser after the others closed.
      for (const may of this.may) for (const id of [...may.trinhDuyet.keys()]) this.dong(may, id);
      await this.lich.den(this.lich.bayGio + 10000);
      await this.khoiPhuc();
      for (const may of this.may) may.the.gietSau = null;
      const xong = this.may.every((may) => may.the.db.dangDay.size === 0 && may.trinhDuyet.size === 0
        && !may.the.dangLam);
      if (xong && this.lich.cho.length === 0) break;
    }
    if (!this.loi) this.kiemCuoi();
    if (!this.loi) await this.kiemKhongLonMai();
  }

  // 8: once all is quiet, no lease held and the grace passed, a collection
  // leaves only chunks that a kept version names.
  async kiemKhongLonMai() {
    this.mucDon = 0;
    await this.lich.den(this.lich.bayGio + Math.max(this.chinhSach.anHanMs, this.mayChu.ttl * 1000) + 1);
    await this.khoiPhuc();
    this.don('cuoi');
    if (this.loi) return;
    const dung = new Set();
    for (const id of this.hoSo) {
      for (const b of this.mayChu.hs(id).ban) {
        this.tokenBan(id, b);
        for (const [ten] of this.dangKiemBan.get(`${id}@${b.phien_ban}`).khuc) dung.add(`${id}/${ten}`);
      }
    }
    const thua = [...this.mayChu.khuc.keys()].filter((k) => !dung.has(k));
    if (thua.length > 0) this.sai(8, `${thua.length} khuc khong phien ban nao giu van con sau khi don (${thua[0].slice(0, 17)})`);
  }
}

// One seed, start to end; the result names the failure, if any. A promise
// of the runner's that fails with nobody to catch it fails the seed too.
let dangChay = null;
process.on('unhandledRejection', (e) => {
  if (dangChay) dangChay.sai(2, `loi khong ai bat trong may chay: ${e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : e}`);
  else throw e;
});

async function chayHat(hat, { soBuoc = 40, thuMucTam, nhatDay, sua, trungTam } = {}) {
  const sim = new MoPhong(hat, { thuMucTam, nhatDay, sua, trungTam });
  dangChay = sim;
  try {
    return await sim.chay(soBuoc);
  } finally {
    dangChay = null;
  }
}

module.exports = { chayHat, MoPhong };
