'use strict';
// Restoring an old version of a synced profile, against the stand-in central
// server (a real HTTP server on loopback) and the runner's own store client.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { DongBo } = require('../src/dong-bo');
const { Kho } = require('../src/kho');
const { choDen } = require('./ho-tro');

const NGUON = path.resolve(__dirname, '..', '..');
const TOKEN = 'token-khoi-phuc';

async function batTrungTam(t, tmp) {
  const p = spawn('python3', [path.join(NGUON, 'tools', 'trung-tam.py'), '--port', '0', '--quiet',
    '--sync-dir', path.join(tmp, 'kho')], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => p.kill());
  const dong = await new Promise((res, rej) => {
    readline.createInterface({ input: p.stdout }).once('line', res);
    p.once('exit', (ma) => rej(new Error(`the stand-in exited (${ma})`)));
  });
  const goc = dong.match(/http:\/\/127\.0\.0\.1:\d+/)[0];
  const tl = await fetch(`${goc}/api/may-chay/dang-ky`, { method: 'POST', body: JSON.stringify({ nut: 'a', token: TOKEN }) });
  assert.equal(tl.status, 200);
  return goc;
}

test('restore: an old version becomes the latest, on another machine too, nothing lost on the way', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-khoi-phuc-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const goc = await batTrungTam(t, tmp);
  const may = (ten) => {
    const d = new DongBo({ home: path.join(tmp, ten), kho: new Kho({ goc, nut: ten, token: TOKEN }) });
    t.after(() => d.dungLai());
    return { d, hs: path.join(tmp, ten, 'ho-so', 'hs') };
  };
  const doc = (hs) => fs.readFileSync(path.join(hs, 'Default', 'Cookies'), 'utf8');
  const viet = (hs, chu) => {
    fs.mkdirSync(path.join(hs, 'Default'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(hs, 'Default', 'Cookies'), chu, { mode: 0o600 });  // as the browser writes it
  };
  const a = may('a');
  // Versions 1, 2, 3 from machine a, as after three browser sessions.
  for (const chu of ['mot', 'hai', 'ba']) {
    await a.d.truocMo('hs', a.hs);
    viet(a.hs, chu);
    await a.d.taiLen('hs', a.hs);
    await a.d.traThue('hs');
  }
  const b = may('b');
  await b.d.truocMo('hs', b.hs);
  await b.d.traThue('hs');
  assert.equal(doc(b.hs), 'ba');
  // b's copy changed outside sync: the restore keeps it aside.
  viet(b.hs, 'sua tren b');

  const cases = [
    // case, action, what it gives (an error text, or a check of the result)
    ['a version the server does not keep', () => b.d.khoiPhucBan('hs', b.hs, 99), /khong co phien ban 99/],
    ['an answer that carries another version (stale or replayed)', async () => {
      const banSo = b.d.kho.banSo;
      b.d.kho.banSo = (id, v) => banSo.call(b.d.kho, id, v - 1);
      try {
        return await b.d.khoiPhucBan('hs', b.hs, 2);
      } finally {
        b.d.kho.banSo = banSo;
      }
    }, /tra phien ban 1 thay vi phien ban 2/],
    ['while another machine holds the lease', async () => {
      await a.d.layThue('hs');
      try {
        return await b.d.khoiPhucBan('hs', b.hs, 2);
      } finally {
        await a.d.traThue('hs');
      }
    }, /dang mo tren may khac \(a\)/],
    ['version 2, with b\'s own change kept aside', () => b.d.khoiPhucBan('hs', b.hs, 2), (kq) => {
      assert.deepEqual([kq.phien_ban, kq.tu_phien_ban], [4, 2]);
      assert.equal(doc(b.hs), 'hai');
      assert.equal(doc(kq.ban_giu), 'sua tren b');
    }],
    ['version 1 again, nothing local to keep', () => b.d.khoiPhucBan('hs', b.hs, 1), (kq) => {
      assert.deepEqual([kq.phien_ban, kq.ban_giu], [5, undefined]);
      assert.equal(doc(b.hs), 'mot');
    }],
  ];
  for (const [ten, lam, mong] of cases) {
    if (mong instanceof RegExp) {
      await assert.rejects(lam(), mong, ten);
    } else {
      mong(await lam());
    }
  }
  // The versions in between stay in the history.
  const ls = await (await fetch(`${goc}/api/ho-so/hs/lich-su`)).json();
  assert.deepEqual(ls.ban.map((v) => [v.phien_ban, v.so_tep]), [[5, 1], [4, 1], [3, 1], [2, 1], [1, 1]]);
  assert.equal(ls.ban[1].kich_thuoc, 'hai'.length);
  // Machine a opens the restored version, and may go back to 3.
  await a.d.truocMo('hs', a.hs);
  await a.d.traThue('hs');
  assert.equal(doc(a.hs), 'mot');
  assert.equal((await a.d.khoiPhucBan('hs', a.hs, 3)).phien_ban, 6);
  assert.equal(doc(a.hs), 'ba');
  assert.ok(!fs.existsSync(path.join(tmp, 'a', 'xung-dot')), 'a had nothing of its own to keep');

  // A collection just before the commit, keeping only the latest version:
  // version 2's chunks, stored and fetched longer ago than the grace, are
  // kept only because the restore was told they are present.
  const thu = (than) => fetch(`${goc}/api/thu/dong-bo`, { method: 'POST', body: JSON.stringify(than) });
  await thu({ an_han: 2 });
  await new Promise((r) => setTimeout(r, 2500));
  const chot = a.d.kho.chot;
  a.d.kho.chot = async (...doi) => {
    await thu({ giu_ban: 1, giu_ngay: 0, don: true });
    return chot.apply(a.d.kho, doi);
  };
  try {
    assert.equal((await a.d.khoiPhucBan('hs', a.hs, 2)).phien_ban, 7);
  } finally {
    a.d.kho.chot = chot;
  }
  const c = may('c');
  await c.d.truocMo('hs', c.hs);
  await c.d.traThue('hs');
  assert.equal(doc(c.hs), 'hai');
});

test('a restore that fails lets the changes waiting to go up go on', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-khoi-phuc-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const goc = await batTrungTam(t, tmp);
  const thu = (than) => fetch(`${goc}/api/thu/dong-bo`, { method: 'POST', body: JSON.stringify(than) });
  // A long back-off: only a loop started again uploads within the wait below.
  const d = new DongBo({ home: path.join(tmp, 'a'), kho: new Kho({ goc, nut: 'a', token: TOKEN }),
    luiTaiLen: { goc: 60000, tran: 60000 } });
  t.after(() => d.dungLai());
  const hs = path.join(tmp, 'a', 'ho-so', 'hs');
  const viet = (chu) => {
    fs.mkdirSync(path.join(hs, 'Default'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(hs, 'Default', 'Cookies'), chu, { mode: 0o600 });
  };
  let hang = Promise.resolve();
  const xep = (fn) => {
    const sau = hang.then(fn, fn);
    hang = sau.catch(() => {});
    return sau;
  };
  await d.truocMo('hs', hs);
  viet('mot');
  await d.taiLen('hs', hs);
  await d.traThue('hs');
  await d.truocMo('hs', hs);
  viet('hai');
  // The session's upload meets an outage and waits to try again.
  await thu({ tra_ma: 503 });
  const choLai = new Promise((res) => d.on('tien-do', (id, td) => { if (td.giai_doan === 'cho-tai-len') res(); }));
  d.sauThoat('hs', hs, xep);
  await choLai;
  await thu({ tra_ma: null });
  await assert.rejects(xep(() => d.khoiPhucBan('hs', hs, 99)), /khong co phien ban 99/);
  await choDen(async () => (await (await thu({})).json()).ho_so.hs.phien_ban === 2, 10000, 'phien ban 2');
  // The runner journals the commit after the server has it: wait for that too.
  await choDen(async () => d.nhatKy.lay('hs').phien_ban === 2, 10000, 'nhat ky phien ban 2');
  assert.equal(d.nhatKy.lay('hs').cho_tai_len, false);
});
