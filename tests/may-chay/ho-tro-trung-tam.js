'use strict';
// The stand-in central server (tools/trung-tam.py, its sync store in a
// directory) for the crash tests, seen the way the in-memory store of
// may-chay/test/ho-tro-kho.js is: `goc`, `ho.get(id)` ({khoa, ban: manifests
// by version - 1}, read from its database) and `khuc.get('<id>/<name>')`
// (the chunk's file), so the same checks read either. It can be killed as a
// machine dies (tat) and started again on the same directory (bat).

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const NGUON = path.resolve(__dirname, '..', '..');
const TOKEN = 't';

const DOC_DB = `
import base64, json, sqlite3, sys
db = sqlite3.connect("file:%s%s" % (sys.argv[1], "" if sys.argv[3] else "?mode=ro"), uri=True)
if sys.argv[3]:
    db.execute(sys.argv[3], (sys.argv[2],))
    db.commit()
    print("{}")
else:
    k = db.execute("SELECT khoa FROM ho_so WHERE id = ?", (sys.argv[2],)).fetchone()
    ban = db.execute("SELECT phien_ban, manifest FROM ban WHERE ho_so = ?", (sys.argv[2],)).fetchall()
    print(json.dumps({"khoa": base64.b64encode(k[0]).decode() if k else None,
                      "ban": {p: base64.b64encode(m).decode() for p, m in ban}}))
`;

async function khoiTrungTam(thuMuc, { ttl = 3 } = {}) {
  const s = { thuMuc, con: null, goc: null };
  const db = () => path.join(thuMuc, 'dong-bo.sqlite');
  const python = (id, lenh = '') => JSON.parse(execFileSync('python3', ['-c', DOC_DB, db(), id, lenh], { encoding: 'utf8' }));
  s.ho = {
    get(id) {
      const d = python(id);
      if (!d.khoa) return undefined;
      const so = Object.keys(d.ban).map(Number);
      const ban = [];
      for (let n = 1; n <= (so.length ? Math.max(...so) : 0); n++) ban.push(d.ban[n]);
      return { khoa: d.khoa, ban };
    },
  };
  s.khuc = {
    get(k) {
      try {
        return fs.readFileSync(path.join(thuMuc, 'khuc', ...k.split('/')));
      } catch {
        return undefined;
      }
    },
  };
  // The holder's lease lapses at once.
  s.hetThue = async (id) => { python(id, 'UPDATE thue SET het = 0 WHERE ho_so = ?'); };
  s.bat = async () => {
    const con = spawn('python3', [path.join(NGUON, 'tools', 'trung-tam.py'), '--port', '0', '--quiet',
      '--sync-dir', thuMuc, '--sync-ttl', String(ttl), '--gc-seconds', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let loi = '';
    con.stderr.on('data', (b) => { loi += b; });
    s.het = new Promise((r) => con.on('exit', r));
    s.goc = await new Promise((res, rej) => {
      let ra = '';
      con.stdout.on('data', (b) => {
        ra += b;
        const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(ra);
        if (m) res(`http://127.0.0.1:${m[1]}`);
      });
      s.het.then((ma) => rej(new Error(`trung-tam ended ${ma}: ${loi}`)));
    });
    s.con = con;
    const r = await fetch(`${s.goc}/api/may-chay/dang-ky`, { method: 'POST', body: JSON.stringify({ nut: 'may-A', token: TOKEN }) });
    if (!r.ok) throw new Error(`dang-ky: ${r.status}`);
  };
  // As a machine dies: nothing of it runs on.
  s.tat = async () => {
    if (!s.con) return;
    s.con.kill('SIGKILL');
    await s.het;
    s.con = null;
  };
  s.dong = s.tat;
  await s.bat();
  return s;
}

module.exports = { khoiTrungTam };
