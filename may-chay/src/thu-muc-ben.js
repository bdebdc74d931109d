'use strict';
// A directory made so that it survives a power cut: a new directory's name
// is an entry of its parent, durable only once the parent is flushed. Each
// directory mkdir -p creates has its parent flushed, innermost last.

const fs = require('node:fs');
const path = require('node:path');

function xaThuMuc(p) {
  const fd = fs.openSync(p, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function taoThuMucBen(p, mode = 0o700) {
  const dau = fs.mkdirSync(p, { recursive: true, mode });
  if (dau === undefined) return;
  const moi = [];
  for (let q = path.resolve(p); ; q = path.dirname(q)) {
    moi.unshift(q);
    if (q === path.resolve(dau) || q === path.dirname(q)) break;
  }
  for (const q of moi) xaThuMuc(path.dirname(q));
}

module.exports = { taoThuMucBen };
