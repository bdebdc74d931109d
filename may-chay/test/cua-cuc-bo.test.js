'use strict';
// The local door (src/cua-cuc-bo.js) on a real runner process with real
// Chromium, real automation clients and a real proxy: one runner for every
// check. What a web page, another user or a flood can do to it, and what a
// script with the token does through it.
const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { choDen, trungTam } = require('./ho-tro');
const { batTinyproxy, mayChuWeb, MAY_HTTP } = require('./ho-tro-proxy');
const { timTrinhDuyet } = require('../src/trinh-duyet');

const INDEX = path.join(__dirname, '..', 'src', 'index.js');
const chay = promisify(execFile);

// A request to the door: status and parsed body. `dau` replaces the headers.
function hoi(cong, duong, { method = 'GET', dau, than } = {}) {
  return new Promise((resolve, reject) => {
    const yc = http.request({ host: '127.0.0.1', port: cong, path: duong, method, headers: dau, agent: false }, (tl) => {
      let s = '';
      tl.on('data', (d) => { s += d; });
      tl.on('end', () => {
        let d = null;
        try {
          d = JSON.parse(s);
        } catch {
          d = s;
        }
        resolve({ ma: tl.statusCode, d, dau: tl.headers });
      });
    });
    yc.on('error', reject);
    yc.end(than === undefined ? undefined : JSON.stringify(than));
  });
}

describe('the local door', { skip: !timTrinhDuyet() && 'no Chromium on PATH' }, () => {
  const t = { after: (f) => { donDep.push(f); } };
  const donDep = [];
  let tt;
  let home;
  let con;
  let cua;
  let proxy;
  let web;
  const xac = () => ({ Host: `127.0.0.1:${cua.cong}`, Authorization: `Bearer ${cua.token}` });
  const cuaHoi = (duong, tuy = {}) => hoi(cua.cong, duong, { ...tuy, dau: { ...xac(), ...(tuy.dau || {}) } });

  before(async () => {
    tt = await trungTam(t);
    proxy = await batTinyproxy(t);
    web = await mayChuWeb(t, {
      '/': ['text/html', '<title>kv</title>trang'],
      '/cookie': ['text/plain', (yc) => yc.headers.cookie || ''],
    });
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-cua-cuc-bo-'));
    // Another user may pass through the directory: only the file's own mode keeps them out.
    fs.chmodSync(home, 0o711);
    const proxyUrl = `http://${proxy.ten}:${proxy.matKhau}@127.0.0.1:${proxy.cong}`;
    tt.cucBo = (h) => {
      if (h.ho_so === 'cam') return { loi: 'ho so nay khong duoc dung tu cua cuc bo' };
      if (h.ho_so === 'qua-proxy') return { tuy_chon: { proxy: proxyUrl, an: true } };
      return { tuy_chon: { an: true } };
    };
    con = spawn(process.execPath, [INDEX], {
      env: { PATH: process.env.PATH, NODE_PATH: process.env.NODE_PATH || '', KV_TRUNG_TAM_URL: tt.goc,
        KV_NUT: 'nut-thu', KV_TOKEN: 'bi-mat-trung-tam', KV_HOME: home,
        ...(process.env.KV_CUA_DEVTOOLS ? { KV_CUA_DEVTOOLS: process.env.KV_CUA_DEVTOOLS } : {}) },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    con.loi = '';
    con.stderr.on('data', (d) => { con.loi += d; });
    con.het = new Promise((r) => con.once('exit', (ma) => r(ma)));
    const tep = path.join(home, 'cua-cuc-bo.json');
    cua = await choDen(() => {
      try {
        return JSON.parse(fs.readFileSync(tep, 'utf8'));
      } catch {
        return null;
      }
    }, 10000, 'tep cua cuc bo');
  });

  after(async () => {
    if (con.exitCode === null) {
      con.kill('SIGTERM');
      await con.het;
    }
    for (const f of donDep.reverse()) await f();
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('the file: owner-only, a fresh 256-bit token; another user cannot read it', async () => {
    const tep = path.join(home, 'cua-cuc-bo.json');
    assert.equal(fs.statSync(tep).mode & 0o777, 0o600);
    assert.match(cua.token, /^[0-9a-f]{64}$/);
    assert.ok(Number.isInteger(cua.cong) && cua.cong > 0);
    if (process.getuid() === 0) {
      await assert.rejects(chay('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', 'cat', tep]),
        /Permission denied/);
    }
  });

  test('no token, a wrong one, an Origin, another Host, an upgrade: each refused, nothing done', async () => {
    const bang = [
      ['no token', { Host: `127.0.0.1:${cua.cong}` }, 401],
      ['a wrong token', { Host: `127.0.0.1:${cua.cong}`, Authorization: `Bearer ${'0'.repeat(64)}` }, 401],
      ['the token without Bearer', { Host: `127.0.0.1:${cua.cong}`, Authorization: cua.token }, 401],
      ['an Origin, with the token', { ...xac(), Origin: 'http://127.0.0.1:1' }, 403],
      ['Origin null', { ...xac(), Origin: 'null' }, 403],
      ['a rebound name as Host', { ...xac(), Host: `rebind.kv-thu:${cua.cong}` }, 403],
      ['another port', { ...xac(), Host: `127.0.0.1:${cua.cong + 1}` }, 403],
      ['no port', { ...xac(), Host: '127.0.0.1' }, 403],
    ];
    for (const [ten, dau, ma] of bang) {
      for (const [method, duong] of [['GET', '/v1/ho-so'], ['POST', '/v1/ho-so/nan-nhan/mo'], ['OPTIONS', '/v1/ho-so']]) {
        const tl = await hoi(cua.cong, duong, { method, dau, than: method === 'POST' ? {} : undefined });
        assert.equal(tl.ma, ma, `${ten} ${method} ${duong}`);
        for (const k of Object.keys(tl.dau)) assert.doesNotMatch(k, /^access-control-/, `${ten}: no CORS header`);
      }
    }
    // curl, resolving a foreign name to the door as a rebinding page would.
    const { stdout } = await chay('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--resolve',
      `rebind.kv-thu:${cua.cong}:127.0.0.1`, '-H', `Authorization: Bearer ${cua.token}`,
      `http://rebind.kv-thu:${cua.cong}/v1/ho-so`]);
    assert.equal(stdout, '403');
    const ws = await new Promise((r) => {
      const s = net.connect(cua.cong, '127.0.0.1', () => s.write(`GET /v1/ho-so HTTP/1.1\r\nHost: 127.0.0.1:${cua.cong}\r\n`
        + `Authorization: Bearer ${cua.token}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
        + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'));
      let s2 = '';
      s.on('data', (d) => { s2 += d; });
      s.on('close', () => r(s2));
    });
    assert.match(ws, /^HTTP\/1\.1 403/);
    assert.equal(tt.hoiCucBo.filter((h) => h.ho_so === 'nan-nhan').length, 0, 'the central was never asked');
    assert.ok(!fs.existsSync(path.join(home, 'ho-so', 'nan-nhan')));
    assert.equal((await cuaHoi('/v1/phien-ban')).d.ung_dung, 'kestrova-may-chay');
  });

  test('the central decides: a refused profile is not opened, and says why', async () => {
    const tl = await cuaHoi('/v1/ho-so/cam/mo', { method: 'POST', than: {} });
    assert.equal(tl.ma, 409);
    assert.match(tl.d.loi, /trung tam tu choi: ho so nay khong duoc dung tu cua cuc bo/);
    assert.ok(!fs.existsSync(path.join(home, 'ho-so', 'cam')));
    const sai = await cuaHoi('/v1/ho-so/x/mo', { method: 'POST', than: { an: 'co' } });
    assert.equal(sai.ma, 400);
    assert.match(sai.d.loi, /an phai la true hoac false/);
  });

  test('Puppeteer and Playwright open a profile through the door, load a page through its proxy, close it', async () => {
    const puppeteer = require('puppeteer-core');
    const { chromium } = require('playwright-core');
    const mo = await cuaHoi('/v1/ho-so/qua-proxy/mo', { method: 'POST', than: {} });
    assert.equal(mo.ma, 200, JSON.stringify(mo.d));
    assert.equal(mo.d.trang_thai, 'mo');
    assert.match(mo.d.devtools, /^ws:\/\/127\.0\.0\.1:\d+\/devtools\/browser\/[0-9a-f]{64}$/);
    const hoiTT = tt.hoiCucBo.find((h) => h.ho_so === 'qua-proxy');
    assert.equal(hoiTT.lam, 'mo');
    const trinh = await puppeteer.connect({ browserWSEndpoint: mo.d.devtools, defaultViewport: null });
    const trang = await trinh.newPage();
    const tl = await trang.goto(`http://127.0.0.1:${web.cong}/ip`);
    assert.equal(JSON.parse(await tl.text()).ip, MAY_HTTP, 'the page came through the proxy');
    await trang.close();
    trinh.disconnect();
    const pw = await chromium.connectOverCDP(mo.d.devtools);
    const ngu = pw.contexts()[0];
    const p2 = await ngu.newPage();
    await p2.goto(`http://127.0.0.1:${web.cong}/`);
    assert.equal(await p2.title(), 'kv');
    await pw.close();
    // The runner reports it, marked as local.
    await choDen(() => tt.bao.some((b) => b.ho_so.some((s) => s.id === 'qua-proxy' && s.cuc_bo === true
      && s.trang_thai === 'mo')), 5000, 'bao mo cuc bo');
    const ds = await cuaHoi('/v1/ho-so');
    assert.equal(ds.d.ho_so.find((s) => s.id === 'qua-proxy').trang_thai, 'mo');
    const dong = await cuaHoi('/v1/ho-so/qua-proxy/dong', { method: 'POST' });
    assert.equal(dong.d.trang_thai, 'dong');
  });

  test('a page in a real profile, on another loopback origin, reaches nothing through fetch, XHR, a form, a WebSocket or a rebound name', async () => {
    const puppeteer = require('puppeteer-core');
    const mo = await cuaHoi('/v1/ho-so/trang-la/mo', { method: 'POST', than: {} });
    assert.equal(mo.ma, 200, JSON.stringify(mo.d));
    const trinh = await puppeteer.connect({ browserWSEndpoint: mo.d.devtools, defaultViewport: null });
    const trang = await trinh.newPage();
    await trang.goto(`http://127.0.0.1:${web.cong}/`);
    const dich = `http://127.0.0.1:${cua.cong}/v1/ho-so/nan-nhan/mo`;
    const thay = await trang.evaluate(async (dich, cong) => {
      const ra = {};
      try {
        const r = await fetch(dich, { method: 'POST', body: '{}', headers: { Authorization: 'Bearer x' } });
        ra.fetch = r.status;
      } catch (e) {
        ra.fetch = 'loi';
      }
      await fetch(dich, { method: 'POST', mode: 'no-cors', body: '{}' }).catch(() => {});
      ra.xhr = await new Promise((r) => {
        const x = new XMLHttpRequest();
        x.open('GET', `http://127.0.0.1:${cong}/v1/ho-so`);
        x.onload = () => r(x.status);
        x.onerror = () => r('loi');
        x.send();
      });
      ra.ws = await new Promise((r) => {
        const w = new WebSocket(`ws://127.0.0.1:${cong}/v1/ho-so`);
        w.onopen = () => r('mo');
        w.onerror = () => r('loi');
      });
      return ra;
    }, dich, cua.cong);
    assert.deepEqual(thay, { fetch: 'loi', xhr: 'loi', ws: 'loi' });
    // A form post navigates the page to the door: it answers 403.
    await trang.setContent(`<form method="POST" enctype="text/plain" action="${dich}"><input name='{"a":"' value='"}'></form>`);
    const [dh] = await Promise.all([trang.waitForNavigation(), trang.evaluate(() => document.forms[0].submit())]);
    assert.equal(dh.status(), 403);
    // A name of the page's own that resolves to loopback (as after DNS
    // rebinding): the browser sends that name as Host, and no Origin.
    const rebind = await trang.goto(`http://rebind.localhost:${cua.cong}/v1/phien-ban`);
    assert.equal(rebind.status(), 403);
    assert.match(await rebind.text(), /Host khong hop le/);
    trinh.disconnect();
    assert.equal(tt.hoiCucBo.filter((h) => h.ho_so === 'nan-nhan').length, 0, 'the central was never asked');
    assert.ok(!fs.existsSync(path.join(home, 'ho-so', 'nan-nhan')), 'nothing was opened');
    await cuaHoi('/v1/ho-so/trang-la/dong', { method: 'POST' });
  });

  test('a flood of idle connections leaves the door and the runner answering', async () => {
    const ds = [];
    for (let i = 0; i < 700; i++) {
      const s = net.connect(cua.cong, '127.0.0.1');
      s.on('error', () => {});
      ds.push(s);
    }
    await Promise.all(ds.map((s) => new Promise((r) => { s.once('connect', r); s.once('close', r); })));
    const tl = await cuaHoi('/v1/phien-ban');
    assert.equal(tl.ma, 200);
    const kq = await tt.lam({ loai: 'liet_ke' });
    assert.equal(kq.ok, true);
    for (const s of ds) s.destroy();
  });

  test('the limit holds with opens from the door and from the central at once', async () => {
    // Two open already; room for two more; four asked together.
    for (const id of ['g1', 'g2']) assert.equal((await cuaHoi(`/v1/ho-so/${id}/mo`, { method: 'POST', than: {} })).ma, 200);
    tt.giao([], { gioi_han: 4 });
    await choDen(async () => (await cuaHoi('/v1/ho-so')).d.gioi_han === 4, 40000, 'gioi han 4');
    const GIOI = 'da mo toi da 4 ho so tren may nay (gioi han cua trung tam)';
    const tuCua = ['c1', 'c2'].map((id) => cuaHoi(`/v1/ho-so/${id}/mo`, { method: 'POST', than: {} }));
    tt.giao([{ id: 'mo-t1', loai: 'mo', ho_so: 't1', an: true }, { id: 'mo-t2', loai: 'mo', ho_so: 't2', an: true }]);
    const cuaKq = await Promise.all(tuCua);
    await choDen(() => tt.cua('mo-t1').length && tt.cua('mo-t2').length, 40000, 'ket qua trung tam');
    const ketQua = [...cuaKq.map((r) => (r.ma === 200 ? 'mo' : r.d.loi)),
      ...['mo-t1', 'mo-t2'].map((id) => (tt.cua(id)[0].ok ? 'mo' : tt.cua(id)[0].loi))];
    assert.equal(ketQua.filter((k) => k === 'mo').length, 2, ketQua.join(' | '));
    assert.equal(ketQua.filter((k) => k === GIOI).length, 2, ketQua.join(' | '));
    for (const id of ['g1', 'g2', 'c1', 'c2', 't1', 't2']) await cuaHoi(`/v1/ho-so/${id}/dong`, { method: 'POST' });
  });

  test('on the way out the file goes', async () => {
    con.kill('SIGTERM');
    assert.equal(await con.het, 0);
    assert.ok(!fs.existsSync(path.join(home, 'cua-cuc-bo.json')));
  });
});
