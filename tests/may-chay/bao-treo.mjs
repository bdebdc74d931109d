// A reporter for `node --test` beside the TAP one. Node 20's --test-timeout
// counts whole files, so a hang would name a file at best. Here a test file
// that shows no progress (no test starting or ending) for KV_HAN_MOI_TEST_GIAY
// (90 s by default) has the test it is stuck in named on stderr, and its
// process ended: that file fails, and the others still run.
import fs from 'node:fs';

const HAN_MS = Number(process.env.KV_HAN_MOI_TEST_GIAY || 90) * 1000;

function cacCon() {
  const con = new Map(); // parent pid -> [[pid, command line]]
  for (const ten of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(ten)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${ten}/stat`, 'utf8');
      const cha = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const lenh = fs.readFileSync(`/proc/${ten}/cmdline`, 'utf8').split('\0');
      if (!con.has(cha)) con.set(cha, []);
      con.get(cha).push([Number(ten), lenh]);
    } catch {
      // gone meanwhile
    }
  }
  return con;
}

// The process this run started for `tep` and everything it started (proxies,
// browsers), which its own clean-up will not reach once it is ended (Linux: /proc).
function quyTrinhCua(tep) {
  const con = cacCon();
  const ra = [];
  const them = (pid) => {
    ra.push(pid);
    for (const [c] of con.get(pid) || []) them(c);
  };
  for (const [pid, lenh] of con.get(process.pid) || []) if (lenh.includes(tep)) them(pid);
  return ra;
}

export default async function* baoTreo(nguon) {
  const tepDangChay = new Map(); // file -> { luc: last progress, dang: tests started and not ended }
  const canh = setInterval(() => {
    for (const [tep, tt] of tepDangChay) {
      if (Date.now() - tt.luc < HAN_MS) continue;
      tepDangChay.delete(tep);
      const ten = tt.dang.filter((d) => d.name !== tep).map((d) => d.name).join(' > ') || '(between tests)';
      process.stderr.write(`TIMED OUT: no progress for ${HAN_MS / 1000} s in ${tep}: ${ten}\n`);
      for (const pid of quyTrinhCua(tep)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    }
  }, 1000);
  canh.unref();
  try {
    for await (const { type, data } of nguon) {
      if (!data || !data.file || !['test:dequeue', 'test:pass', 'test:fail'].includes(type)) continue;
      let tt = tepDangChay.get(data.file);
      if (!tt) {
        // A file's own entry comes as it is queued; its clock starts with its first test.
        if (type !== 'test:dequeue' || data.name === data.file) continue;
        tt = { dang: [] };
        tepDangChay.set(data.file, tt);
      }
      tt.luc = Date.now();
      if (type === 'test:dequeue') {
        tt.dang.push(data);
      } else {
        tt.dang = tt.dang.filter((d) => d.name !== data.name || d.nesting !== data.nesting);
        if (data.name === data.file || tt.dang.length === 0) tepDangChay.delete(data.file);
      }
    }
  } finally {
    clearInterval(canh);
  }
}
