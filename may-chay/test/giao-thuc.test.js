'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { EventEmitter } = require('node:events');
const { KetNoi, lichLui, lichCam, phanLoai } = require('../src/giao-thuc');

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
  ];
  for (const [ma, than, mong] of bang) assert.deepEqual(phanLoai(ma, than), mong, `${ma} ${than}`);
});

// A central server on loopback that plays a script: each poll takes the next
// answer ([status, body]); past the end, polls are held until the test ends.
async function mayChu(t, kichBan, { baoMa = 200 } = {}) {
  const ghi = { viec: [], ketQua: [], bao: [], xacThuc: new Set() };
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
        ghi.ketQua.push(JSON.parse(than));
        tra(200, '{"ok":true}');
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
function ketNoi(t, goc, quanLy, dungKhi, { chuKyToiThieuMs = 0 } = {}) {
  const cho = [];
  const k = new KetNoi({
    goc, nut: 'nut-1', token: 'bi-mat', quanLy, ngauNhien: () => 1, chuKyBaoMs: 60000, chuKyToiThieuMs,
    ngu: (ms) => {
      cho.push(ms);
      if (dungKhi(cho)) k.dung.abort();
      return new Promise((r) => setImmediate(r));
    },
  });
  t.after(() => k.dungLai());
  return { k, cho };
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
