'use strict';
// What only a store on a server has: several handles, in several processes,
// on one database (account ownership, take-over after a close and after
// SIGKILL), a server lost in the middle of a flush, connection failures at
// open, and what the server holds (sealed records only).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const readline = require('node:readline');
const native = require('..');
const { startServer } = require('./pg/server');

const server = startServer({ fsync: 'off' });
test.after(() => server.destroy());
let seq = 0;
const freshUrl = () => server.createDatabase(`pg_${++seq}`);
const metrics = (h) => JSON.parse(native.sessionMetrics(h));

// Another process holding a store open: each call runs one export there.
// Buffers travel as {buf: base64}.
const PEER = `
const native = require(${JSON.stringify(path.join(__dirname, '..'))});
const rl = require('node:readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const [fn, ...args] = JSON.parse(line);
  try {
    const v = native[fn](...args.map((a) => (a && a.buf !== undefined ? Buffer.from(a.buf, 'base64') : a)));
    const out = Buffer.isBuffer(v) ? { buf: v.toString('base64') } : v;
    process.stdout.write(JSON.stringify({ ok: out === undefined ? null : out }) + '\\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ err: e.message }) + '\\n');
  }
});
`;
function startPeer() {
  const child = spawn(process.execPath, ['-e', PEER], { stdio: ['pipe', 'pipe', 'inherit'] });
  const replies = readline.createInterface({ input: child.stdout });
  const waiting = [];
  replies.on('line', (l) => waiting.shift()(JSON.parse(l)));
  const call = (fn, ...args) =>
    new Promise((resolve, reject) => {
      waiting.push((r) => (r.err !== undefined ? reject(new Error(r.err)) : resolve(r.ok)));
      const wire = args.map((a) => (Buffer.isBuffer(a) ? { buf: a.toString('base64') } : a));
      child.stdin.write(JSON.stringify([fn, ...wire]) + '\n');
    });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, call, exited };
}

// An error check on the message alone (a RegExp given to assert.throws is
// matched against "Error: " + message).
const failsWith = (re) => (e) => {
  assert.match(e.message, re);
  return true;
};
const heldBy = (id) =>
  new RegExp(
    `^Database error: Transaction conflict: Account is held by another handle of this store: ${id}$`,
  );

test('an account is written by one handle at a time; the other reads it from the server', async () => {
  const url = freshUrl();
  const peer = startPeer();
  const ph = await peer.call('openSessionStore', url, 'pass');
  await peer.call('sessionCreate', ph, 'a', 'ia');
  await peer.call('sessionPutSignal', ph, 'a', 'p', Buffer.from('v1'));
  assert.strictEqual(await peer.call('sessionFlushAccount', ph, 'a'), 1);

  const h = native.openSessionStore(url, 'pass');
  // Every kind of write is refused while the peer holds the account.
  for (const write of [
    () => native.sessionPutSignal(h, 'a', 'p', Buffer.from('mine')),
    () => native.sessionProvisionDevice(h, 'a', 'd', 1),
    () => native.sessionDestroy(h, 'a'),
  ])
    assert.throws(write, failsWith(heldBy('a')));
  // Reads go to the server each time: the peer's newer record shows.
  assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'p'), Buffer.from('v1'));
  await peer.call('sessionPutSignal', ph, 'a', 'p', Buffer.from('v2'));
  await peer.call('sessionFlushAccount', ph, 'a');
  assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'p'), Buffer.from('v2'));
  assert.strictEqual(metrics(h).cached_signal_records, 0);
  // An account of its own this handle writes freely; the peer cannot.
  native.sessionCreate(h, 'b', 'ib');
  native.sessionPutSignal(h, 'b', 'q', Buffer.from('b1'));
  await assert.rejects(
    peer.call('sessionPutSignal', ph, 'b', 'q', Buffer.from('x')),
    failsWith(heldBy('b')),
  );

  // Closing the peer's handle releases its account: this handle takes it
  // over and continues from the peer's last flushed record.
  assert.strictEqual(await peer.call('closeSessionStore', ph), true);
  assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'p'), Buffer.from('v2'));
  native.sessionPutSignal(h, 'a', 'p', Buffer.from('v3'));
  assert.strictEqual(native.sessionFlushAll(h), 2);
  peer.child.stdin.end();
  await peer.exited;
  native.closeSessionStore(h);

  const again = native.openSessionStore(url, 'pass');
  assert.deepStrictEqual(native.sessionGetSignal(again, 'a', 'p'), Buffer.from('v3'));
  assert.deepStrictEqual(native.sessionGetSignal(again, 'b', 'q'), Buffer.from('b1'));
  native.closeSessionStore(again);
});

test('a process killed with SIGKILL releases its accounts; its flushed records stay', async () => {
  const url = freshUrl();
  const peer = startPeer();
  const ph = await peer.call('openSessionStore', url, 'pass');
  await peer.call('sessionCreate', ph, 'k', 'ik');
  await peer.call('sessionPutSignal', ph, 'k', 'flushed', Buffer.from('kept'));
  await peer.call('sessionFlushAccount', ph, 'k');
  await peer.call('sessionPutSignal', ph, 'k', 'unflushed', Buffer.from('lost'));
  const h = native.openSessionStore(url, 'pass');
  assert.throws(
    () => native.sessionPutSignal(h, 'k', 'x', Buffer.from('x')),
    failsWith(heldBy('k')),
  );
  peer.child.kill('SIGKILL');
  await peer.exited;
  // The server ends the killed process's session once it sees the socket
  // close; until then the lock may still be held.
  let taken = false;
  for (let i = 0; i < 100 && !taken; i++) {
    try {
      native.sessionPutSignal(h, 'k', 'x', Buffer.from('x'));
      taken = true;
    } catch (e) {
      assert.match(e.message, heldBy('k'));
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  assert.ok(taken, 'the account was not released after SIGKILL');
  assert.deepStrictEqual(native.sessionGetSignal(h, 'k', 'flushed'), Buffer.from('kept'));
  assert.strictEqual(native.sessionGetSignal(h, 'k', 'unflushed'), null);
  assert.strictEqual(native.sessionFlushAccount(h, 'k'), 1);
  native.closeSessionStore(h);
});

test('the server stopped during a flush: the flush fails, records stay dirty, a later flush writes them', async (t) => {
  // A failing check must not leave the server down for the tests after it.
  t.after(() => server.start());
  const url = freshUrl();
  const h = native.openSessionStore(url, 'pass');
  native.sessionCreate(h, 'a', 'i');
  native.sessionPutSignal(h, 'a', 'acked', Buffer.from('before'));
  assert.strictEqual(native.sessionFlushAccount(h, 'a'), 1);
  // A flush large enough to be under way when the server goes.
  const n = 20000;
  const rec = (i) => Buffer.alloc(2048, i % 251);
  for (let i = 0; i < n; i++) native.sessionPutSignal(h, 'a', `p${i}`, rec(i));
  const flush = native.sessionFlushAccountAsync(h, 'a');
  await new Promise((r) => setTimeout(r, 30));
  server.stop('immediate');
  await assert.rejects(
    flush,
    failsWith(/^Database error: I\/O error: connection to the server lost: /),
  );
  assert.strictEqual(metrics(h).dirty_records, n);
  // While the server is down the flush fails again and keeps the records.
  assert.throws(
    () => native.sessionFlushAccount(h, 'a'),
    failsWith(/^Database error: I\/O error: /),
  );
  assert.strictEqual(metrics(h).dirty_records, n);
  // The unwritten records are still this handle's to read, server or not.
  assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'p7'), rec(7));
  server.start();
  // The next flush reconnects, claims the account again and writes them all.
  assert.strictEqual(await native.sessionFlushAccountAsync(h, 'a'), n);
  assert.strictEqual(metrics(h).dirty_records, 0);
  native.closeSessionStore(h);

  const again = native.openSessionStore(url, 'pass');
  assert.deepStrictEqual(native.sessionGetSignal(again, 'a', 'acked'), Buffer.from('before'));
  for (const i of [0, 1, n / 2, n - 1])
    assert.deepStrictEqual(native.sessionGetSignal(again, 'a', `p${i}`), rec(i));
  assert.strictEqual(
    server.psql('SELECT count(*) FROM signal_sessions', `pg_${seq}`),
    String(n + 1),
  );
  native.closeSessionStore(again);
});

test('a flush is one round trip; the server holds sealed records only', () => {
  const url = freshUrl();
  const h = native.openSessionStore(url, 'pass');
  native.sessionCreate(h, 'a', 'i');
  native.sessionProvisionDevice(h, 'a', 'dev', 3);
  const secret = Buffer.from('plaintext-signal-record');
  for (let i = 0; i < 300; i++) native.sessionPutSignal(h, 'a', `p${i}`, secret);
  const before = metrics(h).round_trips;
  assert.strictEqual(native.sessionFlushAccount(h, 'a'), 300);
  assert.strictEqual(metrics(h).round_trips - before, 1);
  native.closeSessionStore(h);
  const db = `pg_${seq}`;
  // 28 bytes of nonce and tag around each record, and never the plaintext.
  assert.strictEqual(
    server.psql('SELECT DISTINCT length(encrypted_session) FROM signal_sessions', db),
    String(secret.length + 28),
  );
  const hex = secret.toString('hex');
  assert.strictEqual(
    server.psql(
      `SELECT count(*) FROM signal_sessions WHERE position('\\x${hex}'::bytea in encrypted_session) > 0`,
      db,
    ),
    '0',
  );
  assert.strictEqual(
    server.psql(
      'SELECT length(encrypted_noise_key), length(encrypted_identity_key) FROM device_state',
      db,
    ),
    '60|60',
  );
  assert.match(
    server.psql(
      "SELECT data_type FROM information_schema.columns WHERE column_name = 'encrypted_session'",
      db,
    ),
    /^bytea$/,
  );
});

test('a handle lists the database accounts and flushes ones other handles created after it opened', () => {
  const url = freshUrl();
  const opened = native.openSessionStore(url, 'pass');
  const other = native.openSessionStore(url, 'pass');
  const ids = (h) => JSON.parse(native.sessionListAccounts(h)).map((a) => a.id);
  try {
    native.sessionCreate(other, 'x', 'ix');
    native.sessionCreate(other, 'y', 'iy');
    assert.deepStrictEqual(ids(opened), ['x', 'y']);
    native.sessionDestroy(other, 'x');
    assert.deepStrictEqual(ids(opened), ['y']);
    // Known from the database, with nothing of it to write here.
    native.sessionCreate(other, 'z', 'iz');
    assert.strictEqual(native.sessionFlushAccount(opened, 'z'), 0);
    assert.throws(
      () => native.sessionFlushAccount(opened, 'never'),
      (e) => e.kind === 'AccountNotFound',
    );
  } finally {
    native.closeSessionStore(other);
    native.closeSessionStore(opened);
  }
});

test('opening fails with libpq message for a refused connection, an unknown user, a missing database', () => {
  const cases = [
    [
      `postgresql:///postgres?host=${encodeURIComponent(server.dir)}&port=1`,
      /No such file or directory/,
    ],
    [server.url('postgres', 'no_such_role'), /role "no_such_role" does not exist/],
    [server.url('no_such_db'), /database "no_such_db" does not exist/],
    ['postgres://host.invalid:99999/x', /invalid port number|could not translate host name/],
  ];
  for (const [url, why] of cases)
    assert.throws(
      () => native.openSessionStore(url, 'pass'),
      (e) => {
        assert.strictEqual(e.code, 'GenericFailure');
        assert.match(e.message, /^Database error: I\/O error: /);
        assert.match(e.message, why);
        return true;
      },
    );
});

test('without libpq the addon loads and file stores work; a server store says what to install', (t) => {
  // libpq hidden in a mount namespace of the child: /dev/null bound over it.
  const lib = /=> (\S+)/.exec(
    spawnSync('ldconfig', ['-p'], { encoding: 'utf8' })
      .stdout.split('\n')
      .find((l) => l.includes('libpq.so.5 ')) || '',
  );
  const probe = spawnSync('unshare', ['-m', 'true']);
  if (!lib || probe.status !== 0) {
    t.skip('needs libpq installed and unshare -m (root)');
    return;
  }
  const script = `
    const native = require(${JSON.stringify(path.join(__dirname, '..'))});
    const dir = require('node:fs').mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'nolibpq-'));
    const h = native.openSessionStore(dir + '/store.db', 'p');
    native.sessionCreate(h, 'a', 'i');
    native.sessionPutSignal(h, 'a', 'p', Buffer.from('r'));
    console.log(native.sessionFlushAccount(h, 'a'));
    native.closeSessionStore(h);
    require('node:fs').rmSync(dir, { recursive: true });
    try { native.openSessionStore(${JSON.stringify(server.url())}, 'p'); } catch (e) { console.log(e.message); }
  `;
  const r = spawnSync(
    'unshare',
    [
      '-m',
      'sh',
      '-c',
      `mount --bind /dev/null "$0" && exec "$1" -e "$2"`,
      lib[1],
      process.execPath,
      script,
    ],
    { encoding: 'utf8' },
  );
  assert.strictEqual(r.status, 0, r.stderr);
  const [flushed, message] = r.stdout.trim().split('\n');
  assert.strictEqual(flushed, '1');
  assert.match(message, /^Database error: I\/O error: cannot load libpq\.so\.5 \(/);
  assert.match(message, /apt-get install libpq5\)$/);
});
