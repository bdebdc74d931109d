'use strict';
// kv-dia-quen's rules, each shown the same way: mount, make a durable start,
// change things (flushing some), cut, remount, and look at what is there.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { gan, ben } = require('./dia-quen');

const doc = (p) => (fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : null);

// Runs lam on a mount whose start (dau) is flushed whole, cuts (or unmounts
// cleanly), remounts and gives the remounted root to xem.
async function thu({ dau = () => {}, lam, xem, hat = null, sach = false }) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-dia-quen-'));
  const nen = path.join(tmp, 'nen');
  const m = path.join(tmp, 'm');
  try {
    let d = await gan(nen, m, { hat });
    try {
      dau(m);
      // Everything flushed: files, then every directory.
      const benHet = (p) => {
        for (const e of fs.readdirSync(p, { withFileTypes: true })) {
          if (e.isDirectory()) benHet(path.join(p, e.name));
          else if (e.isFile()) ben(path.join(p, e.name));
        }
        ben(p);
      };
      benHet(m);
      lam(m);
    } finally {
      await (sach ? d.go() : d.cat());
    }
    d = await gan(nen, m);
    try {
      xem(m, nen);
    } finally {
      await d.go();
    }
    assert.ok(!fs.readdirSync(nen).includes('.kv-dia-quen'), 'left its own entries in the backing directory');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

const LUAT = [
  ['data written after the last fsync is lost, data before it stays', {
    dau: (m) => fs.writeFileSync(path.join(m, 'a'), 'mot\n'),
    lam: (m) => {
      fs.appendFileSync(path.join(m, 'a'), 'hai\n');
      ben(path.join(m, 'a'));
      fs.appendFileSync(path.join(m, 'a'), 'ba\n');
    },
    xem: (m) => assert.equal(doc(path.join(m, 'a')), 'mot\nhai\n'),
  }],
  ['fdatasync makes data durable as fsync does', {
    dau: (m) => fs.writeFileSync(path.join(m, 'a'), 'mot\n'),
    lam: (m) => {
      const fd = fs.openSync(path.join(m, 'a'), 'r+');
      fs.writeSync(fd, 'MOT\n', 0);
      fs.fdatasyncSync(fd);
      fs.writeSync(fd, 'hai\n', 4);
      fs.closeSync(fd);
    },
    xem: (m) => assert.equal(doc(path.join(m, 'a')), 'MOT\n'),
  }],
  ['a new file flushed is lost while its directory is not', {
    lam: (m) => {
      fs.writeFileSync(path.join(m, 'moi'), 'x');
      ben(path.join(m, 'moi'));
    },
    xem: (m) => assert.deepEqual(fs.readdirSync(m), []),
  }],
  ['a new file whose directory is flushed keeps its name, and only the data flushed', {
    lam: (m) => {
      fs.mkdirSync(path.join(m, 'd'));
      ben(m);
      fs.writeFileSync(path.join(m, 'd', 'a'), 'du lieu');
      ben(path.join(m, 'd'));
      fs.writeFileSync(path.join(m, 'd', 'b'), 'du lieu');
      ben(path.join(m, 'd', 'b'));
      ben(path.join(m, 'd'));
    },
    xem: (m) => {
      assert.equal(doc(path.join(m, 'd', 'a')), '');
      assert.equal(doc(path.join(m, 'd', 'b')), 'du lieu');
    },
  }],
  ['a rename over a file, unflushed, leaves both as they were', {
    dau: (m) => {
      fs.writeFileSync(path.join(m, 'cu'), 'ban cu');
      fs.writeFileSync(path.join(m, 'tam'), 'ban moi');
    },
    lam: (m) => fs.renameSync(path.join(m, 'tam'), path.join(m, 'cu')),
    xem: (m) => {
      assert.equal(doc(path.join(m, 'cu')), 'ban cu');
      assert.equal(doc(path.join(m, 'tam')), 'ban moi');
    },
  }],
  ['a rename between directories is durable in each directory on its own fsync', {
    dau: (m) => {
      fs.mkdirSync(path.join(m, 'x'));
      fs.mkdirSync(path.join(m, 'y'));
      fs.writeFileSync(path.join(m, 'x', 'a'), 'a');
    },
    lam: (m) => {
      fs.renameSync(path.join(m, 'x', 'a'), path.join(m, 'y', 'a'));
      ben(path.join(m, 'y'));
    },
    // Only the target directory was flushed: the file has both names.
    xem: (m) => {
      assert.equal(doc(path.join(m, 'x', 'a')), 'a');
      assert.equal(doc(path.join(m, 'y', 'a')), 'a');
      assert.equal(fs.statSync(path.join(m, 'x', 'a')).ino, fs.statSync(path.join(m, 'y', 'a')).ino);
    },
  }],
  ['a directory swapped by two renames comes back whole when nothing was flushed', {
    dau: (m) => {
      fs.mkdirSync(path.join(m, 'ho-so', 'Default'), { recursive: true });
      fs.writeFileSync(path.join(m, 'ho-so', 'Default', 'Login Data'), 'dong 1\n');
      fs.mkdirSync(path.join(m, 'tam', 'moi'), { recursive: true });
      fs.writeFileSync(path.join(m, 'tam', 'moi', 'Local State'), '{}');
    },
    lam: (m) => {
      fs.renameSync(path.join(m, 'ho-so'), path.join(m, 'tam', 'cu'));
      fs.renameSync(path.join(m, 'tam', 'moi'), path.join(m, 'ho-so'));
      fs.rmSync(path.join(m, 'tam', 'cu'), { recursive: true });
    },
    xem: (m) => {
      assert.equal(doc(path.join(m, 'ho-so', 'Default', 'Login Data')), 'dong 1\n');
      assert.equal(doc(path.join(m, 'tam', 'moi', 'Local State')), '{}');
      assert.deepEqual(fs.readdirSync(path.join(m, 'tam')), ['moi']);
    },
  }],
  ['an unlink and an rmdir unflushed leave the file and the directory, with their durable data', {
    dau: (m) => {
      fs.mkdirSync(path.join(m, 'd'));
      fs.writeFileSync(path.join(m, 'd', 'a'), 'ben');
    },
    lam: (m) => {
      fs.appendFileSync(path.join(m, 'd', 'a'), ' chua');
      fs.unlinkSync(path.join(m, 'd', 'a'));
      fs.rmdirSync(path.join(m, 'd'));
    },
    xem: (m) => assert.equal(doc(path.join(m, 'd', 'a')), 'ben'),
  }],
  ['a truncation unflushed is undone, with the file\'s times', {
    dau: (m) => {
      fs.writeFileSync(path.join(m, 'a'), 'x'.repeat(10000));
      fs.utimesSync(path.join(m, 'a'), 1700000000, 1700000000);
    },
    lam: (m) => {
      fs.truncateSync(path.join(m, 'a'), 10);
      fs.writeFileSync(path.join(m, 'b'), 'y');
      ben(m);
      fs.writeFileSync(path.join(m, 'a'), 'ghi de');
    },
    xem: (m) => {
      assert.equal(doc(path.join(m, 'a')), 'x'.repeat(10000));
      assert.equal(fs.statSync(path.join(m, 'a')).mtimeMs, 1700000000000);
      assert.equal(doc(path.join(m, 'b')), '');
    },
  }],
  ['a clean unmount keeps everything', {
    sach: true,
    lam: (m) => {
      fs.mkdirSync(path.join(m, 'd'));
      fs.writeFileSync(path.join(m, 'd', 'a'), 'giu');
      fs.renameSync(path.join(m, 'd'), path.join(m, 'e'));
    },
    xem: (m, nen) => {
      assert.equal(doc(path.join(m, 'e', 'a')), 'giu');
      // The backing directory is the tree itself; what the file system keeps there is hidden.
      assert.deepEqual(fs.readdirSync(m), ['e']);
      assert.equal(doc(path.join(nen, 'e', 'a')), 'giu');
    },
  }],
];

test('kv-dia-quen: what a cut keeps and what it drops', async (t) => {
  for (const [ten, ca] of LUAT) await t.test(ten, () => thu(ca));
});

test('inode numbers and stat pass through from the backing directory', async () => {
  await thu({
    sach: true,
    lam: (m) => fs.writeFileSync(path.join(m, 'a'), 'x'),
    xem: (m, nen) => assert.equal(fs.statSync(path.join(m, 'a')).ino, fs.statSync(path.join(nen, 'a')).ino),
  });
});

test('a seeded cut keeps each unflushed 4 KiB block or not, and the same seed the same blocks', async () => {
  const KHOI = 4096;
  const N = 16;
  const ket = async (hat) => {
    let ra;
    await thu({
      hat,
      dau: (m) => fs.writeFileSync(path.join(m, 'a'), Buffer.alloc(N * KHOI, 'o')),
      // One write of 16 blocks, starting mid-block, and a second one over part of it.
      lam: (m) => {
        const fd = fs.openSync(path.join(m, 'a'), 'r+');
        fs.writeSync(fd, Buffer.alloc(N * KHOI - 100, 'n'), 0, N * KHOI - 100, 100);
        fs.writeSync(fd, Buffer.alloc(KHOI, 'z'), 0, KHOI, 5 * KHOI);
        fs.closeSync(fd);
      },
      xem: (m) => { ra = fs.readFileSync(path.join(m, 'a')); },
    });
    return ra;
  };
  const khoi = (b) => [...Array(N).keys()].map((i) => {
    const s = new Set(b.subarray(i * KHOI + (i === 0 ? 100 : 0), (i + 1) * KHOI));
    assert.equal(s.size, 1, `block ${i} mixes bytes`);
    return String.fromCharCode([...s][0]);
  }).join('');
  const a = khoi(await ket(7));
  assert.equal(khoi(await ket(7)), a, 'the same seed kept other blocks');
  const cac = [a];
  for (let hat = 1; hat <= 4; hat++) cac.push(khoi(await ket(hat)));
  const s = cac.join('');
  // Torn: within one cut, some blocks of the first write kept and some lost.
  assert.ok(cac.some((k) => k.includes('o') && k.includes('n')), cac.join(' '));
  // Out of order: the second write kept while the first's block under it was not, or the reverse.
  assert.ok(s.includes('z') && cac.some((k) => k[5] !== 'z'), cac.join(' '));
  assert.equal((await ket(7)).length, N * KHOI);
});
