'use strict';
// One Chromium-family browser per profile: where to find it, its command line,
// its DevTools endpoint, and how to end it.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const TEN_LINUX = ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];
const APP_MACOS = [
  'Google Chrome.app/Contents/MacOS/Google Chrome',
  'Chromium.app/Contents/MacOS/Chromium',
];

function laTepChay(p) {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

// The browser executable, or null. Linux: the first of TEN_LINUX on PATH;
// macOS: an installed Chrome or Chromium application.
function timTrinhDuyet({ nenTang = process.platform, env = process.env, coTep = laTepChay } = {}) {
  if (nenTang === 'darwin') {
    const goc = ['/Applications'];
    if (env.HOME) goc.push(path.join(env.HOME, 'Applications'));
    for (const g of goc) {
      for (const a of APP_MACOS) {
        const p = path.join(g, a);
        if (coTep(p)) return p;
      }
    }
    return null;
  }
  for (const ten of TEN_LINUX) {
    for (const d of (env.PATH || '').split(path.delimiter)) {
      if (!d) continue;
      const p = path.join(d, ten);
      if (coTep(p)) return p;
    }
  }
  return null;
}

// The browser's argument vector for one profile. Options are already checked
// (viec.js); the start address comes last and is always http(s)://, so it can
// never read as a switch. With `congChuyenTiep` the browser's proxy is the
// profile's forwarder (chuyen-tiep.js): no credential is ever on this line.
// With `batDauTrang` it starts on about:blank and is sent to its address
// through DevTools once the profile's settings are in place.
function thamSoTrinhDuyet(thuMuc, tuyChon = {}, { laRoot = false, nenTang = process.platform, congChuyenTiep = 0,
  batDauTrang = false } = {}) {
  const a = [
    `--user-data-dir=${thuMuc}`,
    // Port 0: the browser binds a free port on 127.0.0.1 and writes it to
    // DevToolsActivePort, so there is no race for a port we picked.
    '--remote-debugging-port=0',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // No keyring prompt can block an unattended open: cookies stay readable by
  // the same profile on the next open.
  if (nenTang === 'linux') a.push('--password-store=basic');
  if (nenTang === 'darwin') a.push('--use-mock-keychain');
  // Chromium refuses to start its sandbox as root.
  if (laRoot) a.push('--no-sandbox');
  const p = tuyChon.proxy;
  if (p) {
    const may = p.may.includes(':') ? `[${p.may}]` : p.may;
    a.push(congChuyenTiep ? `--proxy-server=http://127.0.0.1:${congChuyenTiep}` : `--proxy-server=${p.loai}://${may}:${p.cong}`);
    // Loopback too goes through the proxy: a page must not reach this
    // machine's own services past it.
    a.push('--proxy-bypass-list=<-loopback>');
  }
  if (tuyChon.ngon_ngu) a.push(`--lang=${tuyChon.ngon_ngu}`, `--accept-lang=${tuyChon.ngon_ngu}`);
  if (tuyChon.kich_thuoc) a.push(`--window-size=${tuyChon.kich_thuoc.rong},${tuyChon.kich_thuoc.cao}`);
  if (tuyChon.user_agent) a.push(`--user-agent=${tuyChon.user_agent}`);
  if (tuyChon.an) a.push('--headless');
  a.push((!batDauTrang && tuyChon.dia_chi) || 'about:blank');
  return a;
}

// Per-profile preferences the browser reads at start: with a proxy, WebRTC
// sends no UDP except through it (Chromium cannot send UDP through an HTTP or
// SOCKS proxy, so that means none); the pages' languages follow ngon_ngu even
// in a profile that once had another. Written while the browser is not running.
function ghiTuyChonHoSo(thuMuc, tuyChon = {}) {
  const thuMucMacDinh = path.join(thuMuc, 'Default');
  const tep = path.join(thuMucMacDinh, 'Preferences');
  let pref = {};
  try {
    const d = JSON.parse(fs.readFileSync(tep, 'utf8'));
    if (d && typeof d === 'object' && !Array.isArray(d)) pref = d;
  } catch {
    // absent or unreadable: the browser would start afresh too
  }
  let doi = false;
  const dat = (nhanh, khoa, giaTri) => {
    if (!pref[nhanh] || typeof pref[nhanh] !== 'object' || Array.isArray(pref[nhanh])) pref[nhanh] = {};
    if (pref[nhanh][khoa] !== giaTri) {
      pref[nhanh][khoa] = giaTri;
      doi = true;
    }
  };
  if (tuyChon.proxy) {
    dat('webrtc', 'ip_handling_policy', 'disable_non_proxied_udp');
  } else if (pref.webrtc && typeof pref.webrtc === 'object' && 'ip_handling_policy' in pref.webrtc) {
    delete pref.webrtc.ip_handling_policy;
    doi = true;
  }
  // The same list as --accept-lang, so headless and windowed agree.
  if (tuyChon.ngon_ngu) dat('intl', 'accept_languages', tuyChon.ngon_ngu);
  // Nothing to change: the file (and a synced profile's copy of it) stays as it is.
  if (!doi) return;
  fs.mkdirSync(thuMucMacDinh, { recursive: true, mode: 0o700 });
  const tam = `${tep}.kv-tam`;
  fs.writeFileSync(tam, JSON.stringify(pref), { mode: 0o600 });
  fs.renameSync(tam, tep);
}

const TEP_CONG = 'DevToolsActivePort';

// Parses DevToolsActivePort ("<port>\n/devtools/browser/<id>"); null while the
// browser is still writing it.
function docCong(noiDung) {
  const [dongCong, dongDuong] = noiDung.split('\n');
  const cong = Number(dongCong);
  if (!Number.isInteger(cong) || cong <= 0 || cong > 65535) return null;
  if (!dongDuong || !/^\/devtools\/browser\/[A-Za-z0-9-]+$/.test(dongDuong.trim())) return null;
  return { cong, devtools: `ws://127.0.0.1:${cong}${dongDuong.trim()}` };
}

// Waits until the browser writes its DevToolsActivePort. Resolves with
// { cong, devtools }, rejects when `huy` aborts (browser exited) or on timeout.
function choCongDevTools(thuMuc, { han = 30000, huy } = {}) {
  const tep = path.join(thuMuc, TEP_CONG);
  return new Promise((resolve, reject) => {
    let xong = false;
    let theoDoi = null;
    const ket = (loi, kq) => {
      if (xong) return;
      xong = true;
      clearInterval(dem);
      clearTimeout(hen);
      if (theoDoi) theoDoi.close();
      if (huy) huy.removeEventListener('abort', khiHuy);
      if (loi) reject(loi);
      else resolve(kq);
    };
    const thu = () => {
      let s;
      try {
        s = fs.readFileSync(tep, 'utf8');
      } catch {
        return;
      }
      const kq = docCong(s);
      if (kq) ket(null, kq);
    };
    const khiHuy = () => ket(huy.reason instanceof Error ? huy.reason : new Error(String(huy.reason)));
    // The directory watch answers at once; the interval covers file systems
    // whose watch misses the rename the browser uses.
    try {
      theoDoi = fs.watch(thuMuc, { persistent: false }, () => thu());
      theoDoi.on('error', () => {});
    } catch {
      theoDoi = null;
    }
    const dem = setInterval(thu, 10);
    const hen = setTimeout(() => ket(new Error('trinh duyet khong mo cong DevTools kip')), han);
    if (huy) {
      if (huy.aborted) return khiHuy();
      huy.addEventListener('abort', khiHuy);
    }
    thu();
  });
}

// Asks the browser to shut down through DevTools, the way that writes its
// cookies and session to disk. Resolves true when the browser took the
// command (or dropped the connection while obeying it), false otherwise.
function dongQuaDevTools(devtools, han = 1000) {
  return new Promise((resolve) => {
    let xong = false;
    let ws;
    const ket = (kq) => {
      if (xong) return;
      xong = true;
      clearTimeout(hen);
      try {
        ws.terminate();
      } catch {
        // already closed
      }
      resolve(kq);
    };
    const hen = setTimeout(() => ket(false), han);
    let daGui = false;
    try {
      ws = new WebSocket(devtools, { perMessageDeflate: false, handshakeTimeout: han });
    } catch {
      ket(false);
      return;
    }
    ws.on('open', () => {
      ws.send(JSON.stringify({ id: 1, method: 'Browser.close' }));
      daGui = true;
    });
    ws.on('message', (m) => {
      try {
        if (JSON.parse(m.toString()).id === 1) ket(true);
      } catch {
        // not our answer
      }
    });
    ws.on('close', () => ket(daGui));
    ws.on('error', () => ket(daGui));
  });
}

// Chromium's profile lock is a symlink "SingletonLock" -> "<host>-<pid>". It is
// stale when it names this host and a process that no longer runs this profile.
function chuKhoa(thuMuc) {
  let dich;
  try {
    dich = fs.readlinkSync(path.join(thuMuc, 'SingletonLock'));
  } catch {
    return null;
  }
  const m = /^(.*)-(\d+)$/.exec(dich);
  if (!m) return { may: dich, pid: 0 };
  return { may: m[1], pid: Number(m[2]) };
}

function tienTrinhDungHoSo(pid, thuMuc) {
  if (!pid) return false;
  try {
    process.kill(pid, 0);
  } catch (e) {
    if (e.code !== 'EPERM') return false;
  }
  // On Linux a reused pid is told apart by its command line. Chromium
  // rewrites its own as one space-separated string, so look for the switch
  // as a whole word, not as one argument.
  if (process.platform === 'linux') {
    try {
      const lenh = ` ${fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ')} `;
      return lenh.includes(` --user-data-dir=${thuMuc} `);
    } catch {
      return false;
    }
  }
  return true;
}

// Clears a lock left by a crash. Returns null when the profile is free, or the
// pid of the live owner (the lock is then left alone).
function goKhoaCu(thuMuc, { may = os.hostname() } = {}) {
  const chu = chuKhoa(thuMuc);
  if (!chu) return null;
  if (chu.may === may && tienTrinhDungHoSo(chu.pid, thuMuc)) return chu.pid;
  if (chu.may !== may) {
    // Another machine's lock (a copied or shared profile): its owner cannot be
    // checked from here, so it is not ours to clear.
    return chu.pid || -1;
  }
  for (const t of ['SingletonLock', 'SingletonSocket', 'SingletonCookie']) {
    try {
      fs.unlinkSync(path.join(thuMuc, t));
    } catch {
      // absent
    }
  }
  return null;
}

module.exports = {
  timTrinhDuyet, thamSoTrinhDuyet, ghiTuyChonHoSo, docCong, choCongDevTools, dongQuaDevTools, goKhoaCu, chuKhoa, TEP_CONG,
};
