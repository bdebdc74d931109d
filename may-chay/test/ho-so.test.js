'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { QuanLyHoSo, choNhomHet } = require('../src/ho-so');

function goc(t) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ho-so-'));
  t.after(() => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

test('profile ids that differ only in case from one on disk are refused (one directory on macOS)', async (t) => {
  const d = goc(t);
  fs.mkdirSync(path.join(d, 'ho-so', 'hs1'), { recursive: true });
  // Two made earlier on a case-sensitive disk stay usable, each by its own name.
  fs.mkdirSync(path.join(d, 'ho-so', 'Cu'));
  fs.mkdirSync(path.join(d, 'ho-so', 'cu'));
  const q = new QuanLyHoSo({ goc: path.join(d, 'ho-so'), trinhDuyet: '/bin/false' });
  const bang = [
    ['xoa', 'HS1', /trung voi ho so hs1/],
    ['dong', 'Hs1', /trung voi ho so hs1/],
    ['mo', 'hS1', /trung voi ho so hs1/],
    ['dong', 'hs1', null],
    ['dong', 'hs2', null],
    ['xoa', 'Cu', null],
    ['xoa', 'cu', null],
  ];
  for (const [viec, id, loi] of bang) {
    const p = Promise.resolve().then(() => (viec === 'mo' ? q.mo(id, {}) : q[viec](id)));
    if (loi) await assert.rejects(p, loi, `${viec} ${id}`);
    else await p;
  }
  assert.ok(fs.existsSync(path.join(d, 'ho-so', 'hs1')), 'the twin refused touched nothing');
});

test('a deleted profile is reported as da-xoa until it opens again, and counts against no limit', async (t) => {
  const d = goc(t);
  fs.mkdirSync(path.join(d, 'ho-so', 'p'), { recursive: true });
  const q = new QuanLyHoSo({ goc: path.join(d, 'ho-so'), trinhDuyet: null, gioiHan: 1 });
  const doi = [];
  q.on('doi', (s) => doi.push(s.trang_thai));
  assert.deepEqual(await q.xoa('p'), { id: 'p', da_xoa: true });
  assert.deepEqual(doi, ['da-xoa']);
  assert.deepEqual(q.trangThai().map((s) => [s.id, s.trang_thai]), [['p', 'da-xoa']]);
  assert.deepEqual(q.lietKe(), [], 'not on disk, not listed');
  assert.equal(q.soDangMo(), 0);
  assert.deepEqual(await q.xoa('p'), { id: 'p', da_xoa: false });
});

test('the server\'s limit is held to 1..1000', () => {
  const q = new QuanLyHoSo({ goc: '/khong-co' });
  const bang = [[5, 5], [1000, 1000], [5000, 1000], [0, 1000], [-3, 1000], [2.5, 1000], ['7', 1000], [1, 1]];
  for (const [vao, ra] of bang) {
    q.datGioiHan(vao);
    assert.equal(q.gioiHan, ra, String(vao));
  }
});

test('a profile still opening when the runner stops ends as may-chay-dung, and its job is answered', async (t) => {
  const d = goc(t);
  // A "browser" that starts and never becomes ready.
  const tep = path.join(d, 'trinh-duyet-cham');
  fs.writeFileSync(tep, '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
  const q = new QuanLyHoSo({ goc: path.join(d, 'ho-so'), trinhDuyet: tep,
    choDongNhanh: { devtools: 100, sauDevtools: 100, sauTerm: 500, sauKill: 400 } });
  t.after(() => q.gietHetNgay());
  const mo = q.mo('p', {});
  mo.catch(() => {});
  await new Promise((r) => { const f = () => (q.trangThai()[0]?.trang_thai === 'dang-mo' ? r() : setTimeout(f, 10)); f(); });
  await q.dongHet();
  await assert.rejects(mo, /may chay dang dung/);
  const [s] = q.trangThai();
  assert.equal(s.trang_thai, 'dong');
  assert.equal(s.ly_do, 'may-chay-dung');
});

test('the list follows the disk and the held profiles, and is reused only while both are unchanged', async (t) => {
  const d = goc(t);
  const hs = path.join(d, 'ho-so');
  for (const id of ['a', 'b']) fs.mkdirSync(path.join(hs, id), { recursive: true });
  fs.writeFileSync(path.join(hs, 'tep'), '');
  const q = new QuanLyHoSo({ goc: hs, trinhDuyet: null });
  const ten = () => q.lietKe().map((s) => `${s.id}:${s.trang_thai}`);
  assert.deepEqual(ten(), ['a:dong', 'b:dong']);
  // A scan is reused only once the directory's last change is a while back.
  await new Promise((r) => setTimeout(r, 2100));
  const ds = q.lietKe();
  assert.equal(q.lietKe(), ds, 'nothing changed: the same list');
  fs.mkdirSync(path.join(hs, 'c'));
  assert.deepEqual(ten(), ['a:dong', 'b:dong', 'c:dong']);
  await q.xoa('a');
  assert.deepEqual(ten(), ['b:dong', 'c:dong']);
  fs.rmdirSync(path.join(hs, 'c'));
  assert.deepEqual(ten(), ['b:dong']);
});

test('a closed browser\'s group is waited for: what ends by itself is awaited, what stays is killed', async () => {
  const { spawn } = require('node:child_process');
  const cases = [
    // name, shell run as the browser (its leader exits at once), grace, shortest and longest wait
    ['a helper that ends 300 ms later', 'sleep 0.3 & exec true', 2000, 250, 1500],
    ['a helper that never ends', 'sleep 30 & exec true', 300, 250, 1500],
  ];
  for (const [ten, lenh, han, it, nhieu] of cases) {
    const con = spawn('/bin/sh', ['-c', lenh], { detached: true, stdio: 'ignore' });
    await new Promise((r) => con.on('exit', r));
    const bat = Date.now();
    await choNhomHet(con.pid, han);
    const lau = Date.now() - bat;
    assert.ok(lau >= it && lau < nhieu, `${ten}: ${lau} ms`);
    // Zombies an init that does not reap leaves behind run nothing.
    const ps = require('node:child_process').execFileSync('ps', ['-eo', 'pgid=,stat=']).toString();
    const song = ps.split('\n').map((l) => l.trim().split(/\s+/)).filter(([g, st]) => Number(g) === con.pid && !st.startsWith('Z'));
    assert.deepEqual(song, [], `${ten}: the group outlived the wait`);
  }
});

// What became of an open within `ms`: 'mo', its error text, or 'dang' (still opening).
const ketCuc = (p, ms = 50) => Promise.race([p.then(() => 'mo', (e) => e.message),
  new Promise((r) => setTimeout(r, ms, 'dang'))]);

test('opens arriving together hold the limit: each counts from acceptance until its browser is gone', async (t) => {
  const d = goc(t);
  // "Browsers" that start and never answer, and one that fails at once.
  const cham = path.join(d, 'cham');
  fs.writeFileSync(cham, '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
  const hong = path.join(d, 'hong');
  fs.writeFileSync(hong, '#!/bin/sh\nexit 3\n', { mode: 0o755 });
  const q = new QuanLyHoSo({ goc: path.join(d, 'ho-so'), trinhDuyet: cham, gioiHan: 3,
    choDongNhanh: { devtools: 100, sauDevtools: 100, sauTerm: 500, sauKill: 400 } });
  t.after(() => q.gietHetNgay());
  const GIOI = 'da mo toi da 3 ho so tren may nay (gioi han cua trung tam)';
  // Five at once with room for three: exactly three start, two are refused.
  const ids = ['a', 'b', 'c', 'd', 'e'];
  const mo = ids.map((id) => q.mo(id, {}));
  for (const p of mo) p.catch(() => {});
  await new Promise((r) => setTimeout(r, 300));
  const ketQua = await Promise.all(mo.map((p) => ketCuc(p)));
  assert.deepEqual(ketQua.filter((m) => m === GIOI).length, 2, ketQua.join(' | '));
  assert.deepEqual(ketQua.filter((m) => m === 'dang').length, 3, ketQua.join(' | '));
  assert.equal(q.trangThai().filter((s) => s.trang_thai === 'dang-mo').length, 3);
  // A failed open gives its place back at once: with one place more,
  // failing opens one after another never meet the limit, and the place is
  // still there for the next.
  q.datGioiHan(4);
  q.trinhDuyet = hong;
  for (let i = 0; i < 3; i++) assert.match(await ketCuc(q.mo('f', {}), 5000), /khong chay duoc|khong mo duoc/);
  q.trinhDuyet = cham;
  const g = q.mo('g', {});
  g.catch(() => {});
  assert.equal(await ketCuc(q.mo('h', {}), 5000), GIOI.replace('3', '4'));
  while (q.trangThai().find((s) => s.id === 'g')?.trang_thai !== 'dang-mo') await new Promise((r) => setTimeout(r, 10));
  await q.dongHet();
  await Promise.allSettled(mo.concat(g));
  assert.equal(q.soDangMo(), 0, 'every place given back');
});

test('a stop that comes while an open is on its way to the browser ends that open too, at once', async (t) => {
  const d = goc(t);
  const cham = path.join(d, 'cham');
  fs.writeFileSync(cham, '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
  // A SOCKS5 proxy that takes its time over the greeting: the stop comes
  // while the open checks it, before there is a browser to close.
  const net = require('node:net');
  const socks = net.createServer((s) => {
    s.on('error', () => {});
    s.once('data', () => setTimeout(() => s.write(Buffer.from([5, 0])), 300));
  });
  await new Promise((r) => socks.listen(0, '127.0.0.1', r));
  t.after(() => socks.close());
  const { docProxy } = require('../src/chuyen-tiep');
  const q = new QuanLyHoSo({ goc: path.join(d, 'ho-so'), trinhDuyet: cham,
    choDongNhanh: { devtools: 100, sauDevtools: 100, sauTerm: 500, sauKill: 400 } });
  t.after(() => q.gietHetNgay());
  const mo = q.mo('p', { proxy: docProxy(`socks5://127.0.0.1:${socks.address().port}`).proxy });
  mo.catch(() => {});
  await new Promise((r) => setTimeout(r, 100));
  await q.dongHet();
  assert.equal(await ketCuc(mo, 5000), 'may chay dang dung');
  assert.equal(q.trangThai()[0].ly_do, 'may-chay-dung');
  socks.close();
});
