'use strict';
// The runner under pressure from outside: out of descriptors when a browser
// starts, a flood of idle connections from another user on every port it
// opens for a profile, a request head that drips in. The runner must neither
// end nor stall, and its profiles must keep working.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { timTrinhDuyet } = require('../src/trinh-duyet');
const { timCuaDevTools } = require('../src/cua-devtools');

const SRC = path.join(__dirname, '..', 'src');
const trinhDuyet = timTrinhDuyet();
const relay = timCuaDevTools();
const boQua = !trinhDuyet ? 'no Chromium on this machine' : !relay ? 'kv-cua-devtools not built (set KV_CUA_DEVTOOLS)' : false;

function thuMucTam(t, ten) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), ten));
  t.after(() => fs.rmSync(d, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }));
  return d;
}

// Runs a script in a node of its own under a descriptor limit; resolves with
// what it printed last (JSON) and how it ended.
function chayGioiHan(soTep, maNguon, env = {}) {
  return new Promise((resolve) => {
    const con = spawn('prlimit', [`--nofile=${soTep}:${soTep}`, process.execPath, '-e', maNguon],
      { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let ra = '';
    let loi = '';
    con.stdout.on('data', (d) => { ra += d; });
    con.stderr.on('data', (d) => { loi += d; });
    con.on('exit', (ma, tinHieu) => resolve({ ma, tinHieu, loi, kq: ra.trim() ? JSON.parse(ra.trim().split('\n').pop()) : null }));
  });
}

// In the limited node: each row opens profile p with the runner's own
// profile manager, some after taking every descriptor but a few. Then a
// plain open and close on the same manager shows it still works.
const KICH_BAN_MO = `
const fs = require('node:fs');
const { QuanLyHoSo } = require(process.env.KV_THU_SRC + '/ho-so');
const day = [];
// Every descriptor but con: enough to write the profile's files, too few to
// start a child with its pipes.
function chiConLai(con) {
  try { for (;;) day.push(fs.openSync('/dev/null', 'r')); } catch (e) { if (e.code !== 'EMFILE') throw e; }
  for (let i = 0; i < con; i++) fs.closeSync(day.pop());
}
const soFd = () => fs.readdirSync('/proc/self/fd').length;
(async () => {
  // libuv opens what it watches children with at the first start.
  await new Promise((r) => require('node:child_process').spawn('/bin/true').on('exit', r));
  const ra = [];
  const goc = process.env.KV_THU_GOC;
  const hang = JSON.parse(process.env.KV_THU_HANG);
  for (const [ten, trinhDuyet, cuaDevTools, chiCon] of hang) {
    const q = new QuanLyHoSo({ goc, trinhDuyet, cuaDevTools });
    const truoc = soFd();
    if (chiCon) chiConLai(chiCon);
    let loi = null;
    try {
      await q.mo('p', { an: true });
      await q.dong('p');
    } catch (e) {
      loi = e.message;
    }
    while (day.length) fs.closeSync(day.pop());
    const [s] = q.trangThai();
    ra.push({ ten, loi, trang_thai: s.trang_thai, ly_do: s.ly_do, chi_tiet: s.chi_tiet, fd: soFd() - truoc });
  }
  const q = new QuanLyHoSo({ goc, trinhDuyet: process.env.KV_THU_TD, cuaDevTools: process.env.KV_THU_RELAY });
  const mo = await q.mo('p', { an: true });
  await q.dong('p');
  ra.push({ ten: 'afterwards', trang_thai: mo.trang_thai });
  console.log(JSON.stringify(ra));
})();
`;

test('a browser start that fails is that open\'s error; the runner lives and opens the next', { skip: boQua }, async (t) => {
  const goc = thuMucTam(t, 'kv-giu-cua-');
  const hang = [
    // [case, browser, relay, descriptors left free, the open's error]
    ['no descriptors for the browser\'s pipes', trinhDuyet, relay, 3, /^khong chay duoc trinh duyet: spawn \/bin\/sh EMFILE/],
    ['no descriptors, the runner\'s own gateway', trinhDuyet, null, 3, /^khong chay duoc trinh duyet: spawn \/bin\/sh EMFILE/],
    ['the relay is missing', trinhDuyet, '/khong-co/kv-cua-devtools', 0, /^khong mo duoc trinh duyet: khong chay duoc cua DevTools: spawn \/khong-co\/kv-cua-devtools ENOENT/],
    ['the browser is missing', '/khong-co/chromium', relay, 0, /^khong mo duoc trinh duyet: trinh duyet thoat voi ma 127/],
  ];
  const { ma, tinHieu, loi, kq } = await chayGioiHan(256, KICH_BAN_MO, {
    KV_THU_SRC: SRC, KV_THU_GOC: goc, KV_THU_TD: trinhDuyet, KV_THU_RELAY: relay,
    KV_THU_HANG: JSON.stringify(hang.map((h) => h.slice(0, 4))),
  });
  assert.deepEqual([ma, tinHieu], [0, null], `the runner ended: ${loi}`);
  for (const [i, [ten, , , , mau]] of hang.entries()) {
    const r = kq[i];
    assert.match(r.loi || '', mau, ten);
    assert.deepEqual([r.trang_thai, r.ly_do], ['dong', 'loi-mo'], ten);
    assert.ok(r.chi_tiet, `${ten}: the profile says why`);
    assert.equal(r.fd, 0, `${ten}: no descriptor left behind`);
  }
  assert.equal(kq.at(-1).trang_thai, 'mo');
});
