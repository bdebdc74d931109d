'use strict';
// A kill at every named sync step. Each step of the table is reached by one of
// a few flows on two machines (separate processes, real files, a store on
// loopback); the machine is killed with SIGKILL right after the step, its
// runner restarted, then both machines work on; what always holds is checked
// at the end. Steps of the repair itself are reached by a second kill during
// the restart that follows a first one. The power-cut column does the same
// on disks that forget: both machines' homes and the stand-in server's store
// (tools/trung-tam.py, its directory store) are on kv-dia-quen mounts; after
// the kill, the server dies too and both the machine's and the server's disks
// are cut (what was never flushed is dropped), remounted, and everything
// restarts. Run apart from the runner's other tests (ctest MayChayGiet): it
// starts a few hundred runner processes.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const MAY_CHAY = path.resolve(__dirname, '..', '..', 'may-chay');
const { BUOC, moGoiManifest, manifestHopLe } = require(path.join(MAY_CHAY, 'src', 'dong-bo'));
const { taoKhoa, tenKhuc, moKhuc } = require(path.join(MAY_CHAY, 'src', 'ma-hoa'));
const { khoiKho } = require(path.join(MAY_CHAY, 'test', 'ho-tro-kho'));
const { khoiTrungTam } = require('./ho-tro-trung-tam');
const { gan, ben } = require('../dia-quen/dia-quen');

const HS = 'hs-giet';
const CON = path.join(MAY_CHAY, 'test', 'ho-tro-chay-dong-bo.js');
const KHAC = { A: 'B', B: 'A' };

// [machine, actions]; 'ngoai': the profile changed without sync (on B, a
// copy never synced);
// 'het-thue': the holder's lease lapses.
const LUONG = {
  'co-ban': [['A', ['mo', 'viet:a1', 'dong']], ['B', 'ngoai'], ['B', ['mo', 'viet:b1', 'dong']], ['A', ['mo', 'viet:a2', 'dong']],
    ['A', ['xoa']], ['A', ['mo', 'viet:a3', 'dong']]],
  'giu-ban-cu': [['A', ['mo', 'viet:a1', 'dong']], ['B', ['mo', 'viet:b1', 'dong']], ['A', 'ngoai'],
    ['A', ['mo', 'viet:a2', 'dong']]],
  'xung-dot': [['A', ['mo', 'viet:a1', 'dong']], ['A', ['mo', 'viet:a2']], ['A', 'het-thue'],
    ['B', ['mo', 'viet:b1', 'dong']], ['A', ['khoi-dong']], ['A', ['mo', 'viet:a3', 'dong']]],
  // Version 1 made the latest again: a2, only in version 2, is set aside by the user's wish.
  'khoi-phuc': [['A', ['mo', 'viet:a1', 'dong']], ['A', ['mo', 'viet:a2', 'dong']], ['A', ['khoi-phuc:1']],
    ['A', ['mo', 'viet:a3', 'dong']]],
};

// A profile of a few files, one of several chunks.
function hoSoDau(thuMuc) {
  fs.mkdirSync(path.join(thuMuc, 'Default'), { recursive: true });
  const lon = Buffer.alloc(700 * 1024);
  for (let i = 0; i < lon.length; i++) lon[i] = (i * 2654435761) >>> 24;
  fs.writeFileSync(path.join(thuMuc, 'Default', 'History'), lon);
  fs.writeFileSync(path.join(thuMuc, 'Local State'), '{"a":1}');
}

function chayCon(kb, may, viec, { giet = null, ghi = null } = {}) {
  // B commits small changes with their chunks in the commit, A the long way:
  // every step of either is reached.
  const env = { ...process.env, KV_VIEC: JSON.stringify({ home: kb.home[may], goc: kb.kho.goc, nut: `may-${may}`, id: HS, viec,
    kem: may === 'B' }) };
  delete env.KV_GIET_SAU;
  delete env.KV_GHI_BUOC;
  if (giet) env.KV_GIET_SAU = giet;
  if (ghi) env.KV_GHI_BUOC = ghi;
  return new Promise((res) => {
    const con = spawn(process.execPath, [CON], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let ra = '';
    con.stdout.on('data', (b) => { ra += b; });
    con.on('close', (ma, tinHieu) => {
      const dong = ra.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      for (const d of dong) {
        if (d.viet) kb.viet.add(d.viet);
        if (d.giu) kb.giu.add(d.giu);
        if (d.loi && /khong giu thue|Error/.test(d.loi)) kb.loi.push(`${may}: ${d.loi}`);
        if (d.loi) kb.baoLoi.push(`${may} ${viec.join(',')}: ${d.loi.split('\n')[0]}`);
      }
      // Never backwards, unless the profile was deleted.
      const rec = docNhatKy(kb, may);
      const pb = rec ? rec.phien_ban || 0 : 0;
      if (!viec.includes('xoa') && pb < kb.phienBan[may]) kb.loi.push(`${may}: phien ban ${kb.phienBan[may]} -> ${pb}`);
      kb.phienBan[may] = viec.includes('xoa') ? 0 : Math.max(pb, kb.phienBan[may]);
      res({ biGiet: tinHieu === 'SIGKILL', ma });
    });
  });
}

function docNhatKy(kb, may) {
  try {
    return JSON.parse(fs.readFileSync(path.join(kb.home[may], 'dong-bo', 'nhat-ky.json'), 'utf8'))[HS];
  } catch {
    return null;
  }
}

function docDong(tep) {
  try {
    return fs.readFileSync(tep, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// The power cut after a kill: the server dies too, the machine's disk and the
// server's drop what they never flushed, and both come back. Lines written
// before it are owed only once committed: the stand-in browser never flushes.
async function catDien(kb, may) {
  await kb.kho.tat();
  await Promise.all([kb.dia[may].cat(), kb.dia.kho.cat()]);
  kb.dia[may] = await gan(kb.dia[may].nen, kb.dia[may].diem, { hat: kb.hat });
  kb.dia.kho = await gan(kb.dia.kho.nen, kb.dia.kho.diem, { hat: kb.hat });
  await kb.kho.bat();
  for (const v of kb.viet) kb.vietTruocCat.add(v);
  kb.viet.clear();
}

// Runs a flow; kill: {o: run index, buoc} for the first kill, and khoiPhuc:
// a step to kill at during the restart after it. ghi: records the steps of
// each run (ghi.luong[i]) and of the restart (ghi.khoiPhuc). ngoai: the
// profile changed without sync between the kill and the restart. cat ({hat}):
// each kill is also a power cut, on kv-dia-quen mounts (seeded cuts with
// hat), against the stand-in server.
async function chayKichBan(luong, { giet = null, khoiPhuc = null, ghi = null, cat = false, ngoai = false } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-giet-'));
  const kb = { home: { A: path.join(tmp, 'A'), B: path.join(tmp, 'B') }, viet: new Set(), vietTruocCat: new Set(),
    giu: new Set(), loi: [], baoLoi: [], phienBan: { A: 0, B: 0 }, dia: null };
  try {
    if (cat) {
      // The first profile is on the disk before anything runs: durable.
      hoSoDau(path.join(tmp, 'nen-A', 'ho-so', HS));
      kb.dia = {};
      // Half the cases cut whole; the others keep a seeded part of what was
      // pending (torn and out-of-order blocks), the seed the case's number.
      kb.hat = cat.hat;
      for (const m of ['A', 'B', 'kho']) kb.dia[m] = await gan(path.join(tmp, `nen-${m}`), path.join(tmp, m), { hat: kb.hat });
      kb.kho = await khoiTrungTam(path.join(tmp, 'kho'));
    } else {
      hoSoDau(path.join(kb.home.A, 'ho-so', HS));
      kb.kho = await khoiKho();
    }
    let biGiet = null;
    // The profile changed without sync on may (its line: dong).
    const ngoaiTren = (may, dong) => {
      fs.mkdirSync(path.join(kb.home[may], 'ho-so', HS, 'Default'), { recursive: true });
      fs.appendFileSync(path.join(kb.home[may], 'ho-so', HS, 'Default', 'Login Data'), `${dong}\n`);
      kb.viet.add(dong);
      // Made in a session long before: on the disk by now.
      if (cat) {
        for (let p = path.join(kb.home[may], 'ho-so', HS, 'Default', 'Login Data'); p !== tmp; p = path.dirname(p)) ben(p);
      }
    };
    for (const [i, [may, viec]] of LUONG[luong].entries()) {
      if (viec === 'ngoai') {
        ngoaiTren(may, `ngoai-${may}`);
        continue;
      }
      if (viec === 'het-thue') {
        if (kb.kho.hetThue) await kb.kho.hetThue(HS);
        else await fetch(`${kb.kho.goc}/thu/het-thue?ho_so=${HS}`, { method: 'POST' });
        continue;
      }
      const r = await chayCon(kb, may, viec, {
        giet: giet && giet.o === i ? giet.buoc : null,
        ghi: ghi ? path.join(tmp, `buoc-${i}`) : null,
      });
      if (ghi) ghi.luong[i] = docDong(path.join(tmp, `buoc-${i}`));
      if (r.biGiet) {
        biGiet = may;
        break;
      }
      assert.equal(r.ma, 0, `${luong} #${i} ended with ${r.ma}`);
    }
    if (giet) assert.ok(biGiet, `${luong}: never reached ${giet.buoc} in run ${giet.o}`);
    const M = biGiet || 'A';
    if (biGiet) {
      if (cat) await catDien(kb, M);
      // ngoai: while the runner is down, the profile is opened without sync
      // (a copy appears where a half-done swap had moved the old one out).
      if (ngoai) ngoaiTren(M, `ngoai-sau-giet-${M}`);
      const r = await chayCon(kb, M, ['khoi-dong'], { giet: khoiPhuc, ghi: ghi ? path.join(tmp, 'khoi-phuc') : null });
      if (ghi) ghi.khoiPhuc = docDong(path.join(tmp, 'khoi-phuc'));
      if (khoiPhuc && cat && !r.biGiet) {
        // A cut can take what the repair step works on (a staging directory
        // never flushed): the flow goes on and is checked all the same.
        kb.khongToi = khoiPhuc;
      } else if (khoiPhuc) {
        assert.ok(r.biGiet, `restart never reached ${khoiPhuc}`);
        if (cat) await catDien(kb, M);
        await chayCon(kb, M, ['khoi-dong']);
      }
    }
    // Both machines work on afterwards.
    await chayCon(kb, M, ['khoi-dong', 'mo', 'viet:sau', 'dong']);
    await chayCon(kb, KHAC[M], ['khoi-dong', 'mo', 'dong']);
    kiemTra(kb);
    return kb.khongToi || null;
  } finally {
    if (kb.kho) await kb.kho.dong();
    // Unmounted before the directory goes.
    const tat = kb.dia ? await Promise.allSettled(Object.values(kb.dia).map((d) => d.go())) : [];
    const loi = tat.find((r) => r.status === 'rejected');
    if (!loi) fs.rmSync(tmp, { recursive: true, force: true });
    if (loi) throw loi.reason;
  }
}

// The files of a committed version, assembled from the store, and its manifest's text.
function taiBan(kb, n) {
  const h = kb.kho.ho.get(HS);
  const khoa = taoKhoa(Buffer.from(h.khoa, 'base64'));
  const chu = moGoiManifest(khoa, Buffer.from(h.ban[n - 1], 'base64'), HS, n);
  const m = JSON.parse(chu);
  assert.ok(manifestHopLe(m), `version ${n} malformed`);
  const doc = (ten) => {
    const goi = kb.kho.khuc.get(`${HS}/${ten}`);
    assert.ok(goi, `version ${n}: chunk ${ten.slice(0, 12)} missing`);
    return moKhuc(khoa, ten, goi);
  };
  // Small pieces are read from the packs that list them.
  const trongGoi = new Map();
  for (const [p, ds] of Object.entries(m.goi || {})) {
    let tu = 0;
    for (const [t, dai] of ds) {
      if (!trongGoi.has(t)) trongGoi.set(t, [p, tu, dai]);
      tu += dai;
    }
  }
  const phan = (ten) => {
    if (!trongGoi.has(ten)) return doc(ten);
    const [p, tu, dai] = trongGoi.get(ten);
    const b = doc(p).subarray(tu, tu + dai);
    assert.equal(tenKhuc(khoa, b), ten, `version ${n}: member ${ten.slice(0, 12)} of pack ${p.slice(0, 12)} differs`);
    return b;
  };
  const tep = {};
  for (const t of m.tep) {
    tep[t.d] = Buffer.concat(t.k.map(([ten]) => phan(ten)));
    assert.equal(tep[t.d].length, t.n);
  }
  return { tep, chu };
}

function kiemTra(kb) {
  assert.deepEqual(kb.loi, []);
  // Every committed version downloads whole.
  const h = kb.kho.ho.get(HS);
  let moiNhat = {};
  const daChot = new Set();
  const ban = [];
  for (let n = 1; n <= h.ban.length; n++) {
    ban[n] = taiBan(kb, n);
    moiNhat = ban[n].tep;
    for (const l of String(moiNhat['Default/Login Data'] || '').split('\n')) daChot.add(l);
  }
  // A restore (version w with version v's manifest) sets aside lines only
  // the versions between held.
  const dongCua = (n) => String(ban[n].tep['Default/Login Data'] || '').split('\n');
  const boQua = new Set();
  for (let w = 3; w < ban.length; w++) {
    for (let v = 1; v < w - 1; v++) {
      if (ban[v].chu !== ban[w].chu) continue;
      for (let n = v + 1; n < w; n++) for (const l of dongCua(n)) if (!dongCua(v).includes(l)) boQua.add(l);
    }
  }
  // Every copy reported kept is still there.
  for (const g of kb.giu) assert.ok(fs.existsSync(g), `kept copy ${path.basename(g)} reported, then gone`);
  // Every kept copy was reported.
  const noi = [String(moiNhat['Default/Login Data'] || '')];
  for (const may of ['A', 'B']) {
    const xd = path.join(kb.home[may], 'xung-dot');
    for (const g of fs.existsSync(xd) ? fs.readdirSync(xd) : []) {
      assert.ok(kb.giu.has(path.join(xd, g)), `kept copy ${g} on ${may} never reported`);
      noi.push(docDong(path.join(xd, g, 'Default', 'Login Data')).join('\n'));
    }
    noi.push(docDong(path.join(kb.home[may], 'ho-so', HS, 'Default', 'Login Data')).join('\n'));
  }
  // Every line a session wrote is somewhere: server, kept copy, local.
  const tatCa = noi.join('\n').split('\n');
  for (const v of kb.viet) assert.ok(boQua.has(v) || tatCa.includes(v), `line ${v} lost`);
  for (const v of kb.vietTruocCat) if (daChot.has(v) && !boQua.has(v)) assert.ok(tatCa.includes(v), `line ${v}, committed before the cut, lost`);
  // The last session after the restart is committed.
  assert.ok(String(moiNhat['Default/Login Data'] || '').split('\n').includes('sau'), `the session after the restart was not committed (${kb.baoLoi.join('; ')})`);
}

test('a kill right after every named sync step: the restart recovers and nothing is lost', async (t) => {
  // Where each step is first met, with no kill, and how often in that run.
  const dauTien = new Map();
  for (const luong of Object.keys(LUONG)) {
    const ghi = { luong: [] };
    await chayKichBan(luong, { ghi });
    ghi.luong.forEach((ds, o) => {
      for (const b of ds || []) {
        if (!dauTien.has(b)) dauTien.set(b, { luong, o, buoc: b, lan: ds.filter((x) => x === b).length });
      }
    });
  }
  // Every step met in a flow, then every step met in a restart after a kill.
  const khoiPhuc = new Map();
  for (const b of BUOC.filter((x) => dauTien.has(x))) {
    const { luong, o } = dauTien.get(b);
    await t.test(`killed after ${b} (${luong} #${o})`, async () => {
      const ghi = { luong: [] };
      await chayKichBan(luong, { giet: { o, buoc: b }, ghi });
      for (const r of ghi.khoiPhuc || []) if (!dauTien.has(r) && !khoiPhuc.has(r)) khoiPhuc.set(r, { luong, o, buoc: b });
    });
  }
  // A swap killed with its old copy moved out, and the profile opened without
  // sync before the restart: the copy found in place is kept too.
  {
    const { luong, o } = dauTien.get('doi-cho:cu-ra');
    await t.test(`killed after doi-cho:cu-ra, changed without sync before the restart (${luong} #${o})`, async () => {
      const ghi = { luong: [] };
      await chayKichBan(luong, { giet: { o, buoc: 'doi-cho:cu-ra' }, ngoai: true, ghi });
      for (const r of ghi.khoiPhuc || []) {
        if (!dauTien.has(r) && !khoiPhuc.has(r)) khoiPhuc.set(r, { luong, o, buoc: 'doi-cho:cu-ra', ngoai: true });
      }
    });
  }
  // A step met more than once in its run: killed at its last occurrence too.
  for (const b of BUOC.filter((x) => dauTien.has(x) && dauTien.get(x).lan > 1)) {
    const { luong, o, lan } = dauTien.get(b);
    await t.test(`killed after ${b}#${lan} (${luong} #${o})`, () => chayKichBan(luong, { giet: { o, buoc: `${b}#${lan}` } }));
  }
  for (const r of BUOC.filter((x) => khoiPhuc.has(x))) {
    const { luong, o, buoc, ngoai } = khoiPhuc.get(r);
    await t.test(`killed after ${buoc}, then after ${r} in the restart (${luong} #${o})`, async () => {
      await chayKichBan(luong, { giet: { o, buoc }, khoiPhuc: r, ngoai });
    });
  }
  assert.deepEqual(BUOC.filter((b) => !dauTien.has(b) && !khoiPhuc.has(b)), [], 'steps no flow reaches');
  // The power-cut column: every step again, each kill also a cut.
  for (const b of BUOC.filter((x) => dauTien.has(x))) {
    const { luong, o } = dauTien.get(b);
    const hat = BUOC.indexOf(b) % 2 ? BUOC.indexOf(b) : null;
    await t.test(`killed and cut after ${b} (${luong} #${o}${hat === null ? '' : `, seed ${hat}`})`,
      () => chayKichBan(luong, { giet: { o, buoc: b }, cat: { hat } }));
  }
  const khongToi = [];
  for (const r of BUOC.filter((x) => khoiPhuc.has(x))) {
    const { luong, o, buoc, ngoai } = khoiPhuc.get(r);
    await t.test(`killed and cut after ${buoc}, then after ${r} in the restart (${luong} #${o})`, async () => {
      if (await chayKichBan(luong, { giet: { o, buoc }, khoiPhuc: r, ngoai, cat: { hat: null } })) khongToi.push(r);
    });
  }
  // A staging directory is flushed only just before its swap's intent is
  // journaled (no step between): cut before, it is gone, and no leftover is
  // there to sweep. Every other repair step is met after a cut too.
  assert.deepEqual(khongToi, ['khoi-phuc:tam-nhat-ky', 'khoi-phuc:tam-giu'], 'repair steps a cut never reaches');
});
