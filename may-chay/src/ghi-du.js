'use strict';
// Writes that reach their whole length or fail: write(2) may write fewer bytes
// than asked (a full disk, a file-size limit), and a count left unchecked
// leaves a short file that looks whole.

const fs = require('node:fs');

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

module.exports = { ghiHetSync, ghiHet };
