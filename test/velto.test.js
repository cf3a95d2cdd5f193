'use strict';
// The store inspector `velto` on a store made here through the session
// exports: every command, that none of them changes the store's files, and
// `check` naming the damage in copies of the store.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('..');

const bin =
  process.env.VELTO_BIN || path.join(__dirname, '..', 'build', 'Release', 'tools', 'velto');
if (!fs.existsSync(bin))
  throw new Error(`velto is not built: ${bin} is missing (run npm run build, or set VELTO_BIN)`);

function velto(...args) {
  const r = spawnSync(bin, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr };
}

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-test-'));
const store = path.join(tmpRoot, 'store', 'db');
const log = `${store}.wal`;
fs.mkdirSync(path.dirname(store), { recursive: true });

// A snapshot with an account and two signal records (written by close),
// then, after reopening, a third record that is only in the log.
let h = native.openSessionStore(store, 'pass');
native.sessionCreate(h, 'acc-1', 'user@example');
native.sessionPutSignal(h, 'acc-1', 'peer-1', Buffer.from('hello'));
native.sessionPutSignal(h, 'acc-1', 'peer-2', Buffer.from('world'));
native.sessionFlushAccount(h, 'acc-1');
native.closeSessionStore(h);
h = native.openSessionStore(store, 'pass');
native.sessionPutSignal(h, 'acc-1', 'peer-3', Buffer.from('again!'));
assert.strictEqual(native.sessionFlushAccount(h, 'acc-1'), 1);

test.after(() => {
  native.closeSessionStore(h);
  fs.rmSync(tmpRoot, { recursive: true, force: true });
});

function fingerprint() {
  return [store, log].map((p) => {
    const st = fs.statSync(p);
    return {
      p,
      size: st.size,
      mtime: st.mtimeMs,
      sha: crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex'),
    };
  });
}

// Runs a velto command and checks that the store's bytes are untouched.
function inspect(...args) {
  const before = fingerprint();
  const r = velto(...args);
  assert.deepStrictEqual(fingerprint(), before, `velto ${args.join(' ')} changed the store`);
  return r;
}

test('info: pages, snapshot, tables with live rows, indexes, log records by kind', () => {
  const r = inspect('info', store);
  assert.strictEqual(r.status, 0, r.err);
  assert.match(r.out, /^page size {5}4096$/m);
  assert.match(r.out, /^page count {4}\d+$/m);
  assert.match(r.out, /^snapshot {6}\d+ bytes in \d+ pages?$/m);
  assert.match(r.out, /^sealed {8}no \(plain JSON\)$/m);
  // The nine tables of the schema and the key parameters of the store.
  assert.match(r.out, /^tables {8}10 \(live rows\)$/m);
  assert.match(r.out, /^ {2}accounts +1 row$/m);
  assert.match(r.out, /^ {2}store_keys +1 row$/m);
  // The snapshot holds the two records of the first session; the third is in the log.
  assert.match(r.out, /^ {2}signal_sessions +2 rows$/m);
  assert.match(r.out, /^ {2}idx_signal_account +on signal_sessions \(account_id\)$/m);
  assert.match(r.out, /^ {2}idx_appstate_account +on app_state \(account_id, collection\)$/m);
  // Reopening checkpointed, then the schema script and the flush were logged
  // as autocommit transactions: one Begin and one Commit each.
  const kinds = r.out.match(
    /^log records {3}(\d+): Begin (\d+), Sql (\d+), Commit (\d+), Rollback 0, Checkpoint 1$/m,
  );
  assert.ok(kinds, r.out);
  const [total, begin, sql, commit] = kinds.slice(1, 5).map(Number);
  assert.strictEqual(total, begin + sql + commit + 1);
  assert.strictEqual(begin, commit);
  const replay = r.out.match(
    /^to replay {5}(\d+) committed transactions \((\d+) statements\) after the snapshot$/m,
  );
  assert.ok(replay, r.out);
  assert.deepStrictEqual([Number(replay[1]), Number(replay[2])], [commit, sql]);
  const size = fs.statSync(log).size;
  assert.ok(r.out.includes(`(${size} bytes)`), r.out);
});

test('check: a sound store exits 0', () => {
  const r = inspect('check', store);
  assert.strictEqual(r.status, 0, r.out + r.err);
  assert.match(r.out, /store is sound\n$/);
});

test('wal: lsn, kind, transaction, SQL and parameters', () => {
  const r = inspect('wal', store);
  assert.strictEqual(r.status, 0, r.err);
  const lines = r.out.trimEnd().split('\n');
  assert.match(lines[0], /^LSN +KIND +TXN +SQL$/);
  assert.match(lines[1], /^ *\d+ +Checkpoint +-$/);
  assert.ok(
    lines.some((l) => /^ *\d+ +Begin +\d+$/.test(l)),
    r.out,
  );
  const insert = lines.findIndex((l) => /^ *\d+ +Sql +\d+ +INSERT INTO signal_sessions/.test(l));
  assert.ok(insert > 0, r.out);
  // The parameters follow on their own line, as Value JSON.
  assert.match(lines[insert + 1], /^ +params \[.*\{"Text":"peer-3"\}.*\]$/);
  assert.ok(
    lines.some((l) => /^ *\d+ +Commit +\d+$/.test(l)),
    r.out,
  );
  assert.match(lines[lines.length - 1], /^\(\d+ records, \d+ bytes\)$/);
});

test('sql: the log is replayed in memory; text table and --json', () => {
  const q = 'SELECT peer_id, version, encrypted_session FROM signal_sessions ORDER BY peer_id';
  const t = inspect('sql', store, q);
  assert.strictEqual(t.status, 0, t.err);
  const lines = t.out.trimEnd().split('\n');
  assert.match(lines[0], /^peer_id \| version \| encrypted_session$/);
  assert.match(lines[1], /^-+\+-+\+-+$/);
  assert.deepStrictEqual(
    lines.slice(2, 5).map((l) => l.split(' | ')[0]),
    ['peer-1 ', 'peer-2 ', 'peer-3 '],
  );
  assert.match(lines[4], /^peer-3  \| +1 \| x'[0-9a-f]+'$/);
  assert.strictEqual(lines[5], '(3 rows)');

  const j = inspect('sql', '--json', store, q);
  assert.strictEqual(j.status, 0, j.err);
  const rows = JSON.parse(j.out);
  assert.deepStrictEqual(
    rows.map((r) => r.peer_id),
    ['peer-1', 'peer-2', 'peer-3'],
  );
  assert.deepStrictEqual(Object.keys(rows[0]), ['peer_id', 'version', 'encrypted_session']);
  // Base64 of the sealed record: 12-byte nonce, ciphertext, 16-byte tag.
  assert.strictEqual(
    Buffer.from(rows[2].encrypted_session, 'base64').length,
    12 + 'again!'.length + 16,
  );
  // The text table shows the same bytes in hex.
  assert.ok(
    lines[4].endsWith(`x'${Buffer.from(rows[2].encrypted_session, 'base64').toString('hex')}'`),
  );
});

test('sql: anything but SELECT is refused with status 2 and the store is untouched', () => {
  for (const q of [
    "INSERT INTO accounts VALUES ('x', 'y', 'created', 1, 1)",
    'SELECT id FROM accounts; DELETE FROM accounts',
    'DROP TABLE accounts',
  ]) {
    const r = inspect('sql', store, q);
    assert.strictEqual(r.status, 2, q);
    assert.match(
      r.err,
      /refused: statement \d is (INSERT|DELETE|DROP TABLE); only SELECT statements are run/,
    );
    assert.strictEqual(r.out, '');
  }
  // And the data is still all there.
  const after = JSON.parse(velto('sql', '--json', store, 'SELECT id FROM accounts').out);
  assert.deepStrictEqual(after, [{ id: 'acc-1' }]);
});

test('usage: --help, unknown commands and options', () => {
  const help = velto('--help');
  assert.strictEqual(help.status, 0);
  for (const cmd of ['info', 'check', 'sql', 'wal'])
    assert.match(help.out, new RegExp(`^  ${cmd} STORE`, 'm'));
  for (const cmd of ['info', 'check', 'sql', 'wal']) {
    const r = velto(cmd, '--help');
    assert.strictEqual(r.status, 0);
    assert.match(r.out, new RegExp(`^usage: velto ${cmd}`));
  }
  assert.strictEqual(velto().status, 2);
  assert.strictEqual(velto('repair', store).status, 2);
  const bad = velto('check', '--fix', store);
  assert.strictEqual(bad.status, 2);
  assert.match(bad.err, /unknown option '--fix' for check/);
  const missing = velto('info', path.join(tmpRoot, 'nothing-here'));
  assert.strictEqual(missing.status, 1);
  assert.match(missing.err, /cannot open .*nothing-here: No such file or directory/);
});

// A copy of the store in a directory of its own.
let copies = 0;
function copyStore() {
  const dir = path.join(tmpRoot, `copy-${++copies}`);
  fs.mkdirSync(dir);
  const db = path.join(dir, 'db');
  fs.copyFileSync(store, db);
  fs.copyFileSync(log, `${db}.wal`);
  return db;
}

test('check: a flipped payload byte of page 1 is named with both checksums', () => {
  const db = copyStore();
  const bytes = fs.readFileSync(db);
  const stored = bytes.readUInt32LE(4096 + 8);
  bytes[4096 + 16 + 40] ^= 0x04;
  fs.writeFileSync(db, bytes);
  const r = velto('check', db);
  assert.strictEqual(r.status, 1, r.out);
  const m = r.out.match(
    /FAULT: page 1 at byte offset 4096: Page 1 checksum mismatch \(stored=0x([0-9a-f]+), actual=0x([0-9a-f]+)\)/,
  );
  assert.ok(m, r.out);
  assert.strictEqual(parseInt(m[1], 16), stored);
  assert.notStrictEqual(m[2], m[1]);
});

test('check: a log cut in the middle of a frame is named by frame index and offset', () => {
  const db = copyStore();
  const bytes = fs.readFileSync(`${db}.wal`);
  const frames = [];
  for (let off = 0; off + 8 <= bytes.length; off += 8 + bytes.readUInt32LE(off))
    frames.push({ off, len: bytes.readUInt32LE(off) });
  assert.ok(frames.length >= 3);
  const last = frames[frames.length - 1];
  fs.truncateSync(`${db}.wal`, last.off + 8 + Math.floor(last.len / 2));
  const r = velto('check', db);
  assert.strictEqual(r.status, 1, r.out);
  assert.ok(
    r.out.includes(
      `FAULT: log frame ${frames.length - 1} at byte offset ${last.off}: record length ${last.len} runs past the end of the log`,
    ),
    r.out,
  );
  // wal lists the records before the cut and names the same place.
  const w = velto('wal', db);
  assert.strictEqual(w.status, 1);
  assert.match(w.out, new RegExp(`^\\(${frames.length - 1} records, `, 'm'));
  assert.ok(w.err.includes(`log frame ${frames.length - 1} at byte offset ${last.off}`), w.err);
});
