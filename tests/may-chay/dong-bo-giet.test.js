'use strict';
// A kill at every named sync step. Each step of the table is reached by one of
// a few flows on two machines (separate processes, real files, a store on
// loopback); the machine is killed with SIGKILL right after the step, its
// runner restarted, then both machines work on; what always holds is checked
// at the end. Steps of the repair itself are reached by a second kill during
// the restart that follows a first one. Run apart from the runner's other
// tests (ctest MayChayGiet): it starts a few hundred runner processes.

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
  const env = { ...process.env, KV_VIEC: JSON.stringify({ home: kb.home[may], goc: kb.kho.goc, nut: `may-${may}`, id: HS, viec }) };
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

// Runs a flow; kill: {o: run index, buoc} for the first kill, and khoiPhuc:
// a step to kill at during the restart after it. ghi: records the steps of
// each run (ghi.luong[i]) and of the restart (ghi.khoiPhuc).
async function chayKichBan(luong, { giet = null, khoiPhuc = null, ghi = null } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-giet-'));
  const kb = { kho: await khoiKho(), home: { A: path.join(tmp, 'A'), B: path.join(tmp, 'B') }, viet: new Set(),
    giu: new Set(), loi: [], phienBan: { A: 0, B: 0 } };
  try {
    hoSoDau(path.join(kb.home.A, 'ho-so', HS));
    let biGiet = null;
    for (const [i, [may, viec]] of LUONG[luong].entries()) {
      if (viec === 'ngoai') {
        fs.mkdirSync(path.join(kb.home[may], 'ho-so', HS, 'Default'), { recursive: true });
        fs.appendFileSync(path.join(kb.home[may], 'ho-so', HS, 'Default', 'Login Data'), `ngoai-${may}\n`);
        kb.viet.add(`ngoai-${may}`);
        continue;
      }
      if (viec === 'het-thue') {
        await fetch(`${kb.kho.goc}/thu/het-thue?ho_so=${HS}`, { method: 'POST' });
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
      const r = await chayCon(kb, M, ['khoi-dong'], { giet: khoiPhuc, ghi: ghi ? path.join(tmp, 'khoi-phuc') : null });
      if (ghi) ghi.khoiPhuc = docDong(path.join(tmp, 'khoi-phuc'));
      if (khoiPhuc) {
        assert.ok(r.biGiet, `restart never reached ${khoiPhuc}`);
        await chayCon(kb, M, ['khoi-dong']);
      }
    }
    // Both machines work on afterwards.
    await chayCon(kb, M, ['khoi-dong', 'mo', 'viet:sau', 'dong']);
    await chayCon(kb, KHAC[M], ['khoi-dong', 'mo', 'dong']);
    kiemTra(kb);
  } finally {
    await kb.kho.dong();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// The files of a committed version, assembled from the store.
function taiBan(kb, n) {
  const h = kb.kho.ho.get(HS);
  const khoa = taoKhoa(Buffer.from(h.khoa, 'base64'));
  const m = JSON.parse(moGoiManifest(khoa, Buffer.from(h.ban[n - 1], 'base64'), HS, n));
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
  return tep;
}

function kiemTra(kb) {
  assert.deepEqual(kb.loi, []);
  // Every committed version downloads whole.
  const h = kb.kho.ho.get(HS);
  let moiNhat = {};
  for (let n = 1; n <= h.ban.length; n++) moiNhat = taiBan(kb, n);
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
  for (const v of kb.viet) assert.ok(tatCa.includes(v), `line ${v} lost`);
  // The last session after the restart is committed.
  assert.ok(String(moiNhat['Default/Login Data'] || '').split('\n').includes('sau'), 'the session after the restart was not committed');
}

test('a kill right after every named sync step: the restart recovers and nothing is lost', async (t) => {
  // Where each step is first met, with no kill.
  const dauTien = new Map();
  for (const luong of Object.keys(LUONG)) {
    const ghi = { luong: [] };
    await chayKichBan(luong, { ghi });
    ghi.luong.forEach((ds, o) => {
      for (const b of ds || []) if (!dauTien.has(b)) dauTien.set(b, { luong, o, buoc: b });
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
  for (const r of BUOC.filter((x) => khoiPhuc.has(x))) {
    const { luong, o, buoc } = khoiPhuc.get(r);
    await t.test(`killed after ${buoc}, then after ${r} in the restart (${luong} #${o})`, async () => {
      await chayKichBan(luong, { giet: { o, buoc }, khoiPhuc: r });
    });
  }
  assert.deepEqual(BUOC.filter((b) => !dauTien.has(b) && !khoiPhuc.has(b)), [], 'steps no flow reaches');
});
