'use strict';
// Sync faults, each as a small case against a store on loopback: what a
// machine downloads or refuses, what it stores, how it recovers.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DongBo, DONG_HO_THAT } = require('../src/dong-bo');
const { Kho } = require('../src/kho');
const { QuanLyHoSo } = require('../src/ho-so');
const { taoKhoa, maHoa, tenKhuc, moKhuc } = require('../src/ma-hoa');
const { khoiKho } = require('./ho-tro-kho');

const ID = 'hs';

async function batDau(t) {
  const kb = { kho: await khoiKho(), tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'kv-sua-')) };
  t.after(async () => {
    await kb.kho.dong();
    fs.rmSync(kb.tmp, { recursive: true, force: true });
  });
  // kemToiDa -1: every chunk checked and sent beside the commit.
  kb.may = (ten, { kemToiDa, ...them } = {}) => {
    const home = path.join(kb.tmp, ten);
    const kho = new Kho({ goc: kb.kho.goc, nut: `may-${ten}`, token: 't', soLanThu: 2, lui: { goc: 5, tran: 10 }, kemToiDa });
    const d = new DongBo({ home, kho, luiTaiLen: { goc: 20, tran: 100 }, ...them });
    t.after(() => d.dungLai());
    return { d, home, thuMuc: path.join(home, 'ho-so', ID), tienDo: [], xungDot: [] };
  };
  return kb;
}

function viet(thuMuc, tep) {
  for (const [d, noi] of Object.entries(tep)) {
    fs.mkdirSync(path.dirname(path.join(thuMuc, d)), { recursive: true });
    fs.writeFileSync(path.join(thuMuc, d), noi);
  }
}

const doc = (thuMuc, d) => fs.readFileSync(path.join(thuMuc, d), 'utf8');

// A browser session: open (download), write, close (upload and commit).
async function phien(m, tep) {
  await m.d.truocMo(ID, m.thuMuc);
  viet(m.thuMuc, tep);
  await m.d.taiLen(ID, m.thuMuc);
  await m.d.traThue(ID);
}

// The profile's key and a manifest sealed as version n.
function niem(kb, n, manifest) {
  const khoa = taoKhoa(Buffer.from(kb.kho.ho.get(ID).khoa, 'base64'));
  return maHoa(khoa, Buffer.from(JSON.stringify(manifest)), `manifest ${ID} phien-ban ${n} tu ${n - 1}`).toString('base64');
}

// A chunk stored under its name, as an upload would.
function datKhuc(kb, ban) {
  const khoa = taoKhoa(Buffer.from(kb.kho.ho.get(ID).khoa, 'base64'));
  const ten = tenKhuc(khoa, ban);
  kb.kho.khuc.set(`${ID}/${ten}`, maHoa(khoa, ban, ten));
  return ten;
}

test('opening a synced profile: what comes down, and what is refused', async (t) => {
  const cases = [
    // name, after machine A committed v1 ("a1") and closed, error expected, check
    ['deleted, then opened with sync: downloaded whole', async (kb, a) => {
      await new QuanLyHoSo({ goc: path.dirname(a.thuMuc), trinhDuyet: null, dongBo: a.d }).xoa(ID);
      // Forgotten: an open recreates the directory before it syncs.
      assert.equal(a.d.nhatKy.lay(ID), undefined);
      fs.mkdirSync(a.thuMuc);
    }, null, (kb, a) => assert.equal(doc(a.thuMuc, 'Default/Login Data'), 'a1')],
    ['an empty directory the journal calls synced: downloaded', async (kb, a) => {
      fs.rmSync(a.thuMuc, { recursive: true });
      fs.mkdirSync(a.thuMuc);
    }, null, (kb, a) => assert.equal(doc(a.thuMuc, 'Default/Login Data'), 'a1')],
    ['the server behind the journal: refused, the local copy untouched', async (kb, a) => {
      a.d.nhatKy.dat(ID, { ...a.d.nhatKy.lay(ID), phien_ban: 3 });
      viet(a.thuMuc, { 'Default/Login Data': 'v3' });
    }, /cu hon phien ban 3/, (kb, a) => assert.equal(doc(a.thuMuc, 'Default/Login Data'), 'v3')],
    ['an older manifest served as the next version: refused, the local copy untouched', async (kb, a) => {
      const b = kb.may('B');
      await phien(b, { 'Default/Login Data': 'b1' });
      const h = kb.kho.ho.get(ID);
      h.ban.push(h.ban[0]);
      a.d.nhatKy.dat(ID, { ...a.d.nhatKy.lay(ID), phien_ban: 2 });
      viet(a.thuMuc, { 'Default/Login Data': 'v2' });
    }, /hong/, (kb, a) => assert.equal(doc(a.thuMuc, 'Default/Login Data'), 'v2')],
    ['a chunk listed with two lengths: refused', async (kb) => {
      const ten = datKhuc(kb, Buffer.from('0123456789'));
      kb.kho.ho.get(ID).ban.push(niem(kb, 2, { thu_muc: [], tep: [
        { d: 'x', m: 384, t: 1e12, n: 10, k: [[ten, 10]] },
        { d: 'y', m: 384, t: 1e12, n: 4, k: [[ten, 4]] }] }));
    }, /sai dang/, (kb, a) => assert.equal(doc(a.thuMuc, 'Default/Login Data'), 'a1')],
    ['set-id and world bits: only the owner\'s are kept', async (kb) => {
      const ten = datKhuc(kb, Buffer.from('ab'));
      kb.kho.ho.get(ID).ban.push(niem(kb, 2, { thu_muc: [{ d: 'd', m: 0o7777 }], tep: [
        { d: 'd/x', m: 0o6777, t: 1e12, n: 2, k: [[ten, 2]] }] }));
    }, null, (kb, a) => {
      assert.equal(fs.statSync(path.join(a.thuMuc, 'd/x')).mode & 0o7777, 0o700);
      assert.equal(fs.statSync(path.join(a.thuMuc, 'd')).mode & 0o7777, 0o700);
    }],
    ['a file another machine wrote with group and world bits: a session that changes nothing commits nothing', async (kb, a) => {
      const b = kb.may('B');
      await b.d.truocMo(ID, b.thuMuc);
      fs.writeFileSync(path.join(b.thuMuc, 'Local State'), 'b1');
      fs.chmodSync(path.join(b.thuMuc, 'Local State'), 0o644);
      await b.d.taiLen(ID, b.thuMuc);
      await b.d.traThue(ID);
      await phien(a, {});
      assert.equal(kb.kho.ho.get(ID).ban.length, 2, 'the copy that came down snapshots as what was committed');
    }, null, (kb, a) => assert.equal(doc(a.thuMuc, 'Local State'), 'b1')],
  ];
  for (const [ten, lam, loi, kiem] of cases) {
    await t.test(ten, async (tt) => {
      const kb = await batDau(tt);
      const a = kb.may('A');
      await phien(a, { 'Default/Login Data': 'a1' });
      await lam(kb, a);
      const mo = a.d.truocMo(ID, a.thuMuc);
      if (loi) await assert.rejects(mo, loi);
      else await mo;
      kiem(kb, a);
    });
  }
});

test('uploads: what is stored is what its name says', async (t) => {
  const cases = [
    // name, set-up before the upload, the upload fails with
    ['a file rewritten between its hashing and its upload fails the attempt', (kb, a) => {
      a.d.buoc = (b) => {
        if (b === 'tai-len:can') fs.writeFileSync(path.join(a.thuMuc, 'Default/History'), Buffer.alloc(300000, 7));
      };
      viet(a.thuMuc, { 'Default/History': Buffer.alloc(300000, 1) });
    }, /doi trong luc tai len/, { kemToiDa: -1 }],
    // A commit that carries its chunks carries the bytes they were named
    // from: what it stores is still what the names say.
    ['... rewritten before a commit that carries its chunks', (kb, a) => {
      a.d.buoc = (b) => {
        if (b === 'tai-len:xa') fs.writeFileSync(path.join(a.thuMuc, 'Default/History'), Buffer.alloc(300000, 7));
      };
      viet(a.thuMuc, { 'Default/History': Buffer.alloc(300000, 1) });
    }, null],
    ['a name the store already holds (412) counts as stored', (kb, a) => {
      kb.kho.canThieuHet = true;
      // One chunk (below the smallest cut), already stored.
      viet(a.thuMuc, { 'Default/History': Buffer.alloc(100000, 1) });
      datKhuc(kb, Buffer.alloc(100000, 1));
    }, null],
    ['an address expired before its turn is asked for again', (kb, a) => {
      kb.kho.het = 1;
      viet(a.thuMuc, { 'Default/History': crypto.randomBytes(300000) });
    }, null],
  ];
  for (const [ten, lam, loi, cach] of cases) {
    await t.test(ten, async (tt) => {
      const kb = await batDau(tt);
      const a = kb.may('A', cach);
      await a.d.truocMo(ID, a.thuMuc);
      lam(kb, a);
      const len = a.d.taiLen(ID, a.thuMuc);
      if (loi) await assert.rejects(len, loi);
      else await len;
      // Whatever happened, every stored chunk opens under its name.
      const khoa = taoKhoa(Buffer.from(kb.kho.ho.get(ID).khoa, 'base64'));
      for (const [k, goi] of kb.kho.khuc) moKhuc(khoa, k.split('/')[1], goi);
      assert.equal(kb.kho.ho.get(ID).ban.length, loi ? 0 : 1);
    });
  }
});

test('a download whose addresses expired asks for them again', async (t) => {
  const kb = await batDau(t);
  const a = kb.may('A');
  const b = kb.may('B');
  await phien(a, { 'Default/History': crypto.randomBytes(400000) });
  kb.kho.het = 1;
  await b.d.truocMo(ID, b.thuMuc);
  assert.ok(fs.readFileSync(path.join(b.thuMuc, 'Default/History')).equals(fs.readFileSync(path.join(a.thuMuc, 'Default/History'))));
});

test('a failed upload keeps what its snapshot learnt: the retry reads no file again', async (t) => {
  for (const [lam, kemToiDa] of [['chot', -1], ['chot-kem', undefined]]) {
    await t.test(lam, async (tt) => {
      const kb = await batDau(tt);
      const a = kb.may('A', { kemToiDa });
      await a.d.truocMo(ID, a.thuMuc);
      viet(a.thuMuc, { 'Default/History': crypto.randomBytes(400000), 'Local State': '{}' });
      kb.kho.hong[lam] = 1;
      await assert.rejects(a.d.taiLen(ID, a.thuMuc));
      const boNho = JSON.parse(fs.readFileSync(path.join(a.home, 'dong-bo', `chup-${ID}.json`), 'utf8'));
      assert.deepEqual(Object.keys(boNho.tep).sort(), ['Default/History', 'Local State']);
    });
  }
});

test('a chunk cache that names chunks under another key is not trusted: the upload names them again', async (t) => {
  const cases = [
    // name, what the stale cache file holds, given the right entries
    ['written before caches said their key', (tep) => tep],
    ['made under another key', (tep, bo) => ({ ...bo, khoa: 'f'.repeat(64), tep })],
  ];
  for (const [ten, cu] of cases) {
    await t.test(ten, async (tt) => {
      const kb = await batDau(tt);
      const a = kb.may('A');
      await phien(a, { 'Default/History': crypto.randomBytes(300000), 'Local State': '{}' });
      const tepBoNho = path.join(a.home, 'dong-bo', `chup-${ID}.json`);
      const bo = JSON.parse(fs.readFileSync(tepBoNho, 'utf8'));
      // Same stats, other names: what a key the server replaced leaves behind.
      const lech = {};
      for (const [d, m] of Object.entries(bo.tep || bo)) {
        lech[d] = { dau: m.dau, k: m.k.map(([, dai]) => [crypto.randomBytes(32).toString('hex'), dai]) };
      }
      fs.writeFileSync(tepBoNho, JSON.stringify(cu(lech, bo)));
      await a.d.truocMo(ID, a.thuMuc);
      viet(a.thuMuc, { 'Local State': '{"moi":1}' });
      await a.d.taiLen(ID, a.thuMuc);
      await a.d.traThue(ID);
      const b = kb.may('B');
      await b.d.truocMo(ID, b.thuMuc);
      assert.equal(doc(b.thuMuc, 'Local State'), '{"moi":1}');
      assert.ok(fs.readFileSync(path.join(b.thuMuc, 'Default/History')).equals(fs.readFileSync(path.join(a.thuMuc, 'Default/History'))));
    });
  }
});

test('the close of a session, after faults', async (t) => {
  const cases = [
    // name, set-up, check
    ...[['chot', -1], ['chot-kem', undefined]].map(([lam, kemToiDa]) => [`a lost commit answer (${lam}): the retry finds its own version and adopts it`, (kb) => {
      kb.kho.hong[lam] = 1;
    }, (kb, a) => {
      assert.equal(kb.kho.ho.get(ID).ban.length, 1);
      assert.equal(a.d.nhatKy.lay(ID).phien_ban, 1);
      assert.equal(a.d.nhatKy.lay(ID).xung_dot, undefined);
      assert.equal(doc(a.thuMuc, 'Default/Login Data'), 'a1');
      assert.ok(!fs.existsSync(path.join(a.home, 'xung-dot')));
    }, { kemToiDa }]),
    ['an upload loop left from before stops when the profile opens again', async (kb, a) => {
      kb.kho.hong.can = 1;
    }, async (kb, a, xep) => {
      // Opened again (in the profile's queue, as jobs are) while the loop
      // waits after its failed attempt; the browser runs and writes.
      while (!kb.kho.goi.includes('can')) await new Promise((r) => setTimeout(r, 5));
      await xep(() => a.d.truocMo(ID, a.thuMuc));
      const daCo = kb.kho.ho.get(ID).ban.length;
      viet(a.thuMuc, { 'Default/Login Data': 'a2' });
      await new Promise((r) => setTimeout(r, 900));
      assert.equal(kb.kho.ho.get(ID).ban.length, daCo, 'a live profile was committed');
      assert.ok(kb.kho.ho.get(ID).thue, 'the lease was given back while the browser runs');
      // The loop left from before waits long enough for the open to come first.
    }, { luiTaiLen: { goc: 400, tran: 400 }, kemToiDa: -1 }],
  ];
  for (const [ten, lam, kiem, cach] of cases) {
    await t.test(ten, async (tt) => {
      const kb = await batDau(tt);
      const a = kb.may('A', cach);
      await a.d.truocMo(ID, a.thuMuc);
      viet(a.thuMuc, { 'Default/Login Data': 'a1' });
      await lam(kb, a);
      let hang = Promise.resolve();
      const xep = (fn) => {
        const p = hang.then(fn);
        hang = p.catch(() => {});
        return p;
      };
      a.d.sauThoat(ID, a.thuMuc, xep);
      if (ten.startsWith('a lost')) while (a.d.dangDay.size > 0) await new Promise((r) => setTimeout(r, 10));
      else await new Promise((r) => setTimeout(r, 5));
      await kiem(kb, a, xep);
    });
  }
});

test('conflict copies: unique names, and a move cut short is finished and reported', async (t) => {
  const kb = await batDau(t);
  const a = kb.may('A');
  const x = { goc: 1, trung_tam: 2 };
  const banSao = [];
  for (const noi of ['c1', 'c2']) {
    viet(a.thuMuc, { f: noi });
    banSao.push(a.d.xungDot(ID, a.thuMuc, x).ban_may.ban_sao);
  }
  assert.notEqual(banSao[0], banSao[1]);
  assert.deepEqual(banSao.map((p) => doc(p, 'f')), ['c1', 'c2']);
  // Killed between the journal and the move.
  viet(a.thuMuc, { f: 'c3' });
  a.d.buoc = (b) => {
    if (b === 'xung-dot:y-dinh') throw new Error('giet');
  };
  assert.throws(() => a.d.xungDot(ID, a.thuMuc, x), /giet/);
  const sau = kb.may('A');
  sau.d.on('xung-dot', (id, xd) => sau.xungDot.push(xd.ban_may.ban_sao));
  sau.d.tiepTuc(() => sau.thuMuc, (id, fn) => fn(), () => false);
  assert.equal(new Set(sau.xungDot).size, 1);
  assert.equal(doc(sau.xungDot[0], 'f'), 'c3');
  assert.ok(!fs.existsSync(sau.thuMuc));
});

test('a swap\'s repair cut short after moving aside a copy it found in place still reports it', async (t) => {
  // The swap's intent found no local copy; one is there at the repair (a
  // delete a power cut undid). The repair moves it aside and is killed.
  const kb = await batDau(t);
  const a = kb.may('A');
  const moi = path.join(a.home, 'dong-bo', 'tam', `${ID}-abc123`, 'ho-so');
  viet(moi, { 'Default/Login Data': 'moi' });
  a.d.nhatKy.dat(ID, { phien_ban: 0, doi_cho: { cu: null, moi, phien_ban: 1, dau: 'd', giu: false, ban_giu: null } });
  viet(a.thuMuc, { 'Default/Login Data': 'con sot' });
  const lan2 = kb.may('A', { buoc: (x) => { if (x === 'khoi-phuc:cu-ra') throw new Error('giet'); } });
  assert.throws(() => lan2.d.tiepTuc(() => lan2.thuMuc, (id, fn) => fn(), () => false), /giet/);
  const sau = kb.may('A');
  const giu = [];
  sau.d.on('tien-do', (id, td) => { if (td.ban_giu) giu.push(td.ban_giu); });
  sau.d.tiepTuc(() => sau.thuMuc, (id, fn) => fn(), () => false);
  assert.deepEqual([...new Set(giu)].map((p) => doc(p, 'Default/Login Data')), ['con sot']);
  assert.equal(doc(sau.thuMuc, 'Default/Login Data'), 'moi');
  assert.equal(sau.d.nhatKy.lay(ID).phien_ban, 1);
});

test('a lease lost while the browser runs is reported, never adopted', async (t) => {
  const cases = [
    // name, what the server does to renewals
    ['a renewal answered with another lease id', (kb) => { kb.kho.doiMa = true; }],
    ['a renewal refused', (kb) => { kb.kho.ho.get(ID).thue.ma = 'khac'; }],
  ];
  for (const [ten, lam] of cases) {
    await t.test(ten, async (tt) => {
      const kb = await batDau(tt);
      kb.kho.ttl = 0.3;
      const a = kb.may('A');
      a.d.on('tien-do', (id, td) => a.tienDo.push(td.giai_doan));
      await a.d.truocMo(ID, a.thuMuc);
      const ma = a.d.thue.get(ID).ma;
      lam(kb);
      await new Promise((r) => setTimeout(r, 600));
      assert.ok(a.tienDo.includes('mat-thue'), ten);
      assert.equal(a.d.thue.get(ID).ma, ma);
    });
  }
});

test('the browser starts only on a lease confirmed, after any renewal, with two thirds of its TTL left, on the monotonic clock', async (t) => {
  // A TTL of 3 s: the browser may start on a lease confirmed up to 1 s ago.
  // The clock is the test's: `ban` (the download's first call) takes some
  // monotonic time and moves the wall clock by as much as the case says;
  // renewals may be answered late.
  const cases = [
    // name, monotonic ms the download takes, wall clock ms it moves, ms the renewal's answer is late, renewals, error
    ['a renewal answered 2.9 s late after a slow download', 1500, 1500, 2900, 1, /qua muon/],
    ['the wall clock set back 1.5 s during a 2 s download', 2000, 500, 0, 1, null],
    ['the wall clock set forward a minute during a quick download', 100, 60000, 0, 0, null],
  ];
  for (const [ten, don, tuong, tre, soGiaHan, loi] of cases) {
    await t.test(ten, async (tt) => {
      const kb = await batDau(tt);
      kb.kho.ttl = 3;
      const g = { tuong: Date.UTC(2026, 0, 1), don: 1e6 };
      const dongHo = { ...DONG_HO_THAT, bayGio: () => g.tuong, donDieu: () => g.don };
      const a = kb.may('A', { dongHo });
      const kho = a.d.kho;
      const thue = kho.thue.bind(kho);
      const ban = kho.ban.bind(kho);
      let soThue = 0;
      kho.thue = async (...x) => {
        const r = await thue(...x);
        if (soThue++ > 0) g.don += tre;
        if (soThue > 1) g.tuong += tre;
        return r;
      };
      kho.ban = async (...x) => {
        const r = await ban(...x);
        g.don += don;
        g.tuong += tuong;
        return r;
      };
      const mo = a.d.truocMo(ID, a.thuMuc);
      if (loi) await assert.rejects(mo, loi);
      else await mo;
      assert.equal(soThue - 1, soGiaHan, 'renewals before the start');
    });
  }
  await t.test('a lease lost during a slow download and taken afresh after another machine committed', async (tt) => {
    const kb = await batDau(tt);
    kb.kho.ttl = 3;
    const g = { tuong: Date.UTC(2026, 0, 1), don: 1e6 };
    const a = kb.may('A', { dongHo: { ...DONG_HO_THAT, bayGio: () => g.tuong, donDieu: () => g.don } });
    const b = kb.may('B');
    const ban = a.d.kho.ban.bind(a.d.kho);
    a.d.kho.ban = async (...x) => {
      const r = await ban(...x);
      // Meanwhile A's lease lapses, B opens, commits and closes.
      kb.kho.ho.get(ID).thue = null;
      await phien(b, { 'Default/Login Data': 'b1' });
      g.don += 1500;
      return r;
    };
    await assert.rejects(a.d.truocMo(ID, a.thuMuc), /phien ban 1 da duoc chot/);
  });
});

test('a close flushes every file it commits, and their directories, before the commit', async (t) => {
  const kb = await batDau(t);
  const a = kb.may('A');
  await a.d.truocMo(ID, a.thuMuc);
  viet(a.thuMuc, { 'Default/Login Data': 'a1', 'Default/Sub/x': 'x', 'Local State': '{}' });
  const xa = new Set();
  const ghiNho = (fd) => xa.add(fs.fstatSync(fd).ino);
  const goc = { fsyncSync: fs.fsyncSync, fsync: fs.fsync };
  const fh = await fs.promises.open(path.join(a.thuMuc, 'Local State'), 'r');
  const lop = Object.getPrototypeOf(fh);
  await fh.close();
  const sync = lop.sync;
  const datasync = lop.datasync;
  fs.fsyncSync = (fd) => { ghiNho(fd); return goc.fsyncSync(fd); };
  fs.fsync = (fd, cb) => { ghiNho(fd); return goc.fsync(fd, cb); };
  lop.sync = function () { ghiNho(this.fd); return sync.call(this); };
  lop.datasync = function () { ghiNho(this.fd); return datasync.call(this); };
  t.after(() => {
    Object.assign(fs, goc);
    Object.assign(lop, { sync, datasync });
  });
  let luc = null;
  // Either commit: with its chunks in it (sent whole, or as they came), or after them.
  for (const lam of ['chot', 'chotKem']) {
    const chot = a.d.kho[lam].bind(a.d.kho);
    a.d.kho[lam] = (...x) => {
      luc = new Set(xa);
      return chot(...x);
    };
  }
  const moChotKem = a.d.kho.moChotKem.bind(a.d.kho);
  a.d.kho.moChotKem = (...x) => {
    const dong = moChotKem(...x);
    if (!dong) return dong;
    const xong = dong.xong;
    dong.xong = (...y) => {
      luc = new Set(xa);
      return xong(...y);
    };
    return dong;
  };
  await a.d.taiLen(ID, a.thuMuc);
  assert.ok(luc, 'committed');
  for (const d of ['Default/Login Data', 'Default/Sub/x', 'Local State', 'Default/Sub', 'Default', '.', '..']) {
    assert.ok(luc.has(fs.statSync(path.join(a.thuMuc, d)).ino), `${d} flushed before the commit`);
  }
  // The next close flushes what changed since: a file the last one flushed
  // and nobody touched since is on the disk already.
  const ino = (d) => fs.statSync(path.join(a.thuMuc, d)).ino;
  const dongLai = async (tep) => {
    await a.d.truocMo(ID, a.thuMuc);
    viet(a.thuMuc, tep);
    xa.clear();
    luc = null;
    await a.d.taiLen(ID, a.thuMuc);
    assert.ok(luc, 'committed');
    return luc;
  };
  let lan = await dongLai({ 'Default/Login Data': 'a2' });
  assert.ok(lan.has(ino('Default/Login Data')), 'a changed file flushed');
  assert.ok(!lan.has(ino('Local State')) && !lan.has(ino('Default/Sub/x')), 'unchanged files flushed again');
  assert.ok(lan.has(ino('Default')) && lan.has(ino('.')), 'directories flushed');
  // A cache written before its flush was done says nothing is on the disk.
  const tepBoNho = path.join(a.home, 'dong-bo', `chup-${ID}.json`);
  const bo = JSON.parse(fs.readFileSync(tepBoNho, 'utf8'));
  for (const m of Object.values(bo.tep)) delete m.xa;
  fs.writeFileSync(tepBoNho, JSON.stringify(bo));
  lan = await dongLai({ 'Default/Login Data': 'a3' });
  for (const d of ['Default/Login Data', 'Default/Sub/x', 'Local State']) assert.ok(lan.has(ino(d)), `${d} flushed`);
});

test('an open flushes the staged copy\'s directories, and its own name, before the swap\'s intent', async (t) => {
  // A repair after a power cut finishes the swap the journal names: the
  // staged copy must be on the disk by then, its entry in its parents too.
  const kb = await batDau(t);
  const a = kb.may('A');
  const b = kb.may('B');
  await phien(a, { 'Default/Login Data': 'a1', 'Default/Sub/x': 'x', 'Local State': '{}' });
  const xa = new Set();
  const fsyncSync = fs.fsyncSync;
  fs.fsyncSync = (fd) => { xa.add(fs.fstatSync(fd).ino); return fsyncSync(fd); };
  t.after(() => { fs.fsyncSync = fsyncSync; });
  let thieu = null;
  b.d.buoc = (buoc) => {
    // Only flushes made after the staged copy was created count.
    if (buoc === 'tai-ve:tam') xa.clear();
    if (buoc !== 'doi-cho:y-dinh') return;
    const moi = b.d.nhatKy.lay(ID).doi_cho.moi;
    const tam = path.dirname(moi);
    thieu = [path.dirname(tam), tam, moi, path.join(moi, 'Default'), path.join(moi, 'Default/Sub')]
      .filter((p) => !xa.has(fs.statSync(p).ino)).map((p) => path.relative(b.d.goc, p));
  };
  await b.d.truocMo(ID, b.thuMuc);
  assert.deepEqual(thieu, [], 'every staged directory flushed before the intent');
  assert.equal(doc(b.thuMuc, 'Default/Sub/x'), 'x');
});

test('a staged file written short is written whole', async (t) => {
  // write(2) may come up short; a middle chunk written short after a later
  // one set the file's size would pass the size check with a hole in it.
  const kb = await batDau(t);
  const a = kb.may('A');
  const b = kb.may('B');
  const lon = crypto.randomBytes(3 << 20);
  await phien(a, { 'Default/History': lon });
  const fh = await fs.promises.open(__filename, 'r');
  const lop = Object.getPrototypeOf(fh);
  await fh.close();
  const write = lop.write;
  t.after(() => { lop.write = write; });
  let ngan = 0;
  lop.write = function (buf, tu, dai, viTri, ...x) {
    if (Buffer.isBuffer(buf) && viTri === 0 && dai > 1 && ngan++ === 0) return write.call(this, buf, tu, dai >> 1, viTri);
    return write.call(this, buf, tu, dai, viTri, ...x);
  };
  await b.d.truocMo(ID, b.thuMuc);
  assert.equal(ngan > 0, true, 'a write came up short');
  assert.ok(fs.readFileSync(path.join(b.thuMuc, 'Default/History')).equals(lon));
});

test('an open refused before the browser starts leaves no profile directory', async (t) => {
  const kb = await batDau(t);
  const goc = path.join(kb.tmp, 'ho-so');
  const q = new QuanLyHoSo({ goc, trinhDuyet: '/bin/true' });
  const { docProxy } = require('../src/chuyen-tiep');
  const net = require('node:net');
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const cong = s.address().port;
  await new Promise((r) => s.close(r));
  await assert.rejects(q.mo('moi', { proxy: docProxy(`socks5://a:b@127.0.0.1:${cong}`).proxy }), /proxy/);
  assert.ok(!fs.existsSync(path.join(goc, 'moi')));
});

test('one manifest limit on both ends: what is committed can be read back, what could not be is refused', async (t) => {
  // Files with paths of about 3,800 characters (sixteen long directory
  // names), so a manifest of 16 MiB needs only a few thousand of them.
  const sau = Array.from({ length: 16 }, (_, i) => `${String(i).padStart(2, '0')}${'d'.repeat(236)}`).join('/');
  const cases = [
    // name, files, committed (the text compresses far below the server's
    // bound for sealed bytes: the runner's bound for the text it reads back holds)
    ['about 15 MiB: committed, and opened on another machine', 4000, true],
    ['about 68 MiB before compression: refused before the commit', 18000, false],
  ];
  for (const [ten, soTep, chot] of cases) {
    await t.test(ten, async (tt) => {
      const kb = await batDau(tt);
      const a = kb.may('A');
      await a.d.truocMo(ID, a.thuMuc);
      fs.mkdirSync(path.join(a.thuMuc, sau), { recursive: true });
      for (let i = 0; i < soTep; i++) fs.writeFileSync(path.join(a.thuMuc, sau, `t${i}`), '');
      const len = a.d.taiLen(ID, a.thuMuc);
      if (!chot) {
        await assert.rejects(len, /ho so qua nhieu tep: manifest \d+ byte chua nen, may chay doc toi da 67108864/);
        assert.equal(kb.kho.goi.filter((g) => g === 'chot').length, 0);
        return;
      }
      await len;
      await a.d.traThue(ID);
      const b = kb.may('B');
      await b.d.truocMo(ID, b.thuMuc);
      assert.equal(fs.readdirSync(path.join(b.thuMuc, sau)).length, soTep);
    });
  }
});

test('a start that reports a kept copy still resumes the upload a kill left pending', async (t) => {
  const kb = await batDau(t);
  const a = kb.may('A');
  await phien(a, { 'Default/Login Data': 'a1' });
  // A session closed, then killed before its commit; a copy kept from before.
  await a.d.truocMo(ID, a.thuMuc);
  viet(a.thuMuc, { 'Default/Login Data': 'a1\na2' });
  a.d.dungLai();
  const giu = path.join(a.home, 'xung-dot', `${ID}-con-sot`);
  fs.mkdirSync(giu, { recursive: true });
  a.d.nhatKy.dat(ID, { ...a.d.nhatKy.lay(ID), da_giu: [giu] });
  // The next start, as the runner makes it: the report of the kept copy comes first.
  const b = kb.may('A');
  const baoCao = [];
  b.d.on('tien-do', (id, td) => baoCao.push(td.giai_doan));
  new QuanLyHoSo({ goc: path.dirname(b.thuMuc), trinhDuyet: null, dongBo: b.d }).tiepTucDongBo();
  for (let i = 0; i < 200 && kb.kho.ho.get(ID).ban.length < 2; i++) await new Promise((r) => setTimeout(r, 25));
  assert.deepEqual([baoCao[0], kb.kho.ho.get(ID).ban.length], ['khoi-phuc', 2], baoCao.join(' '));
  for (let i = 0; i < 200 && b.d.nhatKy.lay(ID).cho_tai_len; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(b.d.nhatKy.lay(ID).cho_tai_len, false);
});
