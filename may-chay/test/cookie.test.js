'use strict';
// Cookies out and in (src/cookie.js): a table of imports each format must
// take or refuse whole, and the round trip through real Chromium profiles.
const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { docNhap, viet } = require('../src/cookie');
const { QuanLyHoSo } = require('../src/ho-so');
const { timTrinhDuyet } = require('../src/trinh-duyet');

const BAY_GIO = 1800000000;
const SAU = BAY_GIO + 86400 * 30;
const c = (o) => JSON.stringify([{ name: 'a', value: '1', domain: 'example.com', path: '/', ...o }]);
const tab = (...cot) => cot.join('\t');

// format, data, address, what it must give: a count, or the refusal's text.
const BANG = [
  ['json', c({}), null, 1],
  ['json', c({ domain: '.example.com', hostOnly: false, httpOnly: true, secure: true, sameSite: 'no_restriction',
    expirationDate: SAU }), null, 1],
  ['json', c({ sameSite: 'Lax', session: true, expirationDate: 5 }), null, 1],
  ['json', c({ secure: true, partitionKey: { topLevelSite: 'https://top.example', hasCrossSiteAncestor: false } }), null, 1],
  ['json', '[]', null, 0],
  ['json', '{"name":"a"}', null, /du_lieu JSON phai la mang cookie/],
  ['json', 'khong json', null, /khong phai JSON/],
  ['json', c({ name: '' }), null, /cookie thu 1: ten cookie rong/],
  ['json', c({ name: 'a b' }), null, /cookie thu 1 \("a b"\): ten cookie/],
  ['json', c({ value: 'x;y' }), null, /gia tri co ky tu khong hop le/],
  ['json', c({ value: 'x\ny' }), null, /gia tri co ky tu khong hop le/],
  ['json', c({ value: 'v'.repeat(4096) }), null, /ten va gia tri qua 4096 byte/],
  ['json', c({ domain: 'exa mple.com' }), null, /ten mien khong hop le/],
  ['json', c({ domain: '.com' }), null, /it nhat hai nhan/],
  ['json', c({ domain: '.127.0.0.1' }), null, /it nhat hai nhan/],
  ['json', c({ path: 'khong-gach' }), null, /duong dan phai bat dau/],
  ['json', c({ expirationDate: BAY_GIO - 10 }), null, /han dung da qua/],
  ['json', c({ expirationDate: BAY_GIO + 86400 * 500 }), null, /qua 400 ngay/],
  ['json', c({ expirationDate: '2030' }), null, /expirationDate phai la so/],
  ['json', c({ sameSite: 'none' }), null, /SameSite=None can Secure/],
  ['json', c({ sameSite: 'bat-ky' }), null, /sameSite phai la/],
  ['json', c({ httpOnly: 'true' }), null, /httpOnly phai la true hoac false/],
  ['json', c({ name: '__Host-x', secure: true, domain: '.example.com' }), null, /__Host- can Secure/],
  ['json', c({ name: '__Secure-x' }), null, /__Secure- can Secure/],
  ['json', c({ partitionKey: { topLevelSite: 'https://top.example' } }), null, /phan vung \(partitionKey\) can Secure/],
  ['json', c({ secure: true, partitionKey: { topLevelSite: 'https://top.example/a' } }), null, /topLevelSite phai co dang/],
  ['json', JSON.stringify([{ name: 'a', value: '1', domain: 'x.example' }, { name: 'a', value: '2', domain: 'x.example' }]),
    null, /cookie thu 2 \("a"\): trung voi cookie thu 1/],
  ['json', JSON.stringify(Array.from({ length: 181 }, (_, i) => ({ name: `n${i}`, value: '1', domain: 'd.example' }))),
    null, /cookie thu 181 \("n180"\): qua 180 cookie cho ten mien d.example/],
  ['json', JSON.stringify(Array.from({ length: 3001 }, (_, i) => ({ name: 'n', value: '1', domain: `d${i}.example` }))),
    null, /qua nhieu cookie: 3001, toi da 3000/],
  ['netscape', `# Netscape HTTP Cookie File\n\n${tab('.example.com', 'TRUE', '/', 'TRUE', SAU, 'a', '1')}\n`
    + `${tab('#HttpOnly_example.com', 'FALSE', '/p', 'FALSE', 0, 'b', '2')}\n`, null, 2],
  ['netscape', tab('example.com', 'FALSE', '/', 'FALSE', 0, 'a'), null, /dong 1: can 7 cot/],
  ['netscape', `# x\n${tab('example.com', 'yes', '/', 'FALSE', 0, 'a', '1')}`, null, /dong 2 \("a"\): cot 2 va 4/],
  ['netscape', tab('example.com', 'FALSE', '/', 'FALSE', 'mai', 'a', '1'), null, /han dung phai la so giay nguyen/],
  ['header', 'a=1; b=x y; c=', 'http://127.0.0.1:8080/a', 3],
  ['header', 'Cookie: a=1', 'https://example.com/', 1],
  ['header', 'a=1; =2', 'http://example.com/', /cookie thu 2: moi phan phai co dang ten=gia_tri/],
  ['header', 'a=1', null, /dinh dang header can dia_chi/],
];

test('imports in each format: good ones are taken whole, a bad entry refuses all, naming it and why', () => {
  for (const [dinhDang, duLieu, diaChi, mong] of BANG) {
    const ten = `${dinhDang} ${duLieu.slice(0, 80)}`;
    if (typeof mong === 'number') assert.equal(docNhap(dinhDang, duLieu, diaChi, BAY_GIO).length, mong, ten);
    else assert.throws(() => docNhap(dinhDang, duLieu, diaChi, BAY_GIO), mong, ten);
  }
});

test('each format written is read back the same', () => {
  const ds = docNhap('json', JSON.stringify([
    { name: 'a', value: '1', domain: '.example.com', path: '/', secure: true, httpOnly: true, sameSite: 'no_restriction',
      expirationDate: SAU },
    { name: 'b', value: 'x y', domain: 'example.com', path: '/p', sameSite: 'strict' },
  ]), null, BAY_GIO);
  assert.deepEqual(docNhap('json', viet('json', ds), null, BAY_GIO), ds);
  // Netscape has no SameSite, and whole seconds.
  const khongSameSite = ds.map((x) => ({ ...x, sameSite: undefined }));
  assert.deepEqual(docNhap('netscape', viet('netscape', khongSameSite), null, BAY_GIO), khongSameSite);
});

describe('cookies through real profiles', { skip: !timTrinhDuyet() && 'no Chromium on PATH' }, () => {
  let goc;
  let q;
  let web;
  before(async () => {
    goc = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-cookie-'));
    q = new QuanLyHoSo({ goc: path.join(goc, 'ho-so'), trinhDuyet: timTrinhDuyet() });
    web = http.createServer((yc, tl) => {
      tl.writeHead(200, { 'Content-Type': 'text/html' });
      tl.end(`<script>document.title = document.cookie</script><pre>${yc.headers.cookie || ''}</pre>`);
    });
    await new Promise((r) => web.listen(0, '127.0.0.1', r));
  });
  after(async () => {
    await q.dongHet();
    web.close();
    fs.rmSync(goc, { recursive: true, force: true });
  });

  test('round trip: exported from an open profile, imported into a closed one, seen by a page and a server', async () => {
    const may = '127.0.0.1';
    const han = Math.floor(Date.now() / 1000) + 86400 * 10 + 0.5;
    const vao = [
      { name: 'phien', value: 'bi-mat', domain: may, path: '/', httpOnly: true },
      { name: 'ro', value: 'x y,z', domain: may, path: '/', expirationDate: han, sameSite: 'lax' },
      { name: 'mien', value: '1', domain: '.example.com', hostOnly: false, path: '/', secure: true,
        sameSite: 'no_restriction', expirationDate: han },
      { name: 'chia', value: '2', domain: 'example.com', path: '/a', secure: true, expirationDate: han,
        partitionKey: { topLevelSite: 'https://top.example', hasCrossSiteAncestor: false } },
    ];
    await q.mo('a', { an: true });
    assert.deepEqual(await q.lamCookie('a', 'nhap_cookie', { dinh_dang: 'json', du_lieu: JSON.stringify(vao) }),
      { id: 'a', da_nhap: 4 });
    // A bad import changes nothing, the good entries before it included.
    await assert.rejects(q.lamCookie('a', 'nhap_cookie', { dinh_dang: 'json',
      du_lieu: JSON.stringify([{ name: 'moi', value: '1', domain: may }, { name: 'x', value: ';', domain: may }]) }),
    /cookie thu 2 \("x"\): gia tri/);
    // Nor one the browser would make room for by evicting what it holds:
    // two imports of 100 each for one domain, past its 180.
    const tram = (tien) => JSON.stringify(Array.from({ length: 100 }, (_, i) => ({ name: `${tien}${i}`, value: '1',
      domain: '.day.example', path: '/', expirationDate: han })));
    assert.deepEqual(await q.lamCookie('a', 'nhap_cookie', { dinh_dang: 'json', du_lieu: tram('x') }), { id: 'a', da_nhap: 100 });
    await assert.rejects(q.lamCookie('a', 'nhap_cookie', { dinh_dang: 'json', du_lieu: tram('y') }),
      /cookie thu \d+ \("y\d+"\): trinh duyet khong nhan|trinh duyet se bo cookie/);
    const day = JSON.parse((await q.lamCookie('a', 'xuat_cookie', { dinh_dang: 'json', ten_mien: 'day.example' })).du_lieu);
    assert.deepEqual(day.map((x) => x.name).sort(), JSON.parse(tram('x')).map((x) => x.name).sort(), 'as it was');
    await q.ho.get('a').cdp.send('Storage.clearCookies');
    await q.lamCookie('a', 'nhap_cookie', { dinh_dang: 'json', du_lieu: JSON.stringify(vao) });
    const ra = await q.lamCookie('a', 'xuat_cookie', { dinh_dang: 'json' });
    assert.equal(ra.so, 4);
    const theoTen = Object.fromEntries(JSON.parse(ra.du_lieu).map((x) => [x.name, x]));
    assert.equal(theoTen.phien.httpOnly, true);
    assert.equal(theoTen.phien.hostOnly, true);
    assert.equal(theoTen.ro.expirationDate, han);
    assert.equal(theoTen.mien.domain, '.example.com');
    assert.deepEqual(theoTen.chia.partitionKey, { topLevelSite: 'https://top.example', hasCrossSiteAncestor: false });
    assert.equal(JSON.parse((await q.lamCookie('a', 'xuat_cookie', { dinh_dang: 'json', ten_mien: 'example.com' })).du_lieu).length, 2);
    // Into a closed profile: opened headless for it and closed again. Its
    // session cookies would end with that close, so they are refused there.
    fs.mkdirSync(path.join(goc, 'ho-so', 'b'), { recursive: true });
    await assert.rejects(q.lamCookie('b', 'nhap_cookie', { dinh_dang: 'json', du_lieu: ra.du_lieu }),
      /cookie thu \d \("(phien|chia)"\)|cookie phien/);
    const benLau = JSON.stringify(JSON.parse(ra.du_lieu).filter((x) => !x.session));
    assert.deepEqual(await q.lamCookie('b', 'nhap_cookie', { dinh_dang: 'json', du_lieu: benLau }), { id: 'b', da_nhap: 3 });
    assert.equal(q.trangThai().find((s) => s.id === 'b').trang_thai, 'dong');
    assert.deepEqual(JSON.parse((await q.lamCookie('b', 'xuat_cookie', { dinh_dang: 'json' })).du_lieu).length, 3);
    // And the whole export into the open profile.
    const { devtools } = await q.mo('b', { an: true });
    assert.deepEqual(await q.lamCookie('b', 'nhap_cookie', { dinh_dang: 'json', du_lieu: ra.du_lieu }), { id: 'b', da_nhap: 4 });
    const raB = await q.lamCookie('b', 'xuat_cookie', { dinh_dang: 'json' });
    const sapXep = (s) => JSON.parse(s).sort((x, y) => (x.name < y.name ? -1 : 1));
    assert.deepEqual(sapXep(raB.du_lieu), sapXep(ra.du_lieu), 'the same cookies, field for field');
    // Netscape and header out of the same profile.
    const ns = (await q.lamCookie('b', 'xuat_cookie', { dinh_dang: 'netscape' })).du_lieu;
    assert.match(ns, /^#HttpOnly_127\.0\.0\.1\tFALSE\t\/\tFALSE\t0\tphien\tbi-mat$/m);
    // A page and a server on loopback see them.
    const puppeteer = require('puppeteer-core');
    const trinh = await puppeteer.connect({ browserWSEndpoint: devtools });
    const trang = await trinh.newPage();
    await trang.goto(`http://${may}:${web.address().port}/`);
    assert.equal(await trang.title(), 'ro=x y,z');
    const mayThay = await trang.$eval('pre', (e) => e.textContent);
    assert.deepEqual(mayThay.split('; ').sort(), ['phien=bi-mat', 'ro=x y,z']);
    // A header import for one address, on the open profile.
    await q.lamCookie('b', 'nhap_cookie', { dinh_dang: 'header', du_lieu: 'h1=a; h2=b', dia_chi: `http://${may}:1/` });
    await trang.reload();
    assert.deepEqual((await trang.title()).split('; ').sort(), ['h1=a', 'h2=b', 'ro=x y,z']);
    trinh.disconnect();
    await q.dong('a');
    await q.dong('b');
  });

  test('a closed synced profile: the import runs under its lease and goes up; another machine gets the cookie', async () => {
    const { DongBo } = require('../src/dong-bo');
    const { Kho } = require('../src/kho');
    const { khoiKho } = require('./ho-tro-kho');
    const kho = await khoiKho();
    const may = (ten) => {
      const k = new Kho({ goc: kho.goc, nut: ten, token: 't' });
      const d = new DongBo({ home: path.join(goc, ten), kho: k });
      k.tinDung = d.dung.signal;
      return { d, q: new QuanLyHoSo({ goc: path.join(goc, ten, 'ho-so'), trinhDuyet: timTrinhDuyet(), dongBo: d }) };
    };
    const a = may('may-a');
    const b = may('may-b');
    try {
      const han = Math.floor(Date.now() / 1000) + 86400;
      const duLieu = JSON.stringify([{ name: 'dong', value: 'bo', domain: '127.0.0.1', path: '/', httpOnly: true,
        expirationDate: han }]);
      assert.deepEqual(await a.q.lamCookie('s', 'nhap_cookie', { dinh_dang: 'json', du_lieu: duLieu, dong_bo: true }),
        { id: 's', da_nhap: 1 });
      assert.ok(kho.goi.includes('thue'), 'under a lease');
      // The upload follows the close, in the profile's turn.
      await a.q.xep('s', async () => {});
      const hetHan = Date.now() + 30000;
      while (!(kho.ho.get('s') && kho.ho.get('s').ban.length === 1 && !kho.ho.get('s').thue)) {
        assert.ok(Date.now() < hetHan, 'the profile went up and its lease was given back');
        await new Promise((r) => setTimeout(r, 50));
      }
      const ra = await b.q.lamCookie('s', 'xuat_cookie', { dinh_dang: 'json', dong_bo: true });
      assert.deepEqual(JSON.parse(ra.du_lieu).map((x) => [x.name, x.value, x.httpOnly]), [['dong', 'bo', true]]);
    } finally {
      for (const m of [a, b]) {
        await m.q.dongHet();
        m.d.dungLai();
      }
      await kho.dong();
    }
  });
});
