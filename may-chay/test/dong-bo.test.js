'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { chiaBuffer, chiaTep, KHUC } = require('../src/chia-khuc');
const { boQua, chup } = require('../src/chup');
const { taoKhoa, tenKhuc, maHoa, moKhuc } = require('../src/ma-hoa');
const { NhatKy } = require('../src/nhat-ky');
const { duongAnToan } = require('../src/dong-bo');

// Pseudo-random bytes from a seed, the same on every run (AES-CTR keystream).
function ngauNhienTuHat(n, hat) {
  const khoa = crypto.createHash('sha256').update(hat).digest();
  const c = crypto.createCipheriv('aes-256-ctr', khoa, Buffer.alloc(16));
  return Buffer.concat([c.update(Buffer.alloc(n)), c.final()]);
}

function cuoi(lens) {
  let s = 0;
  return lens.map((d) => (s += d));
}

test('chunker: sizes within bounds, cuts stable under edits elsewhere', () => {
  const goc = ngauNhienTuHat(16 * 1024 * 1024, 'goc');
  const lens = chiaBuffer(goc);
  assert.equal(lens.reduce((a, b) => a + b, 0), goc.length);
  for (const d of lens.slice(0, -1)) assert.ok(d >= KHUC.nhoNhat && d <= KHUC.lonNhat, `chunk of ${d} bytes`);
  const tb = goc.length / lens.length;
  assert.ok(tb > 0.6 * KHUC.trungBinh && tb < 1.6 * KHUC.trungBinh, `average ${tb}`);
  const catGoc = cuoi(lens);
  const cases = [
    // name, edited buffer, offset added to the original cut points, cuts allowed to differ
    ['insertion at the start', Buffer.concat([Buffer.from('chen vao dau tep'), goc]), 16, 1],
    ['one byte changed in the middle', (() => { const b = Buffer.from(goc); b[8e6] ^= 1; return b; })(), 0, 1],
    ['1 MiB appended', Buffer.concat([goc, ngauNhienTuHat(1 << 20, 'them')]), 0, 1],
  ];
  for (const [ten, buf, lech, choPhep] of cases) {
    const moi = new Set(cuoi(chiaBuffer(buf)));
    const mat = catGoc.filter((c) => !moi.has(c + lech));
    assert.ok(mat.length <= choPhep, `${ten}: ${mat.length} of ${catGoc.length} cuts moved`);
  }
});

test('chunker: reading a file in pieces gives the same chunks as the whole buffer', async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-chia-'));
  const buf = ngauNhienTuHat(6 * 1024 * 1024 + 123, 'tep');
  fs.writeFileSync(path.join(tmp, 'a'), buf);
  const khuc = [];
  await chiaTep(path.join(tmp, 'a'), async (b) => { khuc.push(Buffer.from(b)); });
  assert.deepEqual(khuc.map((b) => b.length), chiaBuffer(buf));
  assert.ok(Buffer.concat(khuc).equals(buf));
  fs.rmSync(tmp, { recursive: true });
});

test('chunker: the WebAssembly scan cuts where the plain loop does, however the bytes arrive', () => {
  const { Cat, coWasm } = require('../src/chia-khuc');
  assert.ok(coWasm(), 'the WebAssembly scan did not load');
  const nho = { nhoNhat: 64, trungBinh: 256, lonNhat: 1024 };
  const cases = [
    // name, bytes, sizes, pieces the plain loop is fed
    ['default sizes across read buffers', ngauNhienTuHat(9 * 1024 * 1024 + 77, 'wasm'), KHUC, [1 << 20, 3, 777777]],
    ['small sizes, thousands of cuts', ngauNhienTuHat(1 << 20, 'nho'), nho, [1, 1000, 65536]],
    ['all zeros: every chunk the largest', Buffer.alloc(5 * 1024 * 1024), KHUC, [4 << 20]],
  ];
  for (const [ten, buf, co, phan] of cases) {
    const c = new Cat(co);
    const mong = [];
    for (let tu = 0, k = 0; tu < buf.length; tu += phan[k++ % phan.length]) {
      mong.push(...c.an(buf.subarray(tu, tu + phan[k % phan.length])));
    }
    mong.push(...c.het());
    assert.deepEqual(chiaBuffer(buf, co), mong, ten);
  }
});

test('exclusion list', () => {
  const cases = [
    ['Default/Cookies', false],
    ['Default/Local Storage/leveldb/000003.log', false],
    ['Default/IndexedDB/https_a.b_0.indexeddb.leveldb/000005.ldb', false],
    ['Local State', false],
    ['Default/Cache/Cache_Data/data_0', true],
    ['Default/Code Cache/js/index', true],
    ['Default/GPUCache/data_1', true],
    ['GrShaderCache/data_0', true],
    ['GraphiteDawnCache/data_0', true],
    ['Default/DawnWebGPUCache/index', true],
    ['ShaderCache/data_0', true],
    ['Crashpad/reports/x.dmp', true],
    ['BrowserMetrics/BrowserMetrics-1.pma', true],
    ['SingletonLock', true],
    ['SingletonSocket', true],
    ['SingletonCookie', true],
    ['DevToolsActivePort', true],
    ['Default/Local Storage/leveldb/LOCK', true],
    ['Default/Service Worker/ScriptCache/index', true],
    ['Default/Cachexyz', false],
  ];
  for (const [duong, bo] of cases) assert.equal(boQua(duong), bo, duong);
});

test('chunk encryption: round trip, and any change refused', () => {
  const khoa = taoKhoa(crypto.randomBytes(32));
  const ban = ngauNhienTuHat(5000, 'khuc');
  const ten = tenKhuc(khoa, ban);
  const goi = maHoa(khoa, ban, ten);
  assert.ok(moKhuc(khoa, ten, goi).equals(ban));
  assert.equal(goi.indexOf(ban.subarray(0, 64)), -1, 'plaintext visible in the sealed chunk');
  const lat = Buffer.from(goi);
  lat[100] ^= 1;
  const khac = tenKhuc(khoa, Buffer.from('khac'));
  const cases = [
    ['flipped byte', ten, lat],
    ['truncated', ten, goi.subarray(0, goi.length - 1)],
    ['too short', ten, goi.subarray(0, 10)],
    ['another chunk under this name', ten, maHoa(khoa, Buffer.from('khac'), khac)],
    ['right bytes, wrong key', ten, maHoa(taoKhoa(crypto.randomBytes(32)), ban, ten)],
  ];
  for (const [loai, t, g] of cases) assert.throws(() => moKhuc(khoa, t, g), /khuc .* (hong|sai)/, loai);
  // The name is keyed: another profile's key names the same bytes differently.
  assert.notEqual(tenKhuc(taoKhoa(crypto.randomBytes(32)), ban), ten);
});

test('journal: a short write fails loudly and leaves the good journal in place', (t) => {
  // A file-size limit makes write(2) come up short, as a full disk does.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-nk-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const tep = path.join(tmp, 'dong-bo', 'nhat-ky.json');
  const nk = new NhatKy(tep);
  for (let i = 0; i < 20; i++) nk.dat(`hs-${i}`, { phien_ban: i + 1, cho_tai_len: i % 2 === 0 });
  const tot = fs.readFileSync(tep, 'utf8');
  assert.ok(tot.length < 2048);
  const con = spawnSync('prlimit', ['--fsize=2048', process.execPath, '-e', `
    const { NhatKy } = require(${JSON.stringify(path.join(__dirname, '..', 'src', 'nhat-ky.js'))});
    const nk = new NhatKy(${JSON.stringify(tep)});
    try {
      nk.dat('to', { phien_ban: 1, x: 'x'.repeat(5000) });
      console.log('khong loi');
    } catch (e) {
      console.log(nk.lay('to') === undefined ? 'loi ' + e.code : 'loi nhung nho sai');
    }`], { encoding: 'utf8' });
  assert.equal(con.status, 0, con.stderr);
  assert.match(con.stdout.trim(), /^loi (ENOSPC|EFBIG)$/);
  assert.equal(fs.readFileSync(tep, 'utf8'), tot);
  assert.deepEqual(fs.readdirSync(path.dirname(tep)), ['nhat-ky.json']);
});

test('manifest paths stay inside the profile', () => {
  for (const d of ['Default/Cookies', 'Local State', 'a/b/c']) assert.ok(duongAnToan(d), d);
  for (const d of ['', '/etc/passwd', '../x', 'a/../../x', 'a//b', './a', 'a/.', 'a\0b', 5, null]) {
    assert.ok(!duongAnToan(d), String(d));
  }
});

test('journal: written whole, read back after a restart; snapshot leaves excluded files out', async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-nk-'));
  const nk = new NhatKy(path.join(tmp, 'dong-bo', 'nhat-ky.json'));
  nk.dat('hs-1', { phien_ban: 3, cho_tai_len: true });
  nk.dat('hs-2', { phien_ban: 1 });
  nk.dat('hs-2', null);
  assert.deepEqual(new NhatKy(path.join(tmp, 'dong-bo', 'nhat-ky.json')).cac(), [['hs-1', { phien_ban: 3, cho_tai_len: true }]]);
  assert.deepEqual(fs.readdirSync(path.join(tmp, 'dong-bo')), ['nhat-ky.json']);

  const hs = path.join(tmp, 'hs');
  for (const [d, noi] of [['Default/Cookies', 'c'], ['Default/Cache/Cache_Data/x', 'y'], ['SingletonLock', 'l'],
    ['Local State', '{}']]) {
    fs.mkdirSync(path.dirname(path.join(hs, d)), { recursive: true });
    fs.writeFileSync(path.join(hs, d), noi);
  }
  fs.symlinkSync('/etc/passwd', path.join(hs, 'Default', 'lien-ket'));
  const { manifest } = await chup(hs, taoKhoa(crypto.randomBytes(32)));
  assert.deepEqual(manifest.tep.map((t) => t.d), ['Default/Cookies', 'Local State']);
  assert.deepEqual(manifest.thu_muc.map((t) => t.d), ['Default']);
  fs.rmSync(tmp, { recursive: true });
});

test('chunk transfers: a stalled answer times out by inactivity and is tried again; 4xx is final', async (t) => {
  const http = require('node:http');
  const { Kho } = require('../src/kho');
  let lan = 0;
  const may = http.createServer((yc, tl) => {
    lan++;
    if (yc.url === '/cham') {
      // Headers and a first byte, then nothing: a slow transfer is fine, a dead one is not.
      if (lan < 3) {
        tl.writeHead(200, { 'Content-Length': 10 });
        tl.write('x');
        return;
      }
      tl.end('0123456789');
    } else {
      tl.writeHead(404).end();
    }
  });
  await new Promise((r) => may.listen(0, '127.0.0.1', r));
  t.after(() => may.close());
  const goc = `http://127.0.0.1:${may.address().port}`;
  const kho = new Kho({ goc, nut: 'n', token: 't', hanNghiMs: 200, lui: { goc: 10, tran: 20 } });
  const bat = Date.now();
  assert.equal((await kho.nhan('/cham')).toString(), '0123456789');
  assert.equal(lan, 3);
  assert.ok(Date.now() - bat < 3000);
  lan = 0;
  await assert.rejects(kho.nhan('/khong-co'), (e) => e.ma === 404 && !e.tamThoi);
  assert.equal(lan, 1, 'a 404 is not asked again');
  may.closeAllConnections();
});

test('a swap cut short by a kill is finished forward at the next open; the old copy is kept, never deleted', () => {
  const { DongBo } = require('../src/dong-bo');
  const cases = [
    // name, in place, old copy aside, staged copy, old copy already kept
    ['killed after the intent only', 'cu', false, true, false],
    ['killed after the old copy moved aside', null, true, true, false],
    ['killed after the new copy moved in', 'moi', true, false, false],
    ['killed after the old copy was kept', 'moi', false, false, true],
    ['first download, killed before the new copy moved in', null, false, true, false],
  ];
  for (const [ten, choCu, coCu, coMoi, daGiu] of cases) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-doi-'));
    const d = new DongBo({ home, kho: null });
    const tam = path.join(home, 'dong-bo', 'tam');
    const cu = path.join(tam, 'hs-x-abcdef.cu');
    const moi = path.join(tam, 'hs-x-abcdef', 'ho-so');
    const banGiu = path.join(home, 'xung-dot', 'hs-x-ban-truoc-phien-ban-5-x');
    const thuMuc = path.join(home, 'ho-so', 'hs-x');
    const viet = (p, noi) => { fs.mkdirSync(p, { recursive: true }); fs.writeFileSync(path.join(p, 'f'), noi); };
    if (choCu) viet(thuMuc, choCu);
    else fs.mkdirSync(path.dirname(thuMuc), { recursive: true });
    if (coCu) viet(cu, 'cu');
    if (coMoi) viet(moi, 'moi');
    if (daGiu) viet(banGiu, 'cu');
    const coBanCu = choCu === 'cu' || coCu || daGiu;
    d.nhatKy.dat('hs-x', { phien_ban: 4, cho_tai_len: false, dau: 'a',
      doi_cho: { cu: coBanCu ? cu : null, moi, phien_ban: 5, dau: 'b', giu: true, ban_giu: banGiu } });
    d.khoiPhuc('hs-x', thuMuc);
    assert.equal(fs.readFileSync(path.join(thuMuc, 'f'), 'utf8'), 'moi', ten);
    const giu = fs.existsSync(path.join(home, 'xung-dot')) ? fs.readdirSync(path.join(home, 'xung-dot')) : [];
    assert.deepEqual(giu.map((g) => fs.readFileSync(path.join(home, 'xung-dot', g, 'f'), 'utf8')),
      coBanCu ? ['cu'] : [], ten);
    const rec = d.nhatKy.lay('hs-x');
    assert.deepEqual([rec.phien_ban, rec.dau, rec.doi_cho], [5, 'b', undefined], ten);
    assert.deepEqual(rec.da_giu, coBanCu ? [banGiu] : [], ten);
    assert.deepEqual(fs.existsSync(tam) ? fs.readdirSync(tam) : [], [], ten);
    fs.rmSync(home, { recursive: true });
  }
});

// An in-memory sync store behind the real client: the JSON calls and the
// chunk transfers answered without a network. hong(lam, lan) may fail a call.
function khoTrongBoNho({ hong = () => false } = {}) {
  const { Kho } = require('../src/kho');
  const s = { khoa: crypto.randomBytes(32).toString('base64'), khuc: new Map(), ban: null, phienBan: 0, goi: [] };
  const traLoi = (status, d) => ({ status, text: async () => JSON.stringify(d) });
  const fetchFn = async (url, { body }) => {
    const lam = url.split('/').pop();
    const d = JSON.parse(body);
    s.goi.push([lam, d.khuc ? d.khuc.length : 0]);
    if (hong(lam, s.goi.filter(([l]) => l === lam).length)) return traLoi(503, { loi: `${lam} hong` });
    if (lam === 'thue') return traLoi(200, { ma: 'm', ttl: 30, khoa: s.khoa, phien_ban: s.phienBan });
    if (lam === 'tra') return traLoi(200, { ok: true });
    if (lam === 'ban') return traLoi(200, { phien_ban: s.phienBan, manifest: s.ban });
    if (lam === 'can') {
      const thieu = d.khuc.filter((k) => !s.khuc.has(k));
      return traLoi(200, { thieu, url: Object.fromEntries(thieu.map((k) => [k, `/kho/${k}`])) });
    }
    if (lam === 'lay') return traLoi(200, { url: Object.fromEntries(d.khuc.map((k) => [k, `/kho/${k}`])) });
    if (lam === 'chot') {
      if (d.khuc.some((k) => !s.khuc.has(k))) return traLoi(409, { loi: 'thieu khuc', ly_do: 'thieu-khuc' });
      s.ban = d.manifest;
      return traLoi(200, { phien_ban: ++s.phienBan });
    }
    return traLoi(404, {});
  };
  const nhiPhanFn = async (url, { method, body }) => {
    const ten = url.split('/').pop();
    if (method === 'PUT') {
      s.khuc.set(ten, Buffer.concat([].concat(body)));
      return { status: 200, body: Buffer.alloc(0) };
    }
    return s.khuc.has(ten) ? { status: 200, body: s.khuc.get(ten) } : { status: 404, body: Buffer.alloc(0) };
  };
  s.kho = new Kho({ goc: 'http://kho.thu', nut: 'a', token: 't', fetchFn, nhiPhanFn, soLanThu: 1 });
  return s;
}

test('a profile goes up and comes down whole: repeated, shared and empty files, modes and times', async (t) => {
  const { DongBo } = require('../src/dong-bo');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-khu-hoi-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const hs = path.join(tmp, 'a', 'ho-so', 'hs');
  const tep = {
    'Default/IndexedDB/000003.ldb': ngauNhienTuHat(5 * 1024 * 1024 + 17, 'lon'),
    'Default/IndexedDB/000004.ldb': ngauNhienTuHat(5 * 1024 * 1024 + 17, 'lon'),  // every chunk shared
    'Default/Zeros': Buffer.alloc(6 * 1024 * 1024),  // one chunk at several places
    'Default/Empty': Buffer.alloc(0),
    'Local State': Buffer.from('{"a":1}'),
  };
  // More multi-chunk files than are kept open at once.
  for (let i = 0; i < 40; i++) tep[`Default/nhieu/${i}`] = ngauNhienTuHat(600 * 1024, `n${i}`);
  for (const [d, b] of Object.entries(tep)) {
    fs.mkdirSync(path.dirname(path.join(hs, d)), { recursive: true });
    fs.writeFileSync(path.join(hs, d), b, { mode: d === 'Local State' ? 0o640 : 0o600 });
  }
  fs.utimesSync(path.join(hs, 'Local State'), new Date(1e12), new Date(1e12));
  const s = khoTrongBoNho();
  const a = new DongBo({ home: path.join(tmp, 'a'), kho: s.kho });
  await a.layThue('hs');
  a.nhatKy.dat('hs', { cho_tai_len: true });  // as after the browser ran
  await a.taiLen('hs', hs);
  await a.traThue('hs');
  a.dungLai();
  const b = new DongBo({ home: path.join(tmp, 'b'), kho: s.kho });
  const hsB = path.join(tmp, 'b', 'ho-so', 'hs');
  await b.truocMo('hs', hsB);
  await b.traThue('hs');
  b.dungLai();
  for (const [d, buf] of Object.entries(tep)) {
    assert.ok(fs.readFileSync(path.join(hsB, d)).equals(buf), d);
  }
  // Only the owner's bits travel.
  const st = fs.statSync(path.join(hsB, 'Local State'));
  assert.equal(st.mode & 0o777, 0o600);
  assert.equal(st.mtimeMs, 1e12);
  assert.deepEqual(fs.readdirSync(path.join(tmp, 'b', 'dong-bo', 'tam')), [], 'staging left behind');
});

test('an upload stops at a failed store check and commits nothing', async (t) => {
  const { DongBo } = require('../src/dong-bo');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-can-hong-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const hs = path.join(tmp, 'ho-so', 'hs');
  fs.mkdirSync(hs, { recursive: true });
  // Enough fresh chunks for several checks.
  for (let i = 0; i < 4; i++) fs.writeFileSync(path.join(hs, `f${i}`), ngauNhienTuHat(8 * 1024 * 1024, `h${i}`));
  const s = khoTrongBoNho({ hong: (lam, lan) => lam === 'can' && lan === 2 });
  const d = new DongBo({ home: tmp, kho: s.kho });
  await d.layThue('hs');
  d.nhatKy.dat('hs', { cho_tai_len: true });
  await assert.rejects(d.taiLen('hs', hs), /can hong/);
  d.dungLai();
  assert.ok(s.goi.filter(([l]) => l === 'can').length >= 2);
  assert.equal(s.goi.filter(([l]) => l === 'chot').length, 0, 'committed after a failed check');
  assert.equal(s.phienBan, 0);
});
