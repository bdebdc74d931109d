'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const { docProxy, ChuyenTiep, kiemTraProxy, kiemTraQuaProxy } = require('../src/chuyen-tiep');
const { batMicrosocks, batTinyproxy, mayChuWeb, congTrong, MAY_SOCKS, MAY_HTTP, TEN_CHI_PROXY } = require('./ho-tro-proxy');

test('proxy text: credentials percent-decoded, one server only, errors never repeat the input', () => {
  const bang = [
    ['socks5://u:p@h.example:1080', { loai: 'socks5', may: 'h.example', cong: 1080, ten: 'u', matKhau: 'p' }],
    ['http://a%40b:p%3Aw%2F%25@10.0.0.1:3128', { loai: 'http', may: '10.0.0.1', cong: 3128, ten: 'a@b', matKhau: 'p:w/%' }],
    ['https://u:@p.example:443', { loai: 'https', may: 'p.example', cong: 443, ten: 'u', matKhau: '' }],
    ['socks5://[::1]:1080', { loai: 'socks5', may: '::1', cong: 1080 }],
    ['socks4://h:1080', { loai: 'socks4', may: 'h', cong: 1080 }],
    ['socks4://u:p@h:1080', 'proxy socks4 khong nhan'],
    ['ftp://h:21', 'proxy chi nhan'],
    ['socks5://h', 'proxy phai co may va cong'],
    ['socks5://h:0', 'proxy phai co may va cong'],
    ['socks5://h:70000', 'proxy phai co may va cong'],
    ['socks5://u@h:1', 'proxy co ten thi phai co mat khau'],
    ['socks5://:p@h:1', 'ten cua proxy rong'],
    ['socks5://u:%zz@h:1', 'ten hoac mat khau cua proxy ma hoa % sai'],
    ['http://u:%0d%0aX:@h:1', 'ten hoac mat khau cua proxy co ky tu dieu khien'],
    [`socks5://u:${'x'.repeat(256)}@h:1`, 'ten va mat khau cua proxy socks5 toi da 255 byte'],
    ['http://h:1;socks5://k:2', 'proxy phai co dang'],
    ['http://h:1/duong', 'proxy phai co dang'],
    ['http://u:p@h:1 --flag', 'proxy phai co dang'],
    [7, 'proxy phai la chuoi'],
  ];
  for (const [v, mong] of bang) {
    const kq = docProxy(v);
    if (typeof mong === 'string') {
      assert.ok(kq.loi && kq.loi.startsWith(mong), `${v}: ${kq.loi}`);
      assert.ok(!kq.loi.includes('%') || mong.includes('%'), 'no part of the input in the error');
    } else {
      assert.deepEqual(kq.proxy, mong, String(v));
    }
  }
});

// One request through the forwarder as a browser makes it.
function quaChuyenTiep(cong, { phuongThuc = 'GET', duong, xacThuc, dauThem = {} }) {
  return new Promise((resolve, reject) => {
    const headers = { ...dauThem };
    if (xacThuc) headers['Proxy-Authorization'] = `Basic ${Buffer.from(xacThuc).toString('base64')}`;
    const yc = http.request({ host: '127.0.0.1', port: cong, method: phuongThuc, path: duong, headers, agent: false });
    yc.on('connect', (tl, sock) => resolve({ ma: tl.statusCode, sock }));
    yc.on('response', (tl) => {
      let than = '';
      tl.on('data', (d) => { than += d; });
      tl.on('end', () => resolve({ ma: tl.statusCode, dau: tl.headers, than }));
    });
    yc.on('error', reject);
    yc.end();
  });
}

// GET over a CONNECT tunnel.
function quaDuongHam(sock, host) {
  return new Promise((resolve, reject) => {
    let ra = '';
    sock.on('data', (d) => { ra += d; });
    sock.on('close', () => resolve(ra));
    sock.on('error', reject);
    sock.write(`GET /ip HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
  });
}

test('forwarder through real SOCKS5 and HTTP proxies with passwords', async (t) => {
  const web = await mayChuWeb(t, { '/tai': ['application/octet-stream', 'x'.repeat(100000)] });
  const socks = await batMicrosocks(t);
  const tiny = await batTinyproxy(t);
  const bang = [
    // [case, proxy, where the server sees requests from]
    ['socks5', `socks5://${encodeURIComponent(socks.ten)}:${encodeURIComponent(socks.matKhau)}@127.0.0.1:${socks.cong}`, MAY_SOCKS],
    ['http', `http://${tiny.ten}:${tiny.matKhau}@127.0.0.1:${tiny.cong}`, MAY_HTTP],
  ];
  for (const [ten, proxy, tu] of bang) {
    await t.test(ten, async () => {
      const ct = new ChuyenTiep(docProxy(proxy).proxy);
      const cong = await ct.batDau();
      t.after(() => ct.dong());
      const { username, password } = ct.traLoiXacThuc;
      const dung = `${username}:${password}`;

      // Another local process without the profile's secret gets nowhere.
      const tuChoi = [undefined, `${username}:sai`, `khac:${password}`];
      const truoc = web.ghi.length;
      for (const xt of tuChoi) {
        const kq = await quaChuyenTiep(cong, { duong: `http://127.0.0.1:${web.cong}/ip`, xacThuc: xt });
        assert.equal(kq.ma, 407, `plain request with ${xt}`);
        assert.match(kq.dau['proxy-authenticate'], /^Basic /);
        const ham = await quaChuyenTiep(cong, { phuongThuc: 'CONNECT', duong: `127.0.0.1:${web.cong}`, xacThuc: xt });
        assert.equal(ham.ma, 407, `tunnel with ${xt}`);
      }
      assert.equal(web.ghi.length, truoc, 'nothing reached the server');

      // With it: plain requests and tunnels, from the proxy's side.
      const kq = await quaChuyenTiep(cong, { duong: `http://127.0.0.1:${web.cong}/ip`, xacThuc: dung,
        dauThem: { 'Proxy-Connection': 'keep-alive' } });
      assert.deepEqual([kq.ma, JSON.parse(kq.than).ip], [200, tu]);
      assert.equal(web.ghi.at(-1).dau['proxy-authorization'], undefined, 'our secret stops at the forwarder');
      const tai = await quaChuyenTiep(cong, { duong: `http://127.0.0.1:${web.cong}/tai`, xacThuc: dung });
      assert.equal(tai.than.length, 100000);
      const ham = await quaChuyenTiep(cong, { phuongThuc: 'CONNECT', duong: `127.0.0.1:${web.cong}`, xacThuc: dung });
      assert.equal(ham.ma, 200);
      assert.match(await quaDuongHam(ham.sock, `127.0.0.1:${web.cong}`), new RegExp(`"ip":"${tu.replace(/\./g, '\\.')}"`));
    });
  }
  assert.match(socks.log(), /connected to/);
  assert.match(tiny.log(), /Established connection|CONNECT|Request/i);

  await t.test('socks5: host names are resolved on the proxy side', async () => {
    const ct = new ChuyenTiep(docProxy(bang[0][1]).proxy);
    const cong = await ct.batDau();
    t.after(() => ct.dong());
    const { username, password } = ct.traLoiXacThuc;
    assert.equal(await new Promise((r) => require('node:dns').lookup(TEN_CHI_PROXY, (e) => r(e && e.code))), 'ENOTFOUND',
      'this machine cannot resolve the name');
    const kq = await quaChuyenTiep(cong, { duong: `http://${TEN_CHI_PROXY}:${web.cong}/ip`, xacThuc: `${username}:${password}` });
    assert.deepEqual([kq.ma, JSON.parse(kq.than).ip], [200, MAY_SOCKS]);
  });
});

test('proxy check and errors: wrong password, nobody listening, not a proxy', async (t) => {
  const web = await mayChuWeb(t);
  const socks = await batMicrosocks(t, { ten: 'u', matKhau: 'dung' });
  const tiny = await batTinyproxy(t, { ten: 'u', matKhau: 'dung' });
  const trong = await congTrong();
  const echo = `http://127.0.0.1:${web.cong}/ip`;
  const bang = [
    ['socks5 right', `socks5://u:dung@127.0.0.1:${socks.cong}`, MAY_SOCKS],
    ['http right', `http://u:dung@127.0.0.1:${tiny.cong}`, MAY_HTTP],
    ['socks5 wrong password', `socks5://u:sai@127.0.0.1:${socks.cong}`, 'proxy tu choi xac thuc'],
    ['socks5 no password', `socks5://127.0.0.1:${socks.cong}`, 'proxy doi ten va mat khau'],
    ['http wrong password', `http://u:sai@127.0.0.1:${tiny.cong}`, 'proxy tu choi xac thuc'],
    ['http no password', `http://127.0.0.1:${tiny.cong}`, 'proxy tu choi xac thuc'],
    ['nobody listening', `socks5://u:dung@127.0.0.1:${trong}`, `khong ket noi duoc proxy 127.0.0.1:${trong}: ECONNREFUSED`],
    ['a web server is no SOCKS5 proxy', `socks5://u:dung@127.0.0.1:${web.cong}`, 'proxy'],
  ];
  for (const [ten, proxy, mong] of bang) {
    const p = docProxy(proxy).proxy;
    const kq = await kiemTraQuaProxy(p, echo).catch((e) => e);
    if (mong.startsWith('127.')) {
      assert.equal(kq.ip, mong, ten);
      assert.ok(Number.isInteger(kq.tre_ms) && kq.tre_ms > 0 && kq.tre_ms < 5000, `${ten}: ${kq.tre_ms}`);
    } else {
      assert.ok(kq instanceof Error && kq.message.startsWith(mong), `${ten}: ${kq.message}`);
      assert.ok(!kq.message.includes('dung'), 'no password in the error');
      // The same check the open makes, with the same error.
      const truoc = await kiemTraProxy(p, { may: '127.0.0.1', cong: web.cong, thuong: true }).catch((e) => e);
      assert.equal(truoc.message.slice(0, mong.length), mong, ten);
    }
  }
  // A proxy that takes the connection and never answers: named, with the cause.
  const im = net.createServer(() => {});
  await new Promise((r) => im.listen(0, '127.0.0.1', r));
  t.after(() => im.close());
  const p0 = docProxy(`socks5://u:dung@127.0.0.1:${im.address().port}`).proxy;
  const loi0 = await kiemTraProxy(p0, null, 300).catch((e) => e);
  assert.equal(loi0.message, `khong ket noi duoc proxy 127.0.0.1:${im.address().port}: ETIMEDOUT`);
  // A proxy that reaches no echo: the error names the cause.
  const p = docProxy(`socks5://u:dung@127.0.0.1:${socks.cong}`).proxy;
  const loi = await kiemTraQuaProxy(p, `http://127.0.0.1:${trong}/ip`).catch((e) => e);
  assert.match(loi.message, /^proxy khong noi duoc toi 127\.0\.0\.1:\d+/);
});

test('forwarder: a client that never finishes its request head is dropped, nothing else is touched', async (t) => {
  const web = await mayChuWeb(t);
  const socks = await batMicrosocks(t);
  const p = docProxy(`socks5://${encodeURIComponent(socks.ten)}:${encodeURIComponent(socks.matKhau)}@127.0.0.1:${socks.cong}`).proxy;
  const ct = new ChuyenTiep(p, { han: 200 });
  const cong = await ct.batDau();
  t.after(() => ct.dong());
  const { username, password } = ct.traLoiXacThuc;
  // A tunnel that is open and idle while the other client stalls.
  const ham = await quaChuyenTiep(cong, { phuongThuc: 'CONNECT', duong: `127.0.0.1:${web.cong}`, xacThuc: `${username}:${password}` });
  assert.equal(ham.ma, 200);
  let hamDong = false;
  ham.sock.on('close', () => { hamDong = true; });
  const t0 = Date.now();
  await new Promise((r) => {
    const s = net.connect(cong, '127.0.0.1', () => s.write('CONNECT a:1 HTTP/1.1\r\n'));
    s.on('close', r);
    s.on('error', () => {});
  });
  // Its head deadline is the 200 ms given above.
  assert.ok(Date.now() - t0 >= 150, 'closed for its stall, not at once');
  assert.equal(hamDong, false, 'the open tunnel was left alone');
  assert.ok((await quaDuongHam(ham.sock, `127.0.0.1:${web.cong}`)).includes(`"ip":"${MAY_SOCKS}"`), 'the tunnel still carries');
  const kq = await quaChuyenTiep(cong, { duong: `http://127.0.0.1:${web.cong}/ip`, xacThuc: `${username}:${password}` });
  assert.deepEqual([kq.ma, JSON.parse(kq.than).ip], [200, MAY_SOCKS], 'new clients still served');
});

// A site that keeps every connection open and answers each request on it,
// or that answers each with a proxy's 407. Records every request head.
async function goc(t, traLoi) {
  const dau = [];
  const srv = net.createServer((s) => {
    let du = '';
    s.on('data', (d) => {
      du += d;
      let i;
      while ((i = du.indexOf('\r\n\r\n')) >= 0) {
        dau.push(du.slice(0, i));
        du = du.slice(i + 4);
        s.write(traLoi);
      }
    });
    s.on('error', () => {});
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => srv.close());
  return { cong: srv.address().port, dau };
}

// Two plain requests down one connection to the forwarder, the second only
// if the first answer left it open; everything that came back.
function haiYeuCau(cong, dich, xacThuc) {
  return new Promise((resolve) => {
    const s = net.connect(cong, '127.0.0.1');
    const yc = (n) => `GET http://${dich}/${n} HTTP/1.1\r\nHost: ${dich}\r\nProxy-Authorization: ${xacThuc}\r\n`
      + 'Proxy-Connection: keep-alive\r\n\r\n';
    let ra = '';
    let lan = 0;
    s.on('data', (d) => {
      ra += d;
      if (lan === 0 && ra.includes('\r\n\r\n')) {
        lan = 1;
        s.write(yc(2));
        setTimeout(() => s.destroy(), 500);
      }
    });
    s.on('close', () => resolve(ra));
    s.on('error', () => {});
    s.write(yc(1));
  });
}

test('plain requests: one per connection, the answer says so; a site\'s 407 never reaches the browser', async (t) => {
  const socks = await batMicrosocks(t, { ten: 'u', matKhau: 'p' });
  const tiny = await batTinyproxy(t, { ten: 'u', matKhau: 'p' });
  const giu = await goc(t, 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok');
  const xin = await goc(t, 'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="x"\r\n'
    + 'Content-Length: 0\r\n\r\n');
  const bang = [
    // [proxy, site, status the browser gets]
    [`socks5://u:p@127.0.0.1:${socks.cong}`, giu, 200],
    [`http://u:p@127.0.0.1:${tiny.cong}`, giu, 200],
    [`socks5://u:p@127.0.0.1:${socks.cong}`, xin, 502],
    [`http://u:p@127.0.0.1:${tiny.cong}`, xin, 502],
  ];
  for (const [proxy, site, ma] of bang) {
    const ten = `${proxy.split(':')[0]} to a site answering ${site === giu ? 'keep-alive' : '407'}`;
    const ct = new ChuyenTiep(docProxy(proxy).proxy);
    const cong = await ct.batDau();
    const { username, password } = ct.traLoiXacThuc;
    const truoc = site.dau.length;
    const ra = await haiYeuCau(cong, `127.0.0.1:${site.cong}`, `Basic ${Buffer.from(`${username}:${password}`).toString('base64')}`);
    ct.dong();
    const [dauTl] = ra.split('\r\n\r\n');
    assert.match(dauTl, new RegExp(`^HTTP/1\\.1 ${ma} `), ten);
    assert.match(dauTl, /\r\nConnection: close(\r\n|$)/i, `${ten}: the answer closes the connection`);
    assert.equal(ra.match(/HTTP\/1\.1 \d{3}/g).length, 1, `${ten}: one answer`);
    const moi = site.dau.slice(truoc);
    assert.deepEqual(moi.map((d) => d.split(' ')[1]), ['/1'], `${ten}: one request reached the site`);
    assert.ok(moi.every((d) => !/proxy-authorization/i.test(d)), `${ten}: no proxy credentials at the site`);
  }
});
