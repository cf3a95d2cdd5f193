'use strict';
// A store's two files, end to end: a log that a crash left longer than its
// data (zeros after its last frame) opens with every flush, a log that is a
// symbolic link is refused and its target left alone, and a page file named
// through a link keeps its log beside the real file.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('..');
const { tempStores } = require('./lib/temp_stores');

const root = path.join(__dirname, '..');
const { freshDir } = tempStores('store-files');

// Runs `body` in a child process with `h` an open store at `p`; the child
// exits without closing it (and is killed if it hangs).
function inChild(p, body) {
  const r = spawnSync(
    process.execPath,
    [
      '-e',
      `const native = require(${JSON.stringify(root)});
       const h = native.openSessionStore(${JSON.stringify(p)}, 'pw');
       ${body}
       process.exit(0);`,
    ],
    { encoding: 'utf8', timeout: 60000 },
  );
  assert.strictEqual(r.status, 0, r.stderr || String(r.error));
}

test('zeros after the last frame of the log end it: every flush is kept, and the next one too', () => {
  const p = path.join(freshDir(), 'store.db');
  inChild(
    p,
    `native.sessionCreate(h, 'acc', 'x');
     for (let i = 1; i <= 5; i++) {
       native.sessionPutSignal(h, 'acc', 'peer' + i, Buffer.from('record ' + i));
       native.sessionFlushAccount(h, 'acc');
     }`,
  );
  // The log's length reached the disk, the bytes of its last write did not.
  fs.appendFileSync(`${p}.wal`, Buffer.alloc(4096));
  inChild(
    p,
    `for (let i = 1; i <= 5; i++)
       if (String(native.sessionGetSignal(h, 'acc', 'peer' + i)) !== 'record ' + i) process.exit(3);
     native.sessionPutSignal(h, 'acc', 'peer6', Buffer.from('record 6'));
     native.sessionFlushAccount(h, 'acc');`,
  );
  const h = native.openSessionStore(p, 'pw');
  for (let i = 1; i <= 6; i++)
    assert.deepStrictEqual(
      native.sessionGetSignal(h, 'acc', `peer${i}`),
      Buffer.from(`record ${i}`),
    );
  native.closeSessionStore(h);
});

test('a log that is a symbolic link is refused and nothing is written through it', () => {
  const dir = freshDir();
  const p = path.join(dir, 'store.db');
  const h = native.openSessionStore(p, 'pw');
  native.sessionCreate(h, 'acc', 'x');
  native.closeSessionStore(h);
  const target = path.join(dir, 'other-file');
  fs.writeFileSync(target, 'not a log, and not to be cut');
  fs.rmSync(`${p}.wal`);
  fs.symlinkSync(target, `${p}.wal`);
  assert.throws(
    () => native.openSessionStore(p, 'pw'),
    (e) => {
      assert.strictEqual(e.code, 'GenericFailure');
      assert.ok(
        e.message.startsWith(`Database error: I/O error: Log is a symbolic link: ${p}.wal (`),
        e.message,
      );
      return true;
    },
  );
  assert.strictEqual(fs.readFileSync(target, 'utf8'), 'not a log, and not to be cut');
  assert.ok(fs.lstatSync(`${p}.wal`).isSymbolicLink());
});

test('a page file named through a symbolic link has its log beside the real file', () => {
  const dir = freshDir();
  fs.mkdirSync(path.join(dir, 'real'));
  const link = path.join(dir, 'alias.db');
  fs.symlinkSync(path.join('real', 'store.db'), link);
  inChild(
    link,
    `native.sessionCreate(h, 'acc', 'x');
     native.sessionPutSignal(h, 'acc', 'peer', Buffer.from('through the link'));
     native.sessionFlushAccount(h, 'acc');`,
  );
  assert.ok(fs.existsSync(path.join(dir, 'real', 'store.db.wal')));
  assert.ok(!fs.existsSync(`${link}.wal`));
  const h = native.openSessionStore(path.join(dir, 'real', 'store.db'), 'pw');
  assert.deepStrictEqual(
    native.sessionGetSignal(h, 'acc', 'peer'),
    Buffer.from('through the link'),
  );
  native.closeSessionStore(h);
});
