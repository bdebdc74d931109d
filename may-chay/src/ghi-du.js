'use strict';
// Writes that reach their whole length or fail: write(2) may write fewer bytes
// than asked (a full disk, a file-size limit), and a count left unchecked
// leaves a short file that looks whole. And directories made durable.

const fs = require('node:fs');
const path = require('node:path');

function loiNgan(daGhi, can) {
  return Object.assign(new Error(`ghi ngan: ${daGhi} cua ${can} byte`), { code: 'ENOSPC' });
}

// Writes buf whole at viTri (or at the file's offset when viTri is null).
function ghiHetSync(fd, buf, viTri = null) {
  const b = typeof buf === 'string' ? Buffer.from(buf, 'utf8') : buf;
  let da = 0;
  while (da < b.length) {
    const n = fs.writeSync(fd, b, da, b.length - da, viTri === null ? null : viTri + da);
    if (!(n > 0)) throw loiNgan(da, b.length);
    da += n;
  }
  return da;
}

// The same through a FileHandle.
async function ghiHet(fh, buf, viTri = null) {
  const b = typeof buf === 'string' ? Buffer.from(buf, 'utf8') : buf;
  let da = 0;
  while (da < b.length) {
    const { bytesWritten: n } = await fh.write(b, da, b.length - da, viTri === null ? null : viTri + da);
    if (!(n > 0)) throw loiNgan(da, b.length);
    da += n;
  }
  return da;
}

// mkdir -p whose new directories reach the disk: a new directory's name is
// an entry of its parent, kept by a power cut only once the parent is flushed.
function taoThuMucBen(p, mode = 0o700) {
  const dau = fs.mkdirSync(p, { recursive: true, mode });
  if (dau === undefined) return;
  for (let d = p; ; d = path.dirname(d)) {
    const fd = fs.openSync(path.dirname(d), 'r');
    try {
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    if (d === dau || path.dirname(d) === d) break;
  }
}

module.exports = { ghiHetSync, ghiHet, taoThuMucBen };
