'use strict';
// The runner as a process (src/index.js) against a central server on loopback:
// what it survives, how fast it ends, what it keeps across a restart. No
// browser is on its PATH, so an open fails at once and nothing is started.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TEP_NHAT_KY } = require('../src/giao-thuc');
const { choDen, trungTam, GIA_TRI_LA: HINH, TRUONG_LA: TRUONG } = require('./ho-tro');

const INDEX = path.join(__dirname, '..', 'src', 'index.js');

function thuMucTam(t) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-may-chay-'));
  t.after(() => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

function chayRunner(t, tt, home, env = {}, truoc = []) {
  const con = spawn(process.execPath, [...truoc, INDEX], {
    env: { PATH: '/khong-co', NODE_PATH: process.env.NODE_PATH || '', KV_TRUNG_TAM_URL: tt ? tt.goc : '',
      KV_NUT: 'nut-thu', KV_TOKEN: 'bi-mat', KV_HOME: home, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  con.loi = '';
  con.stderr.on('data', (d) => { con.loi += d; });
  con.het = new Promise((r) => con.once('exit', (ma, tinHieu) => r({ ma, tinHieu, luc: Date.now() })));
  t.after(() => con.kill('SIGKILL'));
  return con;
}

const LOAI = ['mo', 'dong', 'xoa', 'liet_ke', 'xuat_cookie', 'nhap_cookie'];

test('the runner survives every job shape, answers each job, and goes on working', async (t) => {
  const tt = await trungTam(t);
  const home = thuMucTam(t);
  const con = chayRunner(t, tt, home);
  const viec = [];
  let so = 0;
  // Each value in each field of each kind of job (as JSON text, so "__proto__" is a key like any other).
  for (const loai of LOAI) {
    for (const k of TRUONG) {
      for (const v of HINH) viec.push(JSON.parse(JSON.stringify({ id: `f${++so}`, loai, ho_so: 'p', [k]: v })));
    }
  }
  // And whole jobs that are no object at all.
  viec.push(...HINH.filter((v) => !v || typeof v !== 'object' || Array.isArray(v)), 7, 'mo', [{ id: 'x', loai: 'mo' }]);
  const coId = (v) => v && typeof v === 'object' && !Array.isArray(v) && typeof v.id === 'string'
    && v.id.length > 0 && v.id.length <= 128;
  const ids = new Set(viec.filter(coId).map((v) => v.id));
  const khongId = viec.length - viec.filter(coId).length;
  // In several answers, one with a limit that is no number.
  tt.giao(viec.slice(0, 500), { gioi_han: { toString: 1 } });
  tt.giao(viec.slice(500));
  await choDen(() => [...ids].every((id) => tt.cua(id).length > 0) && tt.cua(null).length >= khongId,
    60000, 'mot ket qua cho moi viec');
  assert.equal(tt.cua(null).length, khongId);
  for (const kq of tt.ketQua) {
    assert.equal(typeof kq.ok, 'boolean');
    if (!kq.ok) assert.equal(typeof kq.loi, 'string');
  }
  // Still here and still working.
  tt.giao([{ id: 'song', loai: 'liet_ke' }]);
  await choDen(() => tt.cua('song').length > 0, 5000, 'viec sau cung');
  assert.equal(tt.cua('song')[0].ok, true);
  assert.equal(con.exitCode, null);
  assert.doesNotMatch(con.loi, /loi khong ai cho|loi ngoai y muon/);
  con.kill('SIGTERM');
  assert.equal((await con.het).ma, 0);
});

test('a stray rejection is logged and the runner carries on', async (t) => {
  const tt = await trungTam(t);
  const home = thuMucTam(t);
  // Loaded before the runner: a rejection nobody waits for, once the runner is up.
  const lac = path.join(home, 'lac.js');
  fs.writeFileSync(lac, "setTimeout(() => Promise.reject(new Error('tu choi lac')), 300);\n");
  const con = chayRunner(t, tt, home, {}, ['-r', lac]);
  await choDen(() => con.loi.includes('tu choi lac'), 5000, 'loi duoc ghi');
  tt.giao([{ id: 'sau', loai: 'liet_ke' }]);
  await choDen(() => tt.cua('sau').length > 0, 5000, 'viec sau loi');
  assert.equal(con.exitCode, null);
  con.kill('SIGTERM');
  assert.equal((await con.het).ma, 0);
});

test('a flood of 100,000 jobs: SIGTERM ends the runner within 3 s', async (t) => {
  const tt = await trungTam(t);
  const home = thuMucTam(t);
  for (let i = 0; i < 50; i++) fs.mkdirSync(path.join(home, 'ho-so', `p${i}`), { recursive: true });
  const con = chayRunner(t, tt, home);
  const lu = [];
  for (let i = 0; i < 100000; i++) lu.push(i % 10 === 9 ? { id: `f${i}`, loai: 'bay' } : { id: `f${i}`, loai: 'liet_ke' });
  tt.giao(lu);
  await choDen(() => tt.thu >= 200, 10000, 'ket qua dau tien');
  const t0 = Date.now();
  con.kill('SIGTERM');
  const { ma, luc } = await con.het;
  assert.equal(ma, 0);
  assert.ok(luc - t0 < 3000, `ended ${luc - t0} ms after SIGTERM`);
  assert.ok(tt.thu < 100000, 'still in the flood when signalled');
});

test('results not taken survive a restart: a delete delivered again gets the real answer', async (t) => {
  const tt = await trungTam(t);
  const home = thuMucTam(t);
  fs.mkdirSync(path.join(home, 'ho-so', 'p1'), { recursive: true });
  tt.maKetQua = () => 503;
  const mot = chayRunner(t, tt, home);
  tt.giao([{ id: 'x1', loai: 'xoa', ho_so: 'p1' }, { id: 'l1', loai: 'liet_ke' }]);
  await choDen(() => tt.thu >= 2, 5000, 'lan gui dau');
  assert.equal(fs.existsSync(path.join(home, 'ho-so', 'p1')), false, 'the delete was done');
  mot.kill('SIGTERM');
  await mot.het;
  const nhatKy = JSON.parse(fs.readFileSync(path.join(home, TEP_NHAT_KY), 'utf8'));
  assert.deepEqual(nhatKy.ket_qua.map((k) => k.id), ['x1'], 'the list is not journaled: it is run again');
  assert.equal((fs.statSync(path.join(home, TEP_NHAT_KY)).mode & 0o777), 0o600);

  // The next runner sends it without being asked, and answers a repeat with it.
  tt.maKetQua = () => 200;
  const hai = chayRunner(t, tt, home);
  await choDen(() => tt.cua('x1').length > 0, 5000, 'ket qua tu nhat ky');
  await choDen(() => !fs.existsSync(path.join(home, TEP_NHAT_KY)), 5000, 'nhat ky xoa khi da nhan');
  tt.giao([{ id: 'x1', loai: 'xoa', ho_so: 'p1' }]);
  await choDen(() => tt.cua('x1').length > 1, 5000, 'ket qua lap lai');
  for (const kq of tt.cua('x1')) assert.deepEqual(kq.ket_qua, { id: 'p1', da_xoa: true });
  hai.kill('SIGTERM');
  await hai.het;
});

test('a corrupt journal is set aside and the runner starts', async (t) => {
  const tt = await trungTam(t);
  const home = thuMucTam(t);
  fs.writeFileSync(path.join(home, TEP_NHAT_KY), JSON.stringify({ ket_qua: [{ id: { toString: 1 }, ok: true },
    { id: 'tot', ok: false, loi: 'ly do' }, null, 'x', { id: 'k', ok: true, ket_qua: 5 }] }));
  const con = chayRunner(t, tt, home);
  await choDen(() => tt.cua('tot').length > 0, 5000, 'muc hop le');
  assert.deepEqual(tt.ketQua.map((k) => k.id), ['tot']);
  con.kill('SIGTERM');
  await con.het;
});

test('the token is not sent over http to another machine: the runner ends before any call', async (t) => {
  const home = thuMucTam(t);
  for (const goc of ['http://kv.example', 'khong-phai-url']) {
    const con = chayRunner(t, null, home, { KV_TRUNG_TAM_URL: goc });
    const { ma } = await con.het;
    assert.equal(ma, 2, goc);
    assert.match(con.loi, /KV_TRUNG_TAM_URL/);
    assert.doesNotMatch(con.loi, /bi-mat/);
  }
});

test('opens given in one poll hold the central\'s limit: room for two opens exactly two', async (t) => {
  const tt = await trungTam(t);
  const home = thuMucTam(t);
  // A "browser" on PATH that starts and never answers: the opens stay opening.
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'chromium'), '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
  const con = chayRunner(t, tt, home, { PATH: `${bin}:/usr/bin:/bin` });
  const ids = ['m1', 'm2', 'm3', 'm4', 'm5'];
  tt.giao(ids.map((id, i) => ({ id, loai: 'mo', ho_so: `p${i}` })), { gioi_han: 2 });
  await choDen(() => tt.ketQua.length >= 3, 10000, 'ba lan tu choi');
  await choDen(() => tt.bao.some((b) => b.ho_so.filter((s) => s.trang_thai === 'dang-mo').length === 2), 10000, 'hai dang mo');
  assert.deepEqual(tt.ketQua.map((k) => k.loi), Array(3).fill('da mo toi da 2 ho so tren may nay (gioi han cua trung tam)'));
  con.kill('SIGTERM');
  await con.het;
  // The two still opening are answered on the way out: sent, or journaled for the next start.
  const nhatKy = path.join(home, TEP_NHAT_KY);
  const giu = fs.existsSync(nhatKy) ? JSON.parse(fs.readFileSync(nhatKy, 'utf8')).ket_qua : [];
  assert.deepEqual([...new Set([...tt.ketQua, ...giu].map((k) => k.id))].sort(), ids);
  assert.ok(tt.bao.every((b) => b.ho_so.filter((s) => !['dong', 'da-xoa'].includes(s.trang_thai)).length <= 2));
});
