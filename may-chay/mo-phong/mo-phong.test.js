'use strict';
// Seeded sync scenarios (this directory): thousands of random runs of two or
// three machines against the in-memory server, the properties of
// docs/sync-protocol.md checked after every step. A failing seed is named
// with the command that replays it alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const zlib = require('node:zlib');
const { chayHat } = require('./kich-ban');
const { giaiMa, KEM_NEN } = require('../src/ma-hoa');

const THU_MUC_TAM = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
const CLI = path.join(__dirname, '..', 'cong-cu', 'mo-phong.js');
const dau = (nhat) => crypto.createHash('sha256').update(nhat.join('\n')).digest('hex');

// Seeds in a thread of their own: [[seed, failure], ...].
function chayTrongLuong(hat) {
  const ma = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { chayHat } = require(${JSON.stringify(path.join(__dirname, 'kich-ban.js'))});
    (async () => {
      const sai = [];
      for (const h of workerData.hat) {
        const r = await chayHat(h, { thuMucTam: workerData.tam });
        if (r.loi) sai.push([h, r.loi]);
      }
      parentPort.postMessage(sai);
    })();`;
  return new Promise((res, rej) => {
    const w = new Worker(ma, { eval: true, workerData: { hat, tam: THU_MUC_TAM } });
    w.once('message', res);
    w.once('error', rej);
    w.once('exit', (ma) => rej(new Error(`luong ket thuc (${ma}) truoc khi xong`)));
  });
}

test('seeded scenarios: every property holds after every step', async () => {
  const tu = Number(process.env.KV_MO_PHONG_TU || 1);
  const so = Number(process.env.KV_MO_PHONG_SO || 2000);
  // Each seed runs alone in its thread, so threads change nothing in a run.
  const soLuong = Math.max(1, Math.min(4, os.availableParallelism()));
  const phan = Array.from({ length: soLuong }, () => []);
  for (let h = tu; h < tu + so; h++) phan[h % soLuong].push(h);
  const sai = (await Promise.all(phan.map(chayTrongLuong))).flat().sort((a, b) => a[0] - b[0]);
  assert.equal(sai.length, 0,
    `\n${sai.map(([h, loi]) => `hat ${h}: ${loi}\n  lai: node may-chay/cong-cu/mo-phong.js --hat ${h}`).join('\n')}`);
});

test('a seed replays alone exactly as it ran among others', async () => {
  // Seeds whose runs kill runners mid-flow, lose and delay answers.
  const cases = [7, 31, 52];
  const trongLoat = {};
  for (let h = 1; h <= Math.max(...cases); h++) {
    const r = await chayHat(h, { thuMucTam: THU_MUC_TAM, nhatDay: true });
    if (cases.includes(h)) trongLoat[h] = dau(r.nhat);
  }
  for (const h of cases) {
    const p = spawnSync(process.execPath, [CLI, '--hat', String(h)], { encoding: 'utf8', maxBuffer: 64 << 20 });
    const dong = p.stdout.split('\n');
    assert.ok(dong.length > 3, p.stderr);
    assert.equal(dau(dong.slice(0, -2)), trongLoat[h], `hat ${h}: the replay differs from the run`);
  }
});

test('each property catches a runner or a server that breaks it', async () => {
  // A seed counts when the broken run fails on the property named and the
  // same seed passes unbroken; the first of 200 seeds (or toiDa) that does.
  const cases = [
    // what is broken, property, changes, toiDa
    ['a conflict copy deleted once made', 2, { dongBo: (db) => {
      const goc = db.xungDot.bind(db);
      db.xungDot = (...a) => {
        const x = goc(...a);
        fs.rmSync(x.ban_may.ban_sao, { recursive: true, force: true });
        return x;
      };
    } }],
    ['a server that lets the last writer win', 1, { mayChu: (m) => {
      const goc = m.chot.bind(m);
      m.chot = (t) => goc({ ...t, goc: m.moiNhat(t.ho_so) ? m.moiNhat(t.ho_so).phien_ban : 0 });
    } }],
    ['a server that gives the lease to whoever asks', 3, { mayChu: (m) => {
      const goc = m.thue.bind(m);
      m.thue = (t) => {
        m.hs(t.ho_so).thue = null;
        return goc({ ...t, ma: undefined });
      };
    } }],
    ['a store that loses a committed chunk', 1, { mayChu: (m) => {
      const goc = m.chot.bind(m);
      m.chot = (t) => {
        const r = goc(t);
        if (r[0] === 200 && t.khuc.length > 0) m.khuc.delete(`${t.ho_so}/${t.khuc[0]}`);
        return r;
      };
    } }],
    ['a runner that forgets its version before each open, and a server that often answers an older one', 4, {
      dongBo: (db) => {
        const goc = db.truocMo.bind(db);
        db.truocMo = (id, d) => {
          const r = db.nhatKy.lay(id);
          if (r) db.nhatKy.dat(id, { ...r, phien_ban: 0 });
          return goc(id, d);
        };
      },
      mayChu: (m) => {
        const goc = m.ban.bind(m);
        let n = 0;
        m.ban = (t) => {
          const ds = m.hs(t.ho_so).ban;
          if (ds.length < 2 || ++n % 2) return goc(t);
          const b = ds[ds.length - 2];
          return [200, { phien_ban: b.phien_ban, manifest: b.manifest, nut: b.nut, luc: b.luc }];
        };
      },
    }],
    ['a collection without the grace', 7, { mayChu: (m) => {
      m.anHanMs = 0;
    } }],
    ['a collection that ignores the versions leases were taken at', 6, { mayChu: (m) => {
      const goc = m.giuLai.bind(m);
      m.giuLai = (id) => {
        const h = m.hs(id);
        const t = h.thue;
        h.thue = null;
        try {
          return goc(id);
        } finally {
          h.thue = t;
        }
      };
    } }, 1000],  // about one seed in a hundred commits under a lease and collects with few versions kept
    ['a collection that keeps one version too few', 6, { mayChu: (m) => {
      m.giuBan -= 1;
    } }],
    ['a collection whose grace never ends', 8, { mayChu: (m) => {
      m.anHanMs = Infinity;
    } }],
    ['a runner that leaves a member out of the packs it stores', 1, { dongBo: (db) => {
      const goc = db.docThanhGoi.bind(db);
      db.docThanhGoi = (khoa, thanh) => goc(khoa, thanh.length > 1 ? thanh.slice(0, -1) : thanh);
    } }],
    ['a runner that trusts what it decompresses, over a decompressor that gets a byte wrong', 2, { dongBo: (db) => {
      db.moDoiTuong = (khoa, ten, goi, dai, thanh) => {
        let ban;
        let sai = false;
        try {
          ban = giaiMa(khoa, goi, ten);
        } catch {
          ban = Buffer.from(zlib.brotliDecompressSync(giaiMa(khoa, goi, ten + KEM_NEN)));
          sai = true;
        }
        let tu = 0;
        const phan = thanh ? thanh.map(([t, d]) => [t, Buffer.from(ban.subarray(tu, (tu += d)))]) : [[ten, ban]];
        if (sai) for (const [, b] of phan) b[0] ^= 1;
        return phan;
      };
    } }],
    ['a runner that snapshots while the browser runs', 5, { dongBo: (db) => {
      const goc = db.truocMo.bind(db);
      db.truocMo = async (id, d) => {
        await goc(id, d);
        setImmediate(() => db.taiLen(id, d).catch(() => {}));
      };
    } }],
  ];
  for (const [ten, so, sua, toiDa = 200] of cases) {
    let thay = null;
    for (let h = 1; h <= toiDa && !thay; h++) {
      const r = await chayHat(h, { thuMucTam: THU_MUC_TAM, sua });
      if (r.loi && r.loi.startsWith(`bat bien ${so}:`) && !(await chayHat(h, { thuMucTam: THU_MUC_TAM })).loi) thay = h;
    }
    assert.ok(thay, `${ten}: no seed of ${toiDa} broke property ${so}`);
  }
});
