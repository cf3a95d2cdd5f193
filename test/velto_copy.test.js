'use strict';
// velto copy between a file store and a store on a server (the harness's
// server), and velto info / sql on a URL.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('..');
const { startServer } = require('./pg/server');

const bin =
  process.env.VELTO_BIN || path.join(__dirname, '..', 'build', 'Release', 'tools', 'velto');
const velto = (...args) => spawnSync(bin, args, { encoding: 'utf8' });
const server = startServer({ fsync: 'off' });
const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-copy-'));
test.after(() => {
  server.destroy();
  fs.rmSync(tmpRoot, { recursive: true, force: true });
});

const TABLES = {
  accounts: 'id',
  device_state: 'account_id',
  signal_sessions: 'account_id, peer_id',
  prekeys: 'account_id, key_id',
};
// Every row of the tables the store writes, in a fixed order, as JSON.
function rows(store) {
  const out = {};
  for (const [t, key] of Object.entries(TABLES)) {
    const r = velto('sql', '--json', store, `SELECT * FROM ${t} ORDER BY ${key}`);
    assert.strictEqual(r.status, 0, r.stderr);
    out[t] = JSON.parse(r.stdout);
  }
  return out;
}

test('velto copy file -> server -> file keeps every row; the copies open with the passphrase', () => {
  const original = path.join(tmpRoot, 'original.db');
  const h = native.openSessionStore(original, 'secret');
  for (const a of ['a', 'b']) {
    native.sessionCreate(h, a, `id-${a}`);
    native.sessionProvisionDevice(h, a, `dev-${a}`, 9);
    for (let i = 0; i < 5; i++) native.sessionPutSignal(h, a, `p${i}`, Buffer.from(`${a}${i}`));
  }
  native.sessionPutSignal(h, 'a', 'p0', Buffer.from('newer')); // version 2
  native.closeSessionStore(h);

  const url = server.createDatabase('copied');
  const up = velto('copy', original, url);
  assert.strictEqual(up.status, 0, up.stderr);
  assert.match(up.stdout, /signal_sessions 10\n/);
  // A destination holding accounts is refused and left alone.
  const again = velto('copy', original, url);
  assert.strictEqual(again.status, 2);
  assert.match(again.stderr, /refused: the server store already holds accounts/);
  assert.strictEqual(server.psql('SELECT count(*) FROM signal_sessions', 'copied'), '10');

  const info = velto('info', url);
  assert.strictEqual(info.status, 0, info.stderr);
  assert.match(info.stdout, /accounts 2\n[^]*signal_sessions 10\n/);
  const hs = native.openSessionStore(url, 'secret');
  assert.deepStrictEqual(native.sessionGetSignal(hs, 'a', 'p0'), Buffer.from('newer'));
  native.closeSessionStore(hs);

  const back = path.join(tmpRoot, 'back.db');
  const down = velto('copy', url, back);
  assert.strictEqual(down.status, 0, down.stderr);
  assert.deepStrictEqual(rows(back), rows(original));
  assert.deepStrictEqual(rows(url), rows(original));
  const hb = native.openSessionStore(back, 'secret');
  assert.deepStrictEqual(native.sessionGetSignal(hb, 'b', 'p4'), Buffer.from('b4'));
  native.closeSessionStore(hb);
  assert.throws(() => native.openSessionStore(back, 'other'), /Wrong passphrase/);
});

test('velto sql on a URL refuses writes; velto info names a missing database', () => {
  const url = server.createDatabase('readonly');
  native.closeSessionStore(native.openSessionStore(url, 'p'));
  const refused = velto('sql', url, 'DELETE FROM accounts');
  assert.strictEqual(refused.status, 2);
  const bad = velto('info', server.url('no_such_db'));
  assert.strictEqual(bad.status, 1);
  assert.match(bad.stderr, /database "no_such_db" does not exist/);
});

test('a server store: sessionBackupAsync is refused naming the server tools; velto verify reads it', async () => {
  const url = server.createDatabase('verified');
  const h = native.openSessionStore(url, 'secret');
  native.sessionCreate(h, 'a', 'id-a');
  native.sessionProvisionDevice(h, 'a', 'dev-a', 3);
  native.sessionPutSignal(h, 'a', 'p', Buffer.from('r'));
  native.sessionFlushAll(h);
  const dst = path.join(tmpRoot, 'server-backup.db');
  await assert.rejects(native.sessionBackupAsync(h, dst), (e) => {
    assert.strictEqual(e.kind, 'Unsupported');
    assert.match(e.message, /Backup refused: this store is on a PostgreSQL server;.*pg_dump/);
    return true;
  });
  assert.ok(!fs.existsSync(dst));
  native.closeSessionStore(h);

  const env = (p) => ({ env: { ...process.env, VELTO_PASSPHRASE: p }, encoding: 'utf8' });
  const ok = spawnSync(bin, ['verify', url], env('secret'));
  assert.strictEqual(ok.status, 0, ok.stderr);
  assert.match(ok.stdout, /^sealed records of the server store/);
  assert.match(ok.stdout, /signal_sessions 1 rows, 1 sealed, 1 opened\n/);
  assert.match(ok.stdout, /device_state 1 rows, 2 sealed, 2 opened\n/);
  server.psql(
    "UPDATE signal_sessions SET encrypted_session = decode(repeat('00', 40), 'hex')",
    'verified',
  );
  const bad = spawnSync(bin, ['verify', url], env('secret'));
  assert.strictEqual(bad.status, 1);
  assert.match(
    bad.stderr,
    /signal_sessions: account "a", peer "p" \(encrypted_session\): fails authentication/,
  );
  // A copy from a server says that it read one snapshot.
  const copied = velto('copy', url, path.join(tmpRoot, 'from-server.db'));
  assert.strictEqual(copied.status, 0, copied.stderr);
  assert.match(copied.stdout, /read in one snapshot/);
});
