'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const td = require('../src/trinh-duyet');
const { moiTruongTrinhDuyet } = require('../src/ho-so');

const CHUNG = ['--user-data-dir=/h/ho-so/a', '--remote-debugging-port=0', '--no-first-run', '--no-default-browser-check',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

test('browser arguments: profile directory, DevTools port, options, start address last', () => {
  const bang = [
    ['bare, Linux, user', {}, { laRoot: false, nenTang: 'linux' }, [...CHUNG, '--password-store=basic', 'about:blank']],
    ['root needs no sandbox', {}, { laRoot: true, nenTang: 'linux' },
      [...CHUNG, '--password-store=basic', '--no-sandbox', 'about:blank']],
    ['macOS keychain', {}, { laRoot: false, nenTang: 'darwin' }, [...CHUNG, '--use-mock-keychain', 'about:blank']],
    ['every option, the proxy through the forwarder, started blank', { dia_chi: 'https://a.example/',
      proxy: { loai: 'socks5', may: 'p', cong: 1080, ten: 'u', matKhau: 'bi-mat' }, ngon_ngu: 'vi-VN',
      kich_thuoc: { rong: 1280, cao: 800 }, user_agent: 'UA 1', an: true },
    { laRoot: false, nenTang: 'linux', congChuyenTiep: 4321, batDauTrang: true },
    [...CHUNG, '--password-store=basic', '--proxy-server=http://127.0.0.1:4321', '--proxy-bypass-list=<-loopback>',
      '--lang=vi-VN', '--accept-lang=vi-VN', '--window-size=1280,800', '--user-agent=UA 1', '--headless', 'about:blank']],
    ['socks4 straight to the browser', { dia_chi: 'https://a.example/', proxy: { loai: 'socks4', may: '::1', cong: 1080 } },
      { laRoot: false, nenTang: 'linux' },
      [...CHUNG, '--password-store=basic', '--proxy-server=socks4://[::1]:1080', '--proxy-bypass-list=<-loopback>',
        'https://a.example/']],
  ];
  for (const [ten, tuyChon, moi, mong] of bang) {
    assert.deepEqual(td.thamSoTrinhDuyet('/h/ho-so/a', tuyChon, moi), mong, ten);
  }
});

test('profile preferences: WebRTC held to the proxy while there is one, languages follow the job', (t) => {
  const goc = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-pref-'));
  t.after(() => fs.rmSync(goc, { recursive: true, force: true }));
  const tep = path.join(goc, 'Default', 'Preferences');
  const doc = () => JSON.parse(fs.readFileSync(tep, 'utf8'));
  td.ghiTuyChonHoSo(goc, { proxy: { loai: 'socks5', may: 'p', cong: 1, ten: 'u', matKhau: 'bi-mat' }, ngon_ngu: 'de' });
  assert.deepEqual(doc(), { webrtc: { ip_handling_policy: 'disable_non_proxied_udp' }, intl: { accept_languages: 'de' } });
  assert.ok(!fs.readFileSync(tep, 'utf8').includes('bi-mat'), 'no credential in the profile');
  // The browser's own settings stay; the policy goes with the proxy.
  fs.writeFileSync(tep, JSON.stringify({ ...doc(), profile: { name: 'A' }, webrtc: { ...doc().webrtc, khac: 1 } }));
  td.ghiTuyChonHoSo(goc, {});
  assert.deepEqual(doc(), { webrtc: { khac: 1 }, intl: { accept_languages: 'de' }, profile: { name: 'A' } });
  fs.writeFileSync(tep, 'hong');
  td.ghiTuyChonHoSo(goc, {});
  assert.equal(fs.readFileSync(tep, 'utf8'), 'hong', 'nothing to change, nothing written');
  td.ghiTuyChonHoSo(goc, { proxy: { loai: 'http', may: 'p', cong: 1 } });
  assert.deepEqual(doc(), { webrtc: { ip_handling_policy: 'disable_non_proxied_udp' } });
  const moi = path.join(goc, 'moi');
  td.ghiTuyChonHoSo(moi, {});
  assert.ok(!fs.existsSync(path.join(moi, 'Default')), 'a fresh profile without options is left to the browser');
});

test('browser lookup: Linux on PATH in order of preference, macOS application bundles', () => {
  const co = (tep) => (p) => tep.includes(p);
  const bang = [
    ['chromium first', 'linux', { PATH: '/a:/b' }, ['/b/chromium', '/a/google-chrome'], '/b/chromium'],
    ['then Chrome', 'linux', { PATH: '/a:/b' }, ['/b/google-chrome'], '/b/google-chrome'],
    ['none', 'linux', { PATH: '/a' }, [], null],
    ['empty PATH entries skipped', 'linux', { PATH: ':/a:' }, ['/a/chromium', 'chromium'], '/a/chromium'],
    ['Chrome app', 'darwin', { HOME: '/Users/u' }, ['/Applications/Google Chrome.app/Contents/MacOS/Google Chrome'],
      '/Applications/Google Chrome.app/Contents/MacOS/Google Chrome'],
    ['user Chromium app', 'darwin', { HOME: '/Users/u' }, ['/Users/u/Applications/Chromium.app/Contents/MacOS/Chromium'],
      '/Users/u/Applications/Chromium.app/Contents/MacOS/Chromium'],
  ];
  for (const [ten, nenTang, env, tep, mong] of bang) {
    assert.equal(td.timTrinhDuyet({ nenTang, env, coTep: co(tep) }), mong, ten);
  }
});

test('DevToolsActivePort: a complete file gives the endpoint, a partial one nothing', () => {
  const bang = [
    ['9222\n/devtools/browser/ab-12\n', { cong: 9222, devtools: 'ws://127.0.0.1:9222/devtools/browser/ab-12' }],
    ['9222\n', null],
    ['', null],
    ['0\n/devtools/browser/x', null],
    ['70000\n/devtools/browser/x', null],
    ['9222\n/devtools/page/x', null],
  ];
  for (const [noiDung, mong] of bang) assert.deepEqual(td.docCong(noiDung), mong, JSON.stringify(noiDung));
});

test('browser environment: the runner settings, the token above all, are not passed on', () => {
  assert.deepEqual(moiTruongTrinhDuyet({ PATH: '/bin', KV_TOKEN: 't', KV_NUT: 'n', HOME: '/h', XKV_A: '1' }),
    { PATH: '/bin', HOME: '/h', XKV_A: '1' });
});

test('profile lock: cleared when its owner is gone, kept while it runs or belongs to another host', async (t) => {
  const goc = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-khoa-'));
  t.after(() => fs.rmSync(goc, { recursive: true, force: true }));
  const may = os.hostname();
  // A live process whose command line names the profile, as the browser's does.
  const thuMucSong = path.join(goc, 'song');
  fs.mkdirSync(thuMucSong);
  const chu = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)', '--', `--user-data-dir=${thuMucSong}`],
    { stdio: 'ignore' });
  t.after(() => chu.kill('SIGKILL'));
  await new Promise((r) => chu.once('spawn', r));
  // The browser rewrites its command line as one string; so does this one.
  const thuMucDoiTen = path.join(goc, 'doi-ten');
  const doiTen = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'],
    { stdio: 'ignore', argv0: `chromium --a --user-data-dir=${thuMucDoiTen} about:blank` });
  t.after(() => doiTen.kill('SIGKILL'));
  await new Promise((r) => doiTen.once('spawn', r));
  // A finished process: its pid names no one (or someone else) now.
  const xong = spawn(process.execPath, ['-e', '0'], { stdio: 'ignore' });
  await new Promise((r) => xong.once('exit', r));

  const bang = [
    ['dead owner', 'chet', `${may}-${xong.pid}`, null, false],
    ['live owner', 'song', `${may}-${chu.pid}`, chu.pid, true],
    ['live owner, rewritten command line', 'doi-ten', `${may}-${doiTen.pid}`, doiTen.pid, true],
    ['pid reused by another program', 'khac', `${may}-${chu.pid}`, null, false],
    ['a longer directory is another profile', 'song-2', `${may}-${chu.pid}`, null, false],
    ['another host', 'xa', `may-khac-${chu.pid}`, chu.pid, true],
  ];
  for (const [ten, ten_thu_muc, dich, mong, conKhoa] of bang) {
    const d = path.join(goc, ten_thu_muc);
    fs.mkdirSync(d, { recursive: true });
    fs.symlinkSync(dich, path.join(d, 'SingletonLock'));
    fs.symlinkSync('/tmp/khong-co', path.join(d, 'SingletonSocket'));
    assert.equal(td.goKhoaCu(d), mong, ten);
    assert.equal(fs.existsSync(path.join(d, 'SingletonLock')) || !!td.chuKhoa(d), conKhoa, ten);
  }
  assert.equal(td.goKhoaCu(path.join(goc, 'khong-khoa')), null, 'no lock at all');
});
