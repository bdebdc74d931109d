'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { EventEmitter } = require('node:events');
const { KetNoi, lichLui, lichCam, phanLoai, kiemTraGoc } = require('../src/giao-thuc');
const { choDen } = require('./ho-tro');

test('back-off: doubles from 1 s to a 30 s cap, jitter between half and all of it', () => {
  const bang = [
    // [attempt, random, ms]
    [0, 1, 1000], [0, 0, 500], [1, 1, 2000], [2, 1, 4000], [4, 1, 16000],
    [5, 1, 30000], [5, 0, 15000], [9, 0.5, 22500], [1000, 1, 30000],
  ];
  for (const [lan, r, mong] of bang) assert.equal(lichLui(lan, () => r), mong, `attempt ${lan}, random ${r}`);
  // A refused credential waits minutes, not seconds.
  assert.deepEqual([lichCam(() => 0), lichCam(() => 1)], [240000, 360000]);
});

test('answers: jobs, refused credential, or a failure to back off from', () => {
  const bang = [
    [200, '{"viec":[{"id":"a"}],"gioi_han":3}', { loai: 'viec', viec: [{ id: 'a' }], gioiHan: 3 }],
    [200, '{"viec":[],"gioi_han":0}', { loai: 'viec', viec: [] }],
    [204, '', { loai: 'viec', viec: [] }],
    [401, '', { loai: 'cam' }],
    [403, '{"viec":[]}', { loai: 'cam' }],
    [500, '{"viec":[]}', { loai: 'loi', ly_do: 'trung tam tra 500' }],
    [502, '<html>', { loai: 'loi', ly_do: 'trung tam tra 502' }],
    [200, 'xin chao', { loai: 'loi', ly_do: 'tra loi khong phai JSON' }],
    [200, '"viec"', { loai: 'loi', ly_do: 'tra loi thieu mang viec' }],
    [200, '{"viec":{}}', { loai: 'loi', ly_do: 'tra loi thieu mang viec' }],
    [200, '{"viec":null}', { loai: 'loi', ly_do: 'tra loi thieu mang viec' }],
    [200, '[]', { loai: 'loi', ly_do: 'tra loi thieu mang viec' }],
    [200, '{"__proto__":{"viec":[]}}', { loai: 'loi', ly_do: 'tra loi thieu mang viec' }],
    [200, '{"viec":[],"gioi_han":{"toString":1}}', { loai: 'viec', viec: [] }],
    [200, '{"viec":[],"gioi_han":"5"}', { loai: 'viec', viec: [] }],
  ];
  for (const [ma, than, mong] of bang) assert.deepEqual(phanLoai(ma, than), mong, `${ma} ${than}`);
});

// A central server on loopback that plays a script: each poll takes the next
// answer ([status, body]); past the end, polls are held until the test ends.
async function mayChu(t, kichBan, { baoMa = 200, maKetQua = () => 200 } = {}) {
  const ghi = { viec: [], ketQua: [], thuKetQua: [], bao: [], xacThuc: new Set() };
  const treo = [];
  const choKetQua = [];
  const srv = http.createServer((yc, tl) => {
    let than = '';
    yc.on('data', (d) => { than += d; });
    yc.on('end', () => {
      ghi.xacThuc.add(yc.headers.authorization);
      const duong = yc.url.replace('/api/may-chay/', '');
      const tra = (ma, noiDung) => { tl.writeHead(ma, { 'Content-Type': 'application/json' }); tl.end(noiDung); };
      if (duong === 'bao') {
        ghi.bao.push(JSON.parse(than));
        return tra(baoMa, '{}');
      }
      if (duong === 'ket-qua') {
        const kq = JSON.parse(than);
        ghi.thuKetQua.push(kq);
        const ma = maKetQua(kq, ghi.thuKetQua.filter((k) => k.id === kq.id).length);
        if (ma >= 200 && ma < 300) ghi.ketQua.push(kq);
        if (ma >= 300 && ma < 400) tl.setHeader('Location', '/api/may-chay/ket-qua');
        tra(ma, '{"ok":true}');
        for (const f of [...choKetQua]) f();
        return undefined;
      }
      ghi.viec.push(JSON.parse(than));
      const buoc = kichBan.shift();
      if (!buoc) return treo.push(tl);
      if (typeof buoc === 'function') return buoc(tra);
      return tra(buoc[0], buoc[1]);
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => {
    for (const tl of treo) tl.destroy();
    srv.closeAllConnections();
    srv.close();
  });
  ghi.goc = `http://127.0.0.1:${srv.address().port}`;
  ghi.choKetQua = (dk) => new Promise((r) => {
    const f = () => {
      if (!dk()) return;
      choKetQua.splice(choKetQua.indexOf(f), 1);
      r();
    };
    choKetQua.push(f);
    f();
  });
  return ghi;
}

function quanLyGia() {
  const q = new EventEmitter();
  q.gioiHan = 10;
  q.goi = [];
  q.datGioiHan = (n) => { q.gioiHan = n; };
  q.trangThai = () => [];
  q.lietKe = () => [];
  q.dong = async (id) => { q.goi.push(['dong', id]); return { id, trang_thai: 'dong' }; };
  q.mo = async (id) => { q.goi.push(['mo', id]); return { id, trang_thai: 'mo' }; };
  q.xoa = async (id) => { q.goi.push(['xoa', id]); return { id, da_xoa: true }; };
  return q;
}

// Waits are recorded instead of slept; `dungKhi` ends the run.
function ketNoi(t, goc, quanLy, dungKhi, { chuKyToiThieuMs = 0, chuKyCoViecMs = 0, ...them } = {}) {
  const cho = [];
  // For each wait, when it was asked for and when it ended, on the runner's clock.
  const luc = [];
  const k = new KetNoi({
    goc, nut: 'nut-1', token: 'bi-mat', quanLy, ngauNhien: () => 1, chuKyBaoMs: 60000, chuKyToiThieuMs, chuKyCoViecMs,
    ...them,
    ngu: (ms) => {
      const hoi = Date.now();
      cho.push(ms);
      if (dungKhi(cho)) k.dung.abort();
      return new Promise((r) => setImmediate(() => {
        luc.push([hoi, Date.now()]);
        r();
      }));
    },
  });
  t.after(() => k.dungLai());
  return { k, cho, luc };
}

test('5xx, unreachable and malformed answers back off on the capped schedule; a good answer resets it', async (t) => {
  const ghi = await mayChu(t, [[500, ''], [503, 'x'], [200, 'khong phai json'], [200, '{"viec":[], "gioi_han": 4}'],
    [200, '{"khong":1}']]);
  const q = quanLyGia();
  const { k, cho } = ketNoi(t, ghi.goc, q, (c) => c.length === 4);
  k.batDau();
  await k.vongViec;
  assert.deepEqual(cho, [1000, 2000, 4000, 1000]);
  assert.equal(q.gioiHan, 4, 'the limit comes from the server');
  assert.deepEqual([...ghi.xacThuc], ['Bearer bi-mat']);
  assert.ok(ghi.viec.every((b) => b.nut === 'nut-1' && !JSON.stringify(b).includes('bi-mat')), 'no token in a body');
});

test('a server that answers an empty poll at once is not asked again at once', async (t) => {
  const ghi = await mayChu(t, [[204, ''], [200, '{"viec":[]}']]);
  const { k, cho } = ketNoi(t, ghi.goc, quanLyGia(), (c) => c.length === 2, { chuKyToiThieuMs: 1000 });
  k.batDau();
  await k.vongViec;
  assert.equal(cho.length, 2);
  assert.ok(cho.every((ms) => ms > 0 && ms <= 1000), `waits ${cho}`);
});

test('401 and 403: no further call until the long wait is over', async (t) => {
  for (const ma of [401, 403]) {
    await t.test(String(ma), async (t2) => {
      const ghi = await mayChu(t2, [[ma, '']], { baoMa: ma });
      const { k, cho } = ketNoi(t2, ghi.goc, quanLyGia(), () => true);
      k.batDau();
      await k.vongViec;
      await k.vongBao;
      assert.ok(cho.length >= 1 && cho.every((ms) => ms > 200000), `waits ${cho}`);
      assert.equal(ghi.viec.length, 1, 'one poll');
      assert.ok(ghi.bao.length <= 1, 'at most the one report already under way');
    });
  }
});

test('jobs: malformed ones get an error result, a repeated id is carried out once', async (t) => {
  let ghi;
  const lap = { id: 'c', loai: 'dong', ho_so: 'p1' };
  ghi = await mayChu(t, [
    [200, JSON.stringify({ viec: [{ id: 'a', loai: 'bay' }, { loai: 'mo', ho_so: 'x' }, 'mo',
      { id: 'b', loai: 'xoa', ho_so: '../etc' }, lap, lap] })],
    // Delivered again once its result is in: the stored result, not a second close.
    (tra) => ghi.choKetQua(() => ghi.ketQua.some((r) => r.id === 'c')).then(() => tra(200, JSON.stringify({ viec: [lap] }))),
  ]);
  const q = quanLyGia();
  const { k } = ketNoi(t, ghi.goc, q, () => false);
  k.batDau();
  await ghi.choKetQua(() => ghi.ketQua.filter((r) => r.id === 'c').length === 2);
  const theoId = (id) => ghi.ketQua.filter((r) => r.id === id).map(({ ok, loi, ket_qua: kq }) => ({ ok, loi, kq }));
  assert.deepEqual(theoId('a'), [{ ok: false, loi: 'loai viec la: bay', kq: undefined }]);
  assert.deepEqual(theoId(null).map((r) => r.loi.split(' ').slice(0, 3).join(' ')),
    ['viec can id', 'viec khong phai']);
  assert.equal(theoId('b')[0].ok, false);
  assert.match(theoId('b')[0].loi, /^id ho so/);
  const c = { ok: true, loi: undefined, kq: { id: 'p1', trang_thai: 'dong' } };
  assert.deepEqual(theoId('c'), [c, c]);
  assert.deepEqual(q.goi, [['dong', 'p1']], 'nothing runs for malformed jobs, and the close runs once');
  assert.ok(ghi.ketQua.every((r) => r.nut === 'nut-1'));
});

test('a server that always answers at once with jobs is not polled faster than the floor', async (t) => {
  const viec = (i) => [200, JSON.stringify({ viec: [{ id: `l${i}`, loai: 'liet_ke' }] })];
  // More answers than waits: a poll slower than the floor is followed at once, with no wait.
  const ghi = await mayChu(t, Array.from({ length: 8 }, (_, i) => viec(i)));
  const { k, cho, luc } = ketNoi(t, ghi.goc, quanLyGia(), (c) => c.length === 3, { chuKyCoViecMs: 200 });
  const batDau = Date.now();
  k.batDau();
  await k.vongViec;
  assert.equal(cho.length, 3);
  assert.ok(cho.every((ms) => ms > 0 && ms <= 200), `waits ${cho}`);
  // Each wait with the poll before it (from the end of the previous wait) makes the floor at least.
  const chuKy = cho.map((ms, i) => ms + luc[i][0] - (i ? luc[i - 1][1] : batDau));
  assert.ok(chuKy.every((ms) => ms >= 200), `poll and wait ${chuKy}`);
});

test('results: only 2xx takes one; redirects, 408, 425, 429 and 5xx are sent again; another 4xx drops it', async (t) => {
  const bang = [
    // [status of the first attempt, taken in the end, attempts]
    [200, true, 1], [204, true, 1], [301, true, 2], [302, true, 2], [307, true, 2], [308, true, 2],
    [408, true, 2], [425, true, 2], [429, true, 2], [500, true, 2], [503, true, 2],
    [400, false, 1], [404, false, 1], [410, false, 1],
  ];
  const theoId = new Map(bang.map(([ma], i) => [`r${i}`, ma]));
  const ghi = await mayChu(t, [[200, JSON.stringify({ viec: bang.map((_, i) => ({ id: `r${i}`, loai: 'dong', ho_so: `p${i}` })) })]],
    { maKetQua: (kq, lan) => (lan === 1 ? theoId.get(kq.id) : 200) });
  const { k } = ketNoi(t, ghi.goc, quanLyGia(), () => false, { lui: { goc: 5, tran: 20 } });
  k.batDau();
  const soLan = (id) => ghi.thuKetQua.filter((r) => r.id === id).length;
  await ghi.choKetQua(() => bang.every(([, lay, n], i) => soLan(`r${i}`) >= n && (!lay || ghi.ketQua.some((r) => r.id === `r${i}`))));
  await choDen(() => k.hopThu.size === 0);
  bang.forEach(([ma, lay, n], i) => {
    assert.equal(soLan(`r${i}`), n, `${ma}: attempts`);
    assert.equal(ghi.ketQua.some((r) => r.id === `r${i}`), lay, `${ma}: taken`);
  });
});

test('results: one the server keeps refusing blocks none of the others', async (t) => {
  const ds = ['chan', 'a', 'b', 'c'].map((id) => ({ id, loai: 'dong', ho_so: id }));
  const ghi = await mayChu(t, [[200, JSON.stringify({ viec: ds.slice(0, 2) })],
    (tra) => setTimeout(() => tra(200, JSON.stringify({ viec: ds.slice(2) })), 50)],
  { maKetQua: (kq) => (kq.id === 'chan' ? 503 : 200) });
  const { k } = ketNoi(t, ghi.goc, quanLyGia(), () => false, { lui: { goc: 5, tran: 20 } });
  k.batDau();
  await ghi.choKetQua(() => ['a', 'b', 'c'].every((id) => ghi.ketQua.some((r) => r.id === id))
    && ghi.thuKetQua.filter((r) => r.id === 'chan').length >= 3);
  assert.ok(!ghi.ketQua.some((r) => r.id === 'chan'));
  await choDen(() => k.hopThu.size === 1);
  assert.deepEqual([...k.hopThu.keys()], ['chan'], 'still waiting, on its own back-off');
});

test('bounds: read-only results are not kept; kept and waiting results are capped, read-only ones dropped first', () => {
  const k = new KetNoi({ goc: 'http://127.0.0.1:9', nut: 'n', token: 't',
    gioi: { nhoSo: 3, nhoByte: 1e6, hopThuSo: 4, hopThuByte: 1e6 } });
  k.xong({ id: 'l1', ok: true, ket_qua: { ho_so: [] } }, true);
  assert.equal(k.daXong.size, 0, 'a list is run again, not kept');
  for (const id of ['x1', 'x2', 'x3', 'x4']) k.xong({ id, ok: true, ket_qua: { id, da_xoa: true } }, false);
  assert.deepEqual([...k.daXong.keys()], ['x2', 'x3', 'x4']);
  // Five waiting against a bound of four: the list goes first.
  assert.deepEqual([...k.hopThu.keys()], ['x1', 'x2', 'x3', 'x4']);
  k.xong({ id: 'x5', ok: true, ket_qua: { id: 'x5', da_xoa: true } }, false);
  assert.deepEqual([...k.hopThu.keys()], ['x2', 'x3', 'x4', 'x5']);
  // A repeat of a waiting result is not queued twice.
  k.gui(k.daXong.get('x4').kq, false);
  assert.equal(k.hopThu.size, 4);
  // By size: a big result pushes out the oldest.
  const k2 = new KetNoi({ goc: 'http://127.0.0.1:9', nut: 'n', token: 't', gioi: { hopThuByte: 300 } });
  k2.xong({ id: 'a', ok: true, ket_qua: { ho_so: 'x'.repeat(80) } }, true);
  k2.xong({ id: 'b', ok: true, ket_qua: { ho_so: 'x'.repeat(80) } }, false);
  k2.xong({ id: 'c', ok: true, ket_qua: { ho_so: 'x'.repeat(80) } }, false);
  assert.deepEqual([...k2.hopThu.keys()], ['b', 'c']);
  assert.ok(k2.hopThuByte <= 300);
});

test('central origin: https anywhere, http on loopback only', () => {
  const bang = [
    ['https://kv.example', true], ['https://10.0.0.1:8443', true], ['http://127.0.0.1:47831', true],
    ['http://localhost', true], ['http://[::1]:80', true],
    ['http://kv.example', false], ['http://10.0.0.1', false], ['http://127.0.0.1.kv.example', false],
    ['ftp://127.0.0.1', false], ['', false], ['127.0.0.1:80', false],
  ];
  for (const [goc, hop] of bang) assert.equal(kiemTraGoc(goc) === null, hop, goc);
});
