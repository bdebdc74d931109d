'use strict';
// Profiles behind proxies with a real Chromium, through the runner as a
// process: real microsocks and tinyproxy with passwords, a STUN listener that
// counts packets, pages that read their time zone, languages and location in
// the page, in a tab opened later and in a dedicated worker. One browser per
// kind of profile serves all its checks.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PhienDevTools } = require('../src/phien-devtools');
const { batMicrosocks, batTinyproxy, mayChuWeb, congTrong, MAY_SOCKS, MAY_HTTP, TEN_CHI_PROXY } = require('./ho-tro-proxy');
const { choDen, trungTam } = require('./ho-tro');

const INDEX = path.join(__dirname, '..', 'src', 'index.js');

// The runner's descendants: every process whose parent chain reaches it.
function conChau(goc) {
  const cha = new Map();
  for (const ten of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(ten)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${ten}/stat`, 'utf8');
      cha.set(Number(ten), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone
    }
  }
  const ra = [];
  for (const pid of cha.keys()) {
    for (let p = pid; p > 1; p = cha.get(p)) {
      if (cha.get(p) === goc) {
        ra.push(pid);
        break;
      }
    }
  }
  return ra;
}

function tepDuoi(d) {
  const ra = [];
  for (const e of fs.readdirSync(d, { withFileTypes: true })) {
    const p = path.join(d, e.name);
    if (e.isDirectory()) ra.push(...tepDuoi(p));
    else if (e.isFile()) ra.push(p);
  }
  return ra;
}

const TRANG = `<!doctype html><title>trang</title><script>
function doc() {
  return [Intl.DateTimeFormat().resolvedOptions().timeZone, new Date(2024, 0, 15).getTimezoneOffset(),
    navigator.language, navigator.languages.join(',')];
}
// Asked for before anything else on the page: the location must already be set.
window.viTriDau = new Promise((r) => navigator.geolocation.getCurrentPosition(
  (p) => r([p.coords.latitude, p.coords.longitude, p.coords.accuracy]), (e) => r('loi ' + e.code), { timeout: 5000 }));
window.thongTin = () => new Promise((r) => {
  const w = new Worker('/w.js');
  w.onmessage = (e) => window.viTriDau.then((viTri) => r({ trang: doc(), worker: e.data, viTri }));
});
window.khungKhac = (url) => new Promise((r, h) => {
  // A frame of another site (its own process): what it reads, posted back.
  setTimeout(() => h(new Error('the frame did not answer')), 10000);
  window.onmessage = (e) => r(e.data);
  const f = document.createElement('iframe');
  f.src = url;
  document.body.append(f);
});
</script>`;
const KHUNG = `<!doctype html><script>
parent.postMessage([Intl.DateTimeFormat().resolvedOptions().timeZone, new Date(2024, 0, 15).getTimezoneOffset(),
  navigator.language, navigator.languages.join(',')], '*');
</script>`;
const WORKER = `postMessage([Intl.DateTimeFormat().resolvedOptions().timeZone, new Date(2024, 0, 15).getTimezoneOffset(),
  navigator.language, navigator.languages.join(',')]);`;
const WEBRTC = (cong) => `<!doctype html><title>webrtc</title><script>
const pc = new RTCPeerConnection({ iceServers: [{ urls: 'stun:127.0.0.1:${cong}' }] });
pc.createDataChannel('kv');
pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') document.title = 'xong'; };
pc.createOffer().then((o) => pc.setLocalDescription(o));
</script>`;

// A session on the first page target whose address matches.
async function phienTrang(devtools, mau) {
  const ph = await PhienDevTools.noi(devtools);
  const muc = await choDen(async () => (await ph.gui('Target.getTargets')).targetInfos
    .find((x) => x.type === 'page' && mau.test(x.url)), 15000, `trang ${mau}`);
  const { sessionId } = await ph.gui('Target.attachToTarget', { targetId: muc.targetId, flatten: true });
  const chay = async (bieuThuc) => {
    const kq = await ph.gui('Runtime.evaluate', { expression: bieuThuc, awaitPromise: true, returnByValue: true,
      userGesture: true }, sessionId);
    if (kq.exceptionDetails) throw new Error(JSON.stringify(kq.exceptionDetails).slice(0, 300));
    return kq.result.value;
  };
  return { ph, chay };
}

test('profiles behind proxies with passwords: real Chromium, nothing past the proxy, and what pages see',
  async (t) => {
    const socks = await batMicrosocks(t, { ten: 'khach', matKhau: 'Mk-socks:@/%-9f3a' });
    const tiny = await batTinyproxy(t, { ten: 'khach', matKhau: 'Mk-http-51c2e' });
    const stun = dgram.createSocket('udp4');
    let goiUdp = 0;
    stun.on('message', () => { goiUdp++; });
    await new Promise((r) => stun.bind(0, '127.0.0.1', r));
    t.after(() => stun.close());
    const congStun = stun.address().port;
    const web = await mayChuWeb(t, {
      '/trang': ['text/html', TRANG], '/w.js': ['text/javascript', WORKER], '/khung': ['text/html', KHUNG], '/webrtc': ['text/html', WEBRTC(congStun)],
    });
    const tt = await trungTam(t);
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-proxy-'));
    const runner = spawn(process.execPath, [INDEX], {
      env: { ...process.env, KV_TRUNG_TAM_URL: tt.goc, KV_NUT: 'nut-thu', KV_TOKEN: 'token-thu', KV_HOME: home },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let loiRunner = '';
    runner.stderr.on('data', (d) => { loiRunner += d; });
    const het = new Promise((r) => runner.once('exit', r));
    t.after(async () => {
      runner.kill('SIGTERM');
      const hen = setTimeout(() => runner.kill('SIGKILL'), 5000);
      await het;
      clearTimeout(hen);
      // Browsers killed as the runner ended may still be writing for a moment.
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    });
    const maSocks = encodeURIComponent(socks.matKhau);
    const proxySocks = `socks5://${socks.ten}:${maSocks}@127.0.0.1:${socks.cong}`;
    const proxyHttp = `http://${tiny.ten}:${tiny.matKhau}@127.0.0.1:${tiny.cong}`;
    const trangSocks = `http://${TEN_CHI_PROXY}:${web.cong}/trang`;
    const phienCanDong = [];
    t.after(() => phienCanDong.forEach((ph) => ph.dong()));

    await t.test('a wrong password or no proxy at all fails the open, and no browser starts', async () => {
      const trong = await congTrong();
      const bang = [
        [`socks5://${socks.ten}:sai@127.0.0.1:${socks.cong}`, 'proxy tu choi xac thuc'],
        [`http://${tiny.ten}:sai@127.0.0.1:${tiny.cong}`, 'proxy tu choi xac thuc'],
        [`socks5://a:b@127.0.0.1:${trong}`, `khong ket noi duoc proxy 127.0.0.1:${trong}`],
      ];
      for (const [proxy, loi] of bang) {
        const kq = await tt.lam({ loai: 'mo', ho_so: 'sai', proxy, dia_chi: trangSocks, an: true });
        assert.equal(kq.ok, false, proxy);
        assert.ok(kq.loi.startsWith(loi), kq.loi);
      }
      assert.deepEqual(conChau(runner.pid), [], 'no browser was started');
      assert.equal(web.ghi.length, 0);
    });

    let tsocks;
    await t.test('socks5: the page loads through the proxy by a name only the proxy can resolve', async () => {
      const kq = await tt.lam({ loai: 'mo', ho_so: 'socks', proxy: proxySocks, dia_chi: trangSocks, an: true,
        mui_gio: 'America/Sao_Paulo', ngon_ngu: 'de-DE', vi_tri: { vi_do: -23.5505, kinh_do: -46.6333, do_chinh_xac: 12 } });
      assert.equal(kq.ok, true, kq.loi);
      tsocks = kq.ket_qua;
      await choDen(() => web.ghi.find((g) => g.duong === '/trang'), 15000, 'the start page');
      const trang = web.ghi.find((g) => g.duong === '/trang');
      assert.equal(trang.tu, MAY_SOCKS, 'the server sees the proxy side');
      assert.equal(trang.dau['accept-language'].split(',')[0], 'de-DE');
      assert.equal(trang.dau['proxy-authorization'], undefined);
      assert.match(socks.log(), /connected to/);
    });

    await t.test('time zone, languages and location: page, worker, and a tab opened later', async () => {
      // Geolocation needs a secure context: loopback is one, and it too goes through the proxy.
      const { ph: ph0, chay: chay0 } = await phienTrang(tsocks.devtools, /\/trang$/);
      phienCanDong.push(ph0);
      await chay0(`location.href = 'http://127.0.0.1:${web.cong}/trang?vi-tri'`);
      const { ph, chay } = await phienTrang(tsocks.devtools, /\/trang\?vi-tri$/);
      phienCanDong.push(ph);
      await choDen(() => chay('typeof thongTin === "function"').catch(() => false), 10000, 'the page');
      const mong = {
        trang: ['America/Sao_Paulo', 180, 'de-DE', 'de-DE'],
        worker: ['America/Sao_Paulo', 180, 'de-DE', 'de-DE'],
        viTri: [-23.5505, -46.6333, 12],
      };
      assert.deepEqual(await chay('thongTin()'), mong, 'the start page and its worker');
      const moi = await chay(`new Promise((r) => {
        const w = window.open('/trang?moi');
        const hen = setInterval(() => { try { if (w.thongTin) { clearInterval(hen); w.thongTin().then(r); } } catch {} }, 20);
      })`);
      assert.deepEqual(moi, mong, 'a tab opened by the page');
      assert.deepEqual(await chay(`khungKhac('http://${TEN_CHI_PROXY}:${web.cong}/khung')`), mong.trang,
        'a frame of another site');
      assert.ok(web.ghi.filter((g) => g.duong === '/w.js').every((g) => g.tu === MAY_SOCKS), 'workers too');
    });

    await t.test('WebSockets go through the proxy too', async () => {
      const WebSocket = require('ws');
      const wss = new WebSocket.Server({ server: web.srv });
      const tu = [];
      wss.on('connection', (ws, yc) => {
        tu.push(yc.socket.remoteAddress);
        ws.on('message', (m) => ws.send(`lai:${m}`));
      });
      const { ph, chay } = await phienTrang(tsocks.devtools, /\/trang\?vi-tri$/);
      phienCanDong.push(ph);
      const lai = await chay(`new Promise((r, h) => {
        const ws = new WebSocket('ws://127.0.0.1:${web.cong}/ws');
        ws.onopen = () => ws.send('chao');
        ws.onmessage = (e) => { r(e.data); ws.close(); };
        ws.onerror = () => h(new Error('ws'));
      })`);
      assert.equal(lai, 'lai:chao');
      assert.deepEqual(tu, [MAY_SOCKS]);
    });

    await t.test('WebRTC sends no UDP past the proxy', async () => {
      const { ph, chay } = await phienTrang(tsocks.devtools, /\/trang\?vi-tri$/);
      phienCanDong.push(ph);
      await chay(`location.href = 'http://${TEN_CHI_PROXY}:${web.cong}/webrtc'`);
      const { ph: ph2, chay: chay2 } = await phienTrang(tsocks.devtools, /\/webrtc$/);
      phienCanDong.push(ph2);
      await choDen(() => chay2('document.title === "xong"').catch(() => false), 15000, 'ICE gathering');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(goiUdp, 0, 'no STUN packet from the proxied profile');
    });

    await t.test('http proxy: the page loads through it; a profile without proxy reaches STUN (control)', async () => {
      const kq = await tt.lam({ loai: 'mo', ho_so: 'http', proxy: proxyHttp, dia_chi: `http://127.0.0.1:${web.cong}/trang?http`,
        an: true });
      assert.equal(kq.ok, true, kq.loi);
      const g = await choDen(() => web.ghi.find((x) => x.duong === '/trang' && x.tu !== MAY_SOCKS), 15000, 'the page');
      assert.equal(g.tu, MAY_HTTP, 'loopback pages too go through the proxy');
      assert.match(tiny.log(), /Request.*\/trang\?http/);
      const ko = await tt.lam({ loai: 'mo', ho_so: 'khong', dia_chi: `http://127.0.0.1:${web.cong}/webrtc`, an: true });
      assert.equal(ko.ok, true, ko.loi);
      await choDen(() => goiUdp > 0, 15000, 'a STUN packet from the profile without proxy');
    });

    await t.test('proxy check through the same path, and its errors', async () => {
      const echo = `http://${TEN_CHI_PROXY}:${web.cong}/ip`;
      const kq = await tt.lam({ loai: 'kiem_tra_proxy', proxy: proxySocks, dia_chi: echo });
      assert.equal(kq.ok, true, kq.loi);
      assert.equal(kq.ket_qua.ip, MAY_SOCKS);
      assert.ok(kq.ket_qua.tre_ms > 0);
      const qHttp = await tt.lam({ loai: 'kiem_tra_proxy', proxy: proxyHttp, dia_chi: `http://127.0.0.1:${web.cong}/ip` });
      assert.equal(qHttp.ket_qua.ip, MAY_HTTP);
      const sai = await tt.lam({ loai: 'kiem_tra_proxy', proxy: proxyHttp.replace(tiny.matKhau, 'sai'), dia_chi: echo });
      assert.deepEqual([sai.ok, sai.loi], [false, 'proxy tu choi xac thuc']);
    });

    await t.test('a proxy that never answers holds up no other job', async () => {
      const im = require('node:net').createServer(() => {});
      await new Promise((r) => im.listen(0, '127.0.0.1', r));
      t.after(() => {
        im.close();
      });
      const truoc = tt.ketQua.length;
      const cham = tt.lam({ loai: 'kiem_tra_proxy', proxy: `socks5://a:b@127.0.0.1:${im.address().port}`,
        dia_chi: `http://127.0.0.1:${web.cong}/ip` });
      const t0 = Date.now();
      const ds = await tt.lam({ loai: 'liet_ke' });
      assert.equal(ds.ok, true);
      assert.ok(Date.now() - t0 < 3000, 'the list came at once');
      assert.equal(tt.ketQua.length, truoc + 1, 'while the check still waits');
      cham.catch(() => {});
    });

    await t.test('reopening with other options answers the running browser and says so', async () => {
      const lai = await tt.lam({ loai: 'mo', ho_so: 'http', proxy: proxyHttp, dia_chi: `http://127.0.0.1:${web.cong}/trang?http`,
        an: true });
      assert.equal(lai.ket_qua.tuy_chon_moi_bi_bo_qua, undefined, 'same options');
      const khac = await tt.lam({ loai: 'mo', ho_so: 'http', an: true });
      assert.equal(khac.ket_qua.tuy_chon_moi_bi_bo_qua, true);
      assert.equal(khac.ket_qua.pid, lai.ket_qua.pid);
    });

    await t.test('the passwords are nowhere: command lines, environments, files under KV_HOME, reports', async () => {
      const bi = [socks.matKhau, maSocks, tiny.matKhau, Buffer.from(`${tiny.ten}:${tiny.matKhau}`).toString('base64')];
      const con = conChau(runner.pid);
      assert.ok(con.length > 3, 'the browsers run');
      for (const pid of [runner.pid, ...con]) {
        for (const tep of ['cmdline', 'environ']) {
          let s = '';
          try {
            s = fs.readFileSync(`/proc/${pid}/${tep}`, 'latin1');
          } catch {
            continue;
          }
          if (pid === runner.pid && tep === 'cmdline') assert.ok(s.includes('index.js'));
          for (const b of bi) assert.ok(!s.includes(b), `${tep} of ${pid}`);
        }
      }
      const tep = tepDuoi(home);
      assert.ok(tep.some((p) => p.endsWith('Preferences')));
      for (const p of tep) {
        // A file may go meanwhile (the journal of results once they are taken).
        let s;
        try {
          s = fs.readFileSync(p).toString('latin1');
        } catch (e) {
          if (e.code === 'ENOENT') continue;
          throw e;
        }
        for (const b of bi) assert.ok(!s.includes(b), p);
      }
      for (const than of tt.than) for (const b of bi) assert.ok(!than.includes(b), 'a body sent to the server');
      assert.ok(!loiRunner.includes(socks.matKhau) && !loiRunner.includes(tiny.matKhau), 'the runner log');
    });
  });

// Inside a network and mount namespace of its own, whose resolver is a UDP
// listener of this script on 127.0.0.1:53 (it answers NXDOMAIN and records
// every name): a profile on a socks4 proxy that knows the page's names, with
// a page that loads an image, a fetch and a preconnect from other names.
const KICH_BAN_SOCKS4 = `
const dgram = require('node:dgram');
const dns = require('node:dns');
const { QuanLyHoSo } = require(process.env.KV_THU_SRC + '/ho-so');
const { docProxy } = require(process.env.KV_THU_SRC + '/chuyen-tiep');
const { batSocks4, mayChuWeb } = require(process.env.KV_THU_TRO);
const { choDen } = require(process.env.KV_THU_TRO.replace(/ho-tro-proxy\.js$/, 'ho-tro.js'));
const don = [];
const t = { after: (f) => don.push(f) };
function ten(m) {
  const nhan = [];
  for (let i = 12; i < m.length && m[i] !== 0; i += m[i] + 1) nhan.push(m.subarray(i + 1, i + 1 + m[i]).toString());
  return nhan.join('.');
}
(async () => {
  const hoi = [];
  const udp = dgram.createSocket('udp4');
  udp.on('message', (m, tu) => {
    hoi.push(ten(m));
    const tl = Buffer.from(m);
    tl[2] = 0x81;
    tl[3] = 0x83;
    udp.send(tl, tu.port, tu.address);
  });
  await new Promise((r) => udp.bind(53, '127.0.0.1', r));
  const trang = (yc) => {
    const cong = yc.headers.host.split(':')[1];
    return '<!doctype html><link rel="preconnect" href="http://preconnect-leak.test:' + cong + '">'
      + '<img src="http://img-leak.test:' + cong + '/a.png"><script>fetch("http://fetch-leak.test:' + cong + '/f")</script>';
  };
  const web = await mayChuWeb(t, { '/trang': ['text/html', trang], '/a.png': ['image/png', ''], '/f': ['text/plain', 'f'] });
  const tenProxy = {};
  for (const x of ['page', 'img', 'fetch', 'preconnect']) tenProxy[x + '-leak.test'] = '127.0.0.1';
  const s4 = await batSocks4(t, tenProxy);
  const q = new QuanLyHoSo({ goc: process.env.KV_THU_GOC, trinhDuyet: process.env.KV_THU_TD,
    cuaDevTools: process.env.KV_THU_RELAY || null });
  await q.mo('s4', { proxy: docProxy('socks4://127.0.0.1:' + s4.cong).proxy, an: true,
    dia_chi: 'http://page-leak.test:' + web.cong + '/trang' });
  // (What did not load shows in the result.)
  await choDen(() => ['/a.png', '/f'].every((d) => web.ghi.some((g) => g.duong === d)), 15000).catch(() => {});
  await new Promise((r) => setTimeout(r, 1000));
  await q.dong('s4');
  // The capture works: this machine's own lookup shows up in it.
  await dns.promises.lookup('control-leak.test').catch(() => {});
  console.log(JSON.stringify({ dns: hoi, proxy: s4.ten(), web: web.ghi.map((g) => g.dau.host.split(':')[0] + g.duong) }));
  for (const f of don) await f();
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
`;

test('socks4: the pages\' names go to the proxy, none to this machine\'s resolver', async (t) => {
  const { timTrinhDuyet } = require('../src/trinh-duyet');
  const { timCuaDevTools } = require('../src/cua-devtools');
  const trinhDuyet = timTrinhDuyet();
  if (!trinhDuyet) return t.skip('no Chromium on this machine');
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-socks4-'));
  t.after(() => fs.rmSync(d, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }));
  fs.writeFileSync(path.join(d, 'resolv.conf'), 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n');
  const con = spawn('unshare', ['--net', '--mount', 'sh', '-c',
    'ip link set lo up && mount --bind "$1" /etc/resolv.conf && exec "$2" -e "$3"', 'sh',
    path.join(d, 'resolv.conf'), process.execPath, KICH_BAN_SOCKS4], {
    env: { ...process.env, KV_THU_SRC: path.join(__dirname, '..', 'src'), KV_THU_TRO: path.join(__dirname, 'ho-tro-proxy.js'),
      KV_THU_GOC: path.join(d, 'ho-so'), KV_THU_TD: trinhDuyet, KV_THU_RELAY: timCuaDevTools() || '' },
    stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => con.kill('SIGKILL'));
  let ra = '';
  let loi = '';
  con.stdout.on('data', (b) => { ra += b; });
  con.stderr.on('data', (b) => { loi += b; });
  const ma = await new Promise((r) => con.on('exit', r));
  assert.equal(ma, 0, loi);
  const kq = JSON.parse(ra.trim().split('\n').pop());
  assert.ok(kq.dns.includes('control-leak.test'), `the capture sees this machine's lookups: ${kq.dns}`);
  assert.deepEqual(kq.dns.filter((x) => x !== 'control-leak.test' && x.endsWith('-leak.test')), [],
    'no page name reached the resolver');
  for (const x of ['page-leak.test', 'img-leak.test', 'fetch-leak.test']) assert.ok(kq.proxy.includes(x), `${x} went to the proxy`);
  assert.deepEqual(kq.web.filter((w) => /\/(trang|a\.png|f)$/.test(w)).sort(),
    ['fetch-leak.test/f', 'img-leak.test/a.png', 'page-leak.test/trang']);
});
