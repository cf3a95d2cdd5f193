'use strict';
// A close whose final flush fails (the file system full, a file past its
// size limit) leaves the store open with every record still dirty: once
// there is room again, closing once more saves them all. Run in a child
// process whose file-size limit is lowered (always), and on a small tmpfs
// filled up (where this process may mount one).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const native = require('..');

const addonPath = path.join(__dirname, '..');
const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'close-failure-test-'));
test.after(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));
const RECORDS = 200;
const record = (i) => Buffer.alloc(10 * 1024, i & 0xff);

// The child: opens the store, puts the records, makes the disk refuse
// writes (`block`), closes (`closeKind`) and reports what it saw; then lets
// writes through again (`unblock`) and closes once more.
function childScript(closeKind) {
  return `
    const native = require(${JSON.stringify(addonPath)});
    const { execFileSync } = require('node:child_process');
    const fs = require('node:fs');
    process.on('SIGXFSZ', () => {}); // a write past the limit fails with EFBIG instead
    const [storePath, block, unblock] = process.argv.slice(1);
    const run = (cmd) => cmd && execFileSync('sh', ['-c', cmd.replace(/PID/g, process.pid)]);
    const close = (h) => ${closeKind === 'sync' ? 'native.closeSessionStore(h)' : 'native.closeSessionStoreAsync(h)'};
    const attempt = async (fn) => {
      try { return { ok: await fn() }; } catch (e) { return { code: e.code, kind: e.kind, message: e.message }; }
    };
    (async () => {
      const h = native.openSessionStore(storePath, 'pass', 1000);
      native.sessionCreate(h, 'a', 'ident');
      for (let i = 0; i < ${RECORDS}; i++)
        native.sessionPutSignal(h, 'a', 'p' + i, Buffer.alloc(10 * 1024, i & 0xff));
      run(block);
      const seen = {};
      seen.firstClose = await attempt(() => close(h));
      seen.dirtyAfter = JSON.parse(native.sessionMetrics(h)).dirty_records;
      seen.readAfter = native.sessionGetSignal(h, 'a', 'p7').equals(Buffer.alloc(10 * 1024, 7));
      seen.secondClose = await attempt(() => close(h));
      // Still open and usable: a put and a read of it.
      native.sessionPutSignal(h, 'a', 'late', Buffer.from('late'));
      seen.lateRead = native.sessionGetSignal(h, 'a', 'late').toString();
      run(unblock);
      seen.finalClose = await attempt(() => close(h));
      seen.afterClose = await attempt(() => native.sessionMetrics(h));
      process.stdout.write(JSON.stringify(seen));
    })();`;
}

function expectSaved(seen, storePath) {
  assert.strictEqual(seen.firstClose.code, 'GenericFailure', JSON.stringify(seen));
  assert.strictEqual(seen.firstClose.kind, 'Io', JSON.stringify(seen));
  assert.strictEqual(seen.dirtyAfter, RECORDS);
  assert.strictEqual(seen.readAfter, true);
  // Still no room: the second close fails as the first did.
  assert.strictEqual(seen.secondClose.kind, 'Io', JSON.stringify(seen));
  assert.strictEqual(seen.lateRead, 'late');
  assert.deepStrictEqual(seen.finalClose, { ok: true });
  assert.strictEqual(seen.afterClose.message, 'Invalid store handle');
  const h = native.openSessionStore(storePath, 'pass', 1000);
  let missing = 0;
  for (let i = 0; i < RECORDS; i++) {
    const got = native.sessionGetSignal(h, 'a', `p${i}`);
    if (!got || !got.equals(record(i))) missing++;
  }
  assert.strictEqual(missing, 0);
  assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'late'), Buffer.from('late'));
  assert.strictEqual(native.closeSessionStore(h), true);
}

for (const closeKind of ['sync', 'async']) {
  test(`${closeKind} close past the file-size limit fails, keeps every record dirty, and saves them once writes pass again`, () => {
    const dir = fs.mkdtempSync(path.join(tmpRoot, 'fsize-'));
    const storePath = path.join(dir, 'store.db');
    // Soft limit 256 KiB, hard limit none: the open and the account fit,
    // the 2 MB of records do not; `prlimit --pid` lifts it again.
    const r = spawnSync(
      'prlimit',
      [
        '--fsize=262144:unlimited',
        process.execPath,
        '-e',
        childScript(closeKind),
        storePath,
        '',
        'prlimit --pid PID --fsize=unlimited:unlimited',
      ],
      { encoding: 'utf8' },
    );
    assert.strictEqual(r.status, 0, r.stderr);
    expectSaved(JSON.parse(r.stdout), storePath);
  });
}

// Mounting needs root and a system that permits it (not every container does).
function mountTmpfs(dir) {
  if (process.getuid() !== 0) return 'not running as root';
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=6m', 'tmpfs', dir], { stdio: 'pipe' });
    return null;
  } catch (e) {
    return `mount refused: ${String(e.stderr || e.message).trim()}`;
  }
}

test('close on a full 6 MB tmpfs fails, keeps every record dirty, and saves them once space is freed', (t) => {
  const dir = fs.mkdtempSync(path.join(tmpRoot, 'tmpfs-'));
  const why = mountTmpfs(dir);
  if (why) {
    t.skip(
      `a tmpfs cannot be mounted here (${why}); the file-size limit tests cover the same path`,
    );
    return;
  }
  try {
    const storePath = path.join(dir, 'store.db');
    const filler = path.join(dir, 'filler');
    const r = spawnSync(
      process.execPath,
      [
        '-e',
        childScript('sync'),
        storePath,
        `dd if=/dev/zero of=${filler} bs=64k 2>/dev/null || true`,
        `rm -f ${filler}`,
      ],
      { encoding: 'utf8' },
    );
    assert.strictEqual(r.status, 0, r.stderr);
    expectSaved(JSON.parse(r.stdout), storePath);
  } finally {
    execFileSync('umount', [dir]);
  }
});
