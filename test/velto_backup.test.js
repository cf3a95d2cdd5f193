'use strict';
// sessionBackupAsync on a running file store, and velto's copy lock and
// verify on file stores.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const native = require('..');

const bin =
  process.env.VELTO_BIN || path.join(__dirname, '..', 'build', 'Release', 'tools', 'velto');
const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-backup-'));
test.after(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));
let seq = 0;
const fresh = (name) => {
  const dir = path.join(tmpRoot, `${++seq}`);
  fs.mkdirSync(dir);
  return path.join(dir, name);
};
const velto = (args, env = {}) =>
  spawnSync(bin, args, {
    encoding: 'utf8',
    env: { ...process.env, VELTO_PASSPHRASE: undefined, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
const record = (round, k) => Buffer.from(`round ${round} record ${k} `.padEnd(600, '.'));

test('a backup taken while an async loop puts and flushes holds every record flushed before the call', async () => {
  const src = fresh('store.db');
  const h = native.openSessionStore(src, 'secret');
  native.sessionCreate(h, 'acc', 'acc@example.org');
  native.sessionProvisionDevice(h, 'acc', 'dev-1', 42);
  for (let i = 0; i < 5000; i++) native.sessionPutSignal(h, 'acc', `base-${i}`, record(-1, i));
  native.sessionFlushAll(h);

  // Round r puts 50 new records and flushes them; `flushed` counts the
  // rounds whose flush has resolved.
  let flushed = 0;
  let stop = false;
  const loop = (async () => {
    for (let r = 0; !stop; r++) {
      for (let k = 0; k < 50; k++) native.sessionPutSignal(h, 'acc', `r${r}-${k}`, record(r, k));
      native.sessionPutSignal(h, 'acc', 'hot', Buffer.from(String(r)));
      await native.sessionFlushAccountAsync(h, 'acc');
      flushed = r + 1;
    }
  })();
  while (flushed < 4) await new Promise((resolve) => setImmediate(resolve));
  const before = flushed;
  // A put not yet flushed at the call: not promised to the copy.
  native.sessionPutSignal(h, 'acc', 'unflushed', Buffer.from('x'));
  const dst = path.join(path.dirname(src), 'backup.db');
  const result = JSON.parse(await native.sessionBackupAsync(h, dst));
  const after = flushed;
  stop = true;
  await loop;
  assert.ok(after > before, 'the flushes went on during the backup');
  assert.ok(result.rows >= 5002 + before * 51, JSON.stringify(result));
  // The lock was taken in spells of at most 512 rows, not once for the copy.
  assert.ok(result.spells >= Math.ceil(result.rows / 512), JSON.stringify(result));
  assert.strictEqual(result.bytes, fs.statSync(dst).size);
  assert.strictEqual(fs.statSync(dst).mode & 0o777, 0o600);
  // Only the copy is left beside the store: no temporary file.
  assert.deepStrictEqual(fs.readdirSync(path.dirname(src)).sort(), [
    'backup.db',
    'store.db',
    'store.db.wal',
  ]);

  // The copy opens on its own, the original still open, with the passphrase.
  const c = native.openSessionStore(dst, 'secret');
  for (let r = 0; r < before; r++)
    for (let k = 0; k < 50; k++)
      assert.deepStrictEqual(native.sessionGetSignal(c, 'acc', `r${r}-${k}`), record(r, k));
  assert.deepStrictEqual(native.sessionGetSignal(c, 'acc', 'base-4999'), record(-1, 4999));
  assert.ok(Number(native.sessionGetSignal(c, 'acc', 'hot').toString()) >= before - 1);
  assert.strictEqual(JSON.parse(native.sessionListAccounts(c)).length, 1);
  native.closeSessionStore(c);
  assert.throws(() => native.openSessionStore(dst, 'other'), /Wrong passphrase for this store/);
  native.closeSessionStore(h);
});

test('sessionBackupAsync refuses an existing destination, a closed handle and bad arguments', async () => {
  const src = fresh('store.db');
  const h = native.openSessionStore(src, 'p');
  native.sessionCreate(h, 'a', 'a');
  const taken = path.join(path.dirname(src), 'taken.db');
  fs.writeFileSync(taken, 'keep me');
  await assert.rejects(native.sessionBackupAsync(h, taken), (e) => {
    assert.strictEqual(e.kind, 'Io');
    assert.match(e.message, /Backup refused: the destination exists: .*taken\.db/);
    return true;
  });
  assert.strictEqual(fs.readFileSync(taken, 'utf8'), 'keep me');
  await assert.rejects(native.sessionBackupAsync(h, 7), { code: 'StringExpected' });
  native.closeSessionStore(h);
  await assert.rejects(native.sessionBackupAsync(h, path.join(path.dirname(src), 'x.db')), {
    kind: 'InvalidHandle',
    message: 'Invalid store handle',
  });
});

// The child builds a store, then backs it up; it is killed once the backup's
// temporary file exists.
const CHILD = `
const native = require(${JSON.stringify(path.join(__dirname, '..'))});
const [src, dst] = process.argv.slice(1);
const h = native.openSessionStore(src, 'p');
native.sessionCreate(h, 'a', 'a');
const body = Buffer.alloc(1000, 7);
for (let i = 0; i < 40000; i++) native.sessionPutSignal(h, 'a', 'peer-' + i, body);
native.sessionFlushAll(h);
process.stdout.write('backing up\\n');
native.sessionBackupAsync(h, dst).then(() => process.stdout.write('done\\n'));
`;

test('a kill during a backup leaves no file under the destination name', async () => {
  const src = fresh('store.db');
  const dir = path.dirname(src);
  const dst = path.join(dir, 'backup.db');
  const child = spawn(process.execPath, ['-e', CHILD, src, dst], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let temporary;
  const deadline = Date.now() + 60000;
  while (!temporary && Date.now() < deadline) {
    temporary = fs.readdirSync(dir).find((n) => n.startsWith('backup.db.backup-'));
    if (!temporary) await new Promise((resolve) => setTimeout(resolve, 1));
  }
  child.kill('SIGKILL');
  await exited;
  assert.ok(temporary, `no temporary file appeared (child said: ${out})`);
  assert.ok(!out.includes('done'), 'the backup finished before the kill');
  assert.ok(!fs.existsSync(dst), 'a file stands under the destination name');
  assert.ok(!fs.existsSync(`${dst}.wal`));
  // The store is as it was, and a new backup to the same name goes through.
  const h = native.openSessionStore(src, 'p');
  await native.sessionBackupAsync(h, dst);
  native.closeSessionStore(h);
  const c = native.openSessionStore(dst, 'p');
  assert.deepStrictEqual(native.sessionGetSignal(c, 'a', 'peer-39999'), Buffer.alloc(1000, 7));
  native.closeSessionStore(c);
});

test('velto copy of a store open in another process is refused, naming the online backup', () => {
  const src = fresh('store.db');
  const h = native.openSessionStore(src, 'p');
  native.sessionCreate(h, 'a', 'a');
  native.sessionPutSignal(h, 'a', 'peer', Buffer.from('r'));
  native.sessionFlushAll(h);
  const dst = path.join(path.dirname(src), 'copy.db');
  const r = velto(['copy', src, dst]);
  assert.strictEqual(r.status, 2, r.stderr);
  assert.match(r.stderr, /refused: .*store\.db is open in a process/);
  assert.match(r.stderr, /sessionBackupAsync\(handle, destination\)/);
  assert.ok(!fs.existsSync(dst));
  native.closeSessionStore(h);
  const ok = velto(['copy', src, dst]);
  assert.strictEqual(ok.status, 0, ok.stderr);
});

test('velto verify: counts of a sound store in use, one error for a wrong passphrase, no passphrase', () => {
  const src = fresh('store.db');
  const h = native.openSessionStore(src, 'right');
  for (const a of ['a', 'b']) {
    native.sessionCreate(h, a, a);
    native.sessionProvisionDevice(h, a, `dev-${a}`, 1);
    for (let i = 0; i < 3; i++) native.sessionPutSignal(h, a, `p${i}`, Buffer.from('r'));
  }
  native.sessionFlushAll(h); // in the log; the store stays open
  const sound = velto(['verify', src], { VELTO_PASSPHRASE: 'right' });
  assert.strictEqual(sound.status, 0, sound.stderr);
  assert.match(sound.stdout, /signal_sessions 6 rows, 6 sealed, 6 opened\n/);
  assert.match(sound.stdout, /device_state 2 rows, 4 sealed, 4 opened\n/);
  assert.match(sound.stdout, /every sealed record opens\n$/);

  const wrong = velto(['verify', src], { VELTO_PASSPHRASE: 'wrong' });
  assert.strictEqual(wrong.status, 1);
  assert.strictEqual(
    wrong.stderr,
    'velto verify: Wrong passphrase for this store: its key check does not open with it\n',
  );
  // Unset, and no terminal to ask on.
  const none = velto(['verify', src]);
  assert.strictEqual(none.status, 2);
  assert.match(none.stderr, /no passphrase: set VELTO_PASSPHRASE/);
  // Never from the command line.
  const argv = velto(['verify', src, 'right']);
  assert.strictEqual(argv.status, 2);
  assert.match(argv.stderr, /verify takes one store path, 2 given/);
  native.closeSessionStore(h);
});
