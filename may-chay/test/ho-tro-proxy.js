'use strict';
// Real proxies for the tests, on loopback: microsocks (SOCKS5, user/password)
// and tinyproxy (HTTP, BasicAuth). Each connects out from its own loopback
// address, so a server can tell which way a request came. microsocks runs in
// a mount namespace of its own with its own /etc/hosts: a name listed there
// resolves on the proxy's side only, as a page's host name behind a remote
// proxy does.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const MAY_SOCKS = '127.0.0.2';   // where microsocks connects out from
const MAY_HTTP = '127.0.0.3';    // where tinyproxy connects out from
const TEN_CHI_PROXY = 'chi-proxy-thay.kv-thu';

function congTrong() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function choCong(cong, han = 5000) {
  const het = Date.now() + han;
  while (Date.now() < het) {
    const mo = await new Promise((r) => {
      const s = net.connect(cong, '127.0.0.1', () => { s.destroy(); r(true); });
      s.on('error', () => r(false));
    });
    if (mo) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`nothing listens on ${cong}`);
}

function thuMucTam(t, ten) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), ten));
  t.after(() => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

// microsocks with a password; `log()` is what it printed (one line per
// connection it made).
async function batMicrosocks(t, { ten = 'nguoi-dung', matKhau = 'mat khau:@/%' } = {}) {
  const d = thuMucTam(t, 'kv-socks-');
  fs.writeFileSync(path.join(d, 'hosts'), `127.0.0.1 localhost\n127.0.0.1 ${TEN_CHI_PROXY}\n`);
  const cong = await congTrong();
  const lenh = `mount --bind ${path.join(d, 'hosts')} /etc/hosts && exec microsocks -i 127.0.0.1 -p ${cong}`
    + ` -b ${MAY_SOCKS} -u "$1" -P "$2"`;
  const thamSo = [...(process.getuid() === 0 ? ['-m'] : ['-r', '-m']), 'sh', '-c', lenh, 'sh', ten, matKhau];
  const con = spawn('unshare', thamSo, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  con.stdout.on('data', (b) => { log += b; });
  con.stderr.on('data', (b) => { log += b; });
  t.after(() => con.kill('SIGKILL'));
  await choCong(cong);
  return { cong, ten, matKhau, log: () => log, pid: con.pid };
}

async function batTinyproxy(t, { ten = 'ai', matKhau = 'mat-khau-http' } = {}) {
  const d = thuMucTam(t, 'kv-tiny-');
  const cong = await congTrong();
  const tepLog = path.join(d, 'tinyproxy.log');
  fs.writeFileSync(tepLog, '');
  fs.chmodSync(d, 0o777);
  fs.chmodSync(tepLog, 0o666);
  fs.writeFileSync(path.join(d, 'tinyproxy.conf'), [
    `Port ${cong}`, 'Listen 127.0.0.1', `Bind ${MAY_HTTP}`, 'Timeout 60', `LogFile "${tepLog}"`,
    'LogLevel Connect', 'MaxClients 100', `BasicAuth ${ten} ${matKhau}`, 'DisableViaHeader Yes', '',
  ].join('\n'));
  const con = spawn('tinyproxy', ['-d', '-c', path.join(d, 'tinyproxy.conf')], { stdio: 'ignore' });
  t.after(() => con.kill('SIGKILL'));
  await choCong(cong);
  return { cong, ten, matKhau, log: () => fs.readFileSync(tepLog, 'utf8'), pid: con.pid };
}

// A loopback web server that records who asked for what. `/ip` echoes the
// caller's address; other paths are served from `trang` ({path: [type, body]}).
async function mayChuWeb(t, trang = {}) {
  const ghi = [];
  const srv = http.createServer((yc, tl) => {
    const u = new URL(yc.url, 'http://x');
    ghi.push({ tu: yc.socket.remoteAddress, duong: u.pathname, url: yc.url, dau: yc.headers });
    if (u.pathname === '/ip') {
      tl.writeHead(200, { 'Content-Type': 'application/json' });
      tl.end(JSON.stringify({ ip: yc.socket.remoteAddress }));
      return;
    }
    const tr = trang[u.pathname];
    if (!tr) {
      tl.writeHead(404);
      tl.end();
      return;
    }
    const [loai, than] = tr;
    tl.writeHead(200, { 'Content-Type': loai, 'Cache-Control': 'no-store' });
    tl.end(typeof than === 'function' ? than(yc) : than);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => {
    srv.closeAllConnections();
    srv.close();
  });
  return { cong: srv.address().port, ghi, srv };
}

// A SOCKS4/4a proxy of the test's own (no packaged one speaks 4a): a host
// name it is given resolves only in `ten` ({name: address}), never through
// a resolver; `ten()` lists the names it was asked for.
async function batSocks4(t, ten = {}) {
  const hoi = [];
  const srv = net.createServer((kh) => {
    kh.on('error', () => {});
    let du = Buffer.alloc(0);
    const khiCo = (d) => {
      du = Buffer.concat([du, d]);
      const nul = du.indexOf(0, 8);
      if (du.length < 9 || nul < 0) return;
      const an = du[4] === 0 && du[5] === 0 && du[6] === 0 && du[7] !== 0;
      const cuoi = an ? du.indexOf(0, nul + 1) : nul;
      if (cuoi < 0) return;
      kh.off('data', khiCo);
      const cong = du.readUInt16BE(2);
      const may = an ? du.subarray(nul + 1, cuoi).toString() : [...du.subarray(4, 8)].join('.');
      if (an) hoi.push(may);
      const dich = an ? ten[may] : may;
      const tra = (ok) => kh.write(Buffer.from([0, ok ? 0x5a : 0x5b, 0, 0, 0, 0, 0, 0]));
      if (du[0] !== 4 || du[1] !== 1 || !dich) {
        tra(false);
        kh.destroy();
        return;
      }
      const len = net.connect(cong, dich, () => {
        tra(true);
        const conLai = du.subarray(cuoi + 1);
        if (conLai.length) len.write(conLai);
        kh.pipe(len);
        len.pipe(kh);
      });
      len.on('error', () => {
        tra(false);
        kh.destroy();
      });
      kh.on('close', () => len.destroy());
    };
    kh.on('data', khiCo);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => srv.close());
  return { cong: srv.address().port, ten: () => hoi };
}

module.exports = {
  batSocks4, batMicrosocks, batTinyproxy, mayChuWeb, congTrong, MAY_SOCKS, MAY_HTTP, TEN_CHI_PROXY,
};
