'use strict';
// The store's layout for small files and the transfers in flight: pieces
// below 128 KiB go up in packs, equal content once, a change to one
// small file sends one new pack; transfers are sized by bytes, not count.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DongBo, moGoiManifest } = require('../src/dong-bo');
const { Kho, goiNhiPhan } = require('../src/kho');
const { taoKhoa, moKhuc } = require('../src/ma-hoa');
const { tachGoi, GOI_CO } = require('../src/dong-bo/goi');
const { khoiKho } = require('./ho-tro-kho');
const { BoDem } = require('../src/bo-dem');

const ID = 'hs';
const ngauNhien = (n, hat) => {
  const c = crypto.createCipheriv('aes-256-ctr', crypto.createHash('sha256').update(hat).digest(), Buffer.alloc(16));
  return Buffer.concat([c.update(Buffer.alloc(n)), c.final()]);
};

async function batDau(t) {
  const kb = { kho: await khoiKho(), tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'kv-goi-')), truyen: [] };
  t.after(async () => {
    await kb.kho.dong();
    fs.rmSync(kb.tmp, { recursive: true, force: true });
  });
  kb.may = (ten, them = {}) => {
    const home = path.join(kb.tmp, ten);
    // Every transfer recorded: method, bytes, and how many were under way.
    let dang = 0;
    const nhiPhanFn = async (url, opts) => {
      dang++;
      const ghi = { lam: opts.method || 'GET', byte: opts.body ? [].concat(opts.body).reduce((s, b) => s + b.length, 0) : 0, dang };
      // The memory behind the bytes: the ciphertext sent, the body received.
      ghi.ab = opts.body ? [].concat(opts.body).reduce((a, b) => (b.length > a.length ? b : a)).buffer : null;
      kb.truyen.push(ghi);
      try {
        const tl = await goiNhiPhan(url, opts);
        if (ghi.lam === 'GET') [ghi.byte, ghi.ab] = [tl.body.length, tl.body.buffer];
        return tl;
      } finally {
        dang--;
      }
    };
    // The long way unless asked: these tests count the transfers.
    const kho = new Kho({ goc: kb.kho.goc, nut: `may-${ten}`, token: 't', nhiPhanFn, kemToiDa: -1, ...them });
    const d = new DongBo({ home, kho });
    t.after(() => d.dungLai());
    return { d, thuMuc: path.join(home, 'ho-so', ID) };
  };
  kb.manifest = (n) => {
    const khoa = taoKhoa(Buffer.from(kb.kho.ho.get(ID).khoa, 'base64'));
    return { khoa, m: JSON.parse(moGoiManifest(khoa, Buffer.from(kb.kho.ho.get(ID).ban[n - 1], 'base64'), ID, n)) };
  };
  kb.dem = (lam) => {
    const ds = kb.truyen.splice(0).filter((x) => x.lam === lam);
    return { so: ds.length, byte: ds.reduce((s, x) => s + x.byte, 0) };
  };
  return kb;
}

function viet(thuMuc, tep) {
  for (const [d, noi] of Object.entries(tep)) {
    fs.mkdirSync(path.dirname(path.join(thuMuc, d)), { recursive: true });
    fs.writeFileSync(path.join(thuMuc, d), noi);
  }
}

async function phien(m, tep) {
  await m.d.truocMo(ID, m.thuMuc);
  viet(m.thuMuc, tep);
  await m.d.taiLen(ID, m.thuMuc);
  await m.d.traThue(ID);
}

test('small files go up in packs: equal content once, one change one new pack, read back whole', async (t) => {
  const kb = await batDau(t);
  const a = kb.may('a');
  const b = kb.may('b');
  const tep = {};
  let tong = 0;
  for (let i = 0; i < 300; i++) {
    tep[`Default/IndexedDB/${i}.ldb`] = ngauNhien(1024 + ((i * 7919) % (40 * 1024)), `nho ${i}`);
    tong += tep[`Default/IndexedDB/${i}.ldb`].length;
  }
  tep['Default/Local Storage/a'] = Buffer.from('the same bytes in two files');
  tep['Default/Local Storage/b'] = Buffer.from('the same bytes in two files');
  // A large file: its last piece is small and packed too.
  tep['Default/History'] = ngauNhien(3 * 1024 * 1024 + 999, 'lon');
  await phien(a, tep);
  const len = kb.dem('PUT');
  const { khoa, m } = kb.manifest(1);
  assert.equal(m.dang, 2);
  const goi = Object.entries(m.goi);
  // About one object per GOI_CO of small files, not one per file.
  assert.ok(goi.length <= Math.ceil(tong / GOI_CO) + 1, `${goi.length} packs for ${tong} bytes`);
  // The packs, and the large file's chunks above the pack threshold.
  assert.ok(len.so <= goi.length + Math.ceil(tep['Default/History'].length / (128 * 1024)), `${len.so} objects stored`);
  const thanh = goi.flatMap(([, ds]) => ds.map(([x]) => x));
  assert.equal(new Set(thanh).size, thanh.length, 'a member stored twice');
  const ab = m.tep.filter((x) => x.d.startsWith('Default/Local Storage/')).map((x) => x.k[0][0]);
  assert.equal(ab[0], ab[1]);
  // Every pack is whole and its members are what their names say.
  for (const [p, ds] of goi) {
    assert.equal(tachGoi(khoa, p, ds, moKhuc(khoa, p, kb.kho.khuc.get(`${ID}/${p}`))).length, ds.length);
  }

  await b.d.truocMo(ID, b.thuMuc);
  await b.d.traThue(ID);
  for (const [d, noi] of Object.entries(tep)) assert.ok(fs.readFileSync(path.join(b.thuMuc, d)).equals(noi), d);
  assert.equal(kb.dem('GET').so, len.so, 'each object stored comes down once');

  // One small file changed: one new pack goes up, the others stay.
  const doi = { 'Default/IndexedDB/17.ldb': ngauNhien(5000, 'doi') };
  await phien(a, doi);
  const sau = kb.dem('PUT');
  assert.equal(sau.so, 1, 'objects stored for one small change');
  assert.ok(sau.byte < 5000 + 1024, `${sau.byte} bytes for one small change`);
  const m2 = kb.manifest(2).m;
  assert.equal(Object.keys(m2.goi).length, goi.length + 1);
  // An unchanged session commits nothing, and the other machine takes down only the new pack.
  await phien(a, {});
  assert.equal(kb.kho.ho.get(ID).ban.length, 2);
  await b.d.truocMo(ID, b.thuMuc);
  await b.d.traThue(ID);
  assert.deepEqual(kb.dem('GET').so, 1);
  assert.ok(fs.readFileSync(path.join(b.thuMuc, 'Default/IndexedDB/17.ldb')).equals(doi['Default/IndexedDB/17.ldb']));
});

test('packs the store lost are made again or packed anew; a lost cache packs anew; each version reads back whole', async (t) => {
  const kb = await batDau(t);
  const a = kb.may('a');
  const tep = {};
  for (let i = 0; i < 40; i++) tep[`f/${i}`] = ngauNhien(30 * 1024, `c ${i}`);
  await phien(a, tep);
  const b = kb.may('b');
  const kiem = async (n) => {
    fs.rmSync(b.thuMuc, { recursive: true, force: true });
    await b.d.truocMo(ID, b.thuMuc);
    await b.d.traThue(ID);
    for (const [d, noi] of Object.entries(tep)) assert.ok(fs.readFileSync(path.join(b.thuMuc, d)).equals(noi), `${n}: ${d}`);
  };
  // The store lost every pack (the versions naming them collected): the
  // packs whose members are all here are made again, the one whose member
  // changed is packed anew.
  for (const k of [...kb.kho.khuc.keys()]) kb.kho.khuc.delete(k);
  kb.kho.ho.get(ID).ban.length = 0;
  a.d.nhatKy.dat(ID, { phien_ban: 0 });
  tep['f/0'] = ngauNhien(30 * 1024, 'moi');
  await phien(a, { 'f/0': tep['f/0'] });
  await kiem(1);
  // The cache lost: everything small is packed anew.
  fs.rmSync(a.d.tepBoNho(ID));
  tep['f/1'] = ngauNhien(30 * 1024, 'moi 2');
  await phien(a, { 'f/1': tep['f/1'] });
  await kiem(2);
});

test('transfers at once: many small ones, fewer large ones, bounded by bytes in flight', async (t) => {
  const kb = await batDau(t);
  const tep = {};
  // Objects of 64 KiB (the smallest cut) or more: 256 KiB in flight holds
  // at most five at once (a last, smaller pack may add one).
  for (let i = 0; i < 48; i++) tep[`nho/${i}`] = ngauNhien(200 * 1024, `v ${i}`);
  const a = kb.may('a', { byteBay: 256 * 1024 });
  await phien(a, tep);
  const len = kb.truyen.splice(0).filter((x) => x.lam === 'PUT');
  assert.ok(Math.max(...len.map((x) => x.dang)) <= 6, 'more bytes in flight than allowed');
  // The same few buffers carry every transfer, not one each that only a
  // full collection frees (bo-dem.js); one more now and then, for an object
  // larger than any free one.
  const moiLan = (ds) => new Set(ds.map((x) => x.ab)).size <= 2 * Math.max(...ds.map((x) => x.dang)) + 2;
  assert.ok(moiLan(len), 'a new buffer for each chunk sent');
  const b = kb.may('b');
  await b.d.truocMo(ID, b.thuMuc);
  await b.d.traThue(ID);
  const ve = kb.truyen.splice(0).filter((x) => x.lam === 'GET');
  assert.ok(Math.max(...ve.map((x) => x.dang)) > 4, 'downloads of small objects held to a few at once');
  assert.ok(moiLan(ve), 'a new buffer for each body received');
  for (const [d, noi] of Object.entries(tep)) assert.ok(fs.readFileSync(path.join(b.thuMuc, d)).equals(noi), d);
  // The downloads keep to the bytes in flight too.
  const c = kb.may('c', { byteBay: 256 * 1024 });
  await c.d.truocMo(ID, c.thuMuc);
  await c.d.traThue(ID);
  const veC = kb.truyen.splice(0).filter((x) => x.lam === 'GET');
  assert.ok(Math.max(...veC.map((x) => x.dang)) <= 6, 'more bytes in flight than allowed, coming down');
  for (const [d, noi] of Object.entries(tep)) assert.ok(fs.readFileSync(path.join(c.thuMuc, d)).equals(noi), d);
});

test('an object the store gives back damaged is never written: chunk or pack, the open fails', async (t) => {
  const kb = await batDau(t);
  const a = kb.may('a');
  const tep = { lon: ngauNhien(600 * 1024, 'lon'), 'nho/1': ngauNhien(3000, 'n1'), 'nho/2': ngauNhien(3000, 'n2') };
  await phien(a, tep);
  const { m } = kb.manifest(1);
  const goi = new Set(Object.keys(m.goi || {}));
  assert.ok(goi.size > 0, 'the small files went up in a pack');
  for (const [laGoi, ten] of [[false, 'a chunk'], [true, 'a pack']]) {
    await t.test(ten, async () => {
      const k = [...kb.kho.khuc.keys()].find((x) => goi.has(x.split('/')[1]) === laGoi);
      const cu = kb.kho.khuc.get(k);
      const hong = Buffer.from(cu);
      hong[hong.length - 1] ^= 1;
      kb.kho.khuc.set(k, hong);
      const b = kb.may(`b-${laGoi}`, { soLanThu: 1 });
      await assert.rejects(b.d.truocMo(ID, b.thuMuc), /hong|sai noi dung/);
      assert.ok(!fs.existsSync(b.thuMuc), 'a copy was put in place');
      kb.kho.khuc.set(k, cu);
    });
  }
});

test('lent buffers: used again once given back, never lent twice at once, kept within their bound', () => {
  const dem = new BoDem(256 * 1024);
  const a = dem.muon(100 * 1024);
  assert.equal(a.length, 100 * 1024);
  dem.tra(a);
  // Given back twice, or a buffer it never lent: a second holder of the
  // same memory would overwrite the first one's bytes.
  dem.tra(a);
  dem.tra(Buffer.alloc(100 * 1024));
  const [b, c] = [dem.muon(90 * 1024), dem.muon(90 * 1024)];
  assert.equal(b.buffer, a.buffer, 'a buffer given back is used again');
  assert.notEqual(c.buffer, b.buffer, 'one buffer lent twice');
  assert.equal(dem.muon(200 * 1024).length, 200 * 1024, 'a larger one is made when none fits');
  // Kept for reuse up to the bound, the rest left to the collector.
  const lon = [dem.muon(200 * 1024), dem.muon(200 * 1024)];
  for (const x of lon) dem.tra(x);
  assert.ok(dem.giu <= 256 * 1024, `${dem.giu} bytes kept`);
});

test('compression before encryption: kept where it saves a tenth, raw otherwise; every way a compressed chunk can lie is refused', () => {
  const { maHoa, tenKhuc, niemKhuc, KEM_NEN } = require('../src/ma-hoa');
  const zlib = require('node:zlib');
  const khoa = taoKhoa(crypto.randomBytes(32));
  const hang = Buffer.from('INSERT INTO urls VALUES (1, "https://example.com/", "Example", 3);\n'.repeat(6000));
  const cases = [
    // name, bytes, stored compressed
    ['database rows', hang, true],
    ['random bytes', ngauNhien(300 * 1024, 'r'), false],
    ['random with a compressible head: the middle sample says raw', Buffer.concat([hang.subarray(0, 20000), ngauNhien(300 * 1024, 'm')]), false],
    ['a few bytes', Buffer.from('{"a":1}'), false],
  ];
  // Sealed into lent buffers too, each used again for the next (what an upload does).
  const dem = new BoDem(1 << 20);
  for (const [ten, ban, nen] of cases) {
    const k = tenKhuc(khoa, ban);
    const goi = Buffer.concat(niemKhuc(khoa, ban, k));
    assert.equal(goi.length < ban.length * 0.9, nen, ten);
    assert.ok(moKhuc(khoa, k, goi, ban.length).equals(ban), ten);
    const phan = niemKhuc(khoa, ban, k, dem);
    assert.ok(moKhuc(khoa, k, Buffer.concat(phan), ban.length).equals(ban), `${ten}, into a lent buffer`);
    dem.tra(phan[1]);
  }
  // Sealed raw by a runner from before compression: read as it always was.
  const k = tenKhuc(khoa, hang);
  assert.ok(moKhuc(khoa, k, maHoa(khoa, hang, k)).equals(hang));
  const loi = [
    // name, sealed bytes, refusal
    ['compressed other bytes under the name', maHoa(khoa, zlib.brotliCompressSync(Buffer.from('khac')), k + KEM_NEN), /sai noi dung/],
    ['opens into more than the chunk holds', maHoa(khoa, zlib.brotliCompressSync(Buffer.alloc(hang.length + 1)), k + KEM_NEN), /khong giai nen duoc/],
    ['not a compressed stream', maHoa(khoa, Buffer.from('not brotli at all'), k + KEM_NEN), /khong giai nen duoc/],
    ['raw bytes passed off as compressed', maHoa(khoa, hang, `${k} other`), /khong giai ma duoc/],
  ];
  for (const [ten, goi, mau] of loi) assert.throws(() => moKhuc(khoa, k, goi, hang.length), mau, ten);
});

test('a pack whose listing does not match its bytes is refused, member by member', () => {
  // The pack's own name holds; a listing made wrong by its writer does not.
  const { tenKhuc } = require('../src/ma-hoa');
  const khoa = taoKhoa(crypto.randomBytes(32));
  const [x, y] = [ngauNhien(100, 'x'), ngauNhien(100, 'y')];
  const ban = Buffer.concat([x, y]);
  const p = tenKhuc(khoa, ban);
  const [tx, ty] = [tenKhuc(khoa, x), tenKhuc(khoa, y)];
  assert.deepEqual(tachGoi(khoa, p, [[tx, 100], [ty, 100]], ban).map(([t]) => t), [tx, ty]);
  const cases = [
    ['members in another order', [[ty, 100], [tx, 100]], /thanh vien .* sai noi dung/],
    ['lengths shifted', [[tx, 90], [ty, 110]], /thanh vien .* sai noi dung/],
    ['a member left out', [[tx, 100]], /dai 200, manifest ghi 100/],
  ];
  for (const [ten, ds, mau] of cases) assert.throws(() => tachGoi(khoa, p, ds, ban), mau, ten);
});

test('the manifest is compressed too, and one sealed raw still reads', async (t) => {
  const { niemManifest, kemManifest } = require('../src/dong-bo/chung');
  const { maHoa } = require('../src/ma-hoa');
  const khoa = taoKhoa(crypto.randomBytes(32));
  const chu = JSON.stringify({ thu_muc: [], tep: Array.from({ length: 500 }, (_, i) => ({ d: `Default/IndexedDB/${i}.ldb`, m: 384, t: 1, n: 0, k: [] })) });
  const goi = niemManifest(khoa, chu, ID, 3);
  assert.ok(goi.length < chu.length / 4, `${goi.length} sealed bytes for ${chu.length}`);
  assert.equal(moGoiManifest(khoa, goi, ID, 3), chu);
  assert.throws(() => moGoiManifest(khoa, goi, ID, 4));
  assert.equal(moGoiManifest(khoa, maHoa(khoa, Buffer.from(chu), kemManifest(ID, 3)), ID, 3), chu);
});

test('a small change goes up inside its commit; the long way when it is large, the store lost a chunk, or the server takes none', async (t) => {
  const kb = await batDau(t);
  const a = kb.may('a', { kemToiDa: 1024 * 1024 });
  const b = kb.may('b');
  const tep = { 'Default/History': ngauNhien(600 * 1024, 'h') };
  for (let i = 0; i < 20; i++) tep[`Default/IndexedDB/${i}.ldb`] = ngauNhien(20 * 1024, `i ${i}`);
  const goi = () => kb.kho.goi.splice(0).filter((x) => !['thue', 'tra', 'ban'].includes(x));
  const kiem = async (buoc) => {
    fs.rmSync(b.thuMuc, { recursive: true, force: true });
    await b.d.truocMo(ID, b.thuMuc);
    await b.d.traThue(ID);
    for (const [d, noi] of Object.entries(tep)) assert.ok(fs.readFileSync(path.join(b.thuMuc, d)).equals(noi), `${buoc}: ${d}`);
    kb.kho.goi.length = 0;
  };
  const doi = async (moi) => {
    Object.assign(tep, moi);
    kb.truyen.length = 0;
    await phien(a, moi);
    return goi();
  };
  // A first upload within the limit: one call, no check, no transfer.
  assert.deepEqual(await doi(tep), ['chot-kem']);
  assert.equal(kb.truyen.length, 0);
  await kiem('first');
  // One small file: its new pack alone rides in the commit.
  const truoc = kb.kho.daKem;
  assert.deepEqual(await doi({ 'Default/IndexedDB/3.ldb': ngauNhien(20 * 1024, 'moi') }), ['chot-kem']);
  assert.equal(kb.kho.daKem - truoc, 1);
  await kiem('small');
  // The store lost a chunk the cache still names: the commit is refused, and
  // every name is checked and the lost one sent before the commit.
  const mat = `${ID}/${kb.manifest(2).m.tep.find((x) => x.d === 'Default/History').k[0][0]}`;
  kb.kho.khuc.delete(mat);
  // (The new pack was stored by the refused commit: only the lost chunk is sent.)
  const ds = await doi({ 'Default/IndexedDB/4.ldb': ngauNhien(20 * 1024, 'moi 4') });
  assert.deepEqual([ds[0], ds[1], ds[ds.length - 1]], ['chot-kem', 'can', 'chot']);
  assert.deepEqual(ds.filter((x) => x === 'PUT kho'), ['PUT kho']);
  assert.ok(kb.kho.khuc.has(mat));
  await kiem('lost');
  // Larger than a commit carries: checked and sent beside it.
  const lon = await doi({ 'Default/History': ngauNhien(1200 * 1024, 'h2') });
  assert.equal(lon[0], 'can');
  assert.equal(lon[lon.length - 1], 'chot');
  assert.ok(!lon.includes('chot-kem'));
  await kiem('large');
  // A server that wants a body's length first: the commit sent as the
  // snapshot went is refused, that close goes the long way, and the next
  // sends its commit whole.
  kb.kho.canDai = true;
  assert.deepEqual(await doi({ 'Default/IndexedDB/7.ldb': ngauNhien(20 * 1024, 'moi 7') }), ['can', 'PUT kho', 'chot']);
  assert.deepEqual(await doi({ 'Default/IndexedDB/8.ldb': ngauNhien(20 * 1024, 'moi 8') }), ['chot-kem']);
  await kiem('length');
  kb.kho.canDai = false;
  // A server that takes no chunks in a commit: asked once, then never again.
  kb.kho.khongKem = true;
  assert.deepEqual(await doi({ 'Default/IndexedDB/5.ldb': ngauNhien(20 * 1024, 'moi 5') }), ['can', 'PUT kho', 'chot']);
  assert.deepEqual(await doi({ 'Default/IndexedDB/6.ldb': ngauNhien(20 * 1024, 'moi 6') }), ['can', 'PUT kho', 'chot']);
  await kiem('none');
});
