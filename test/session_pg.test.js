'use strict';
// What only a store on a server has: several handles, in several processes,
// on one database (account ownership, take-over after a close, after a
// destroy and once a killed process's lease expires; a lease taken away
// fences the flush), a server lost in the middle of a flush, connection
// failures at open (without the URL's password in them), and what the
// server holds (sealed records only).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('..');
const { startServer } = require('./pg/server');
const { startPeer } = require('./pg/peer');

const server = startServer({ fsync: 'off' });
test.after(() => server.destroy());
let seq = 0;
const freshUrl = () => server.createDatabase(`pg_${++seq}`);
const metrics = (h) => JSON.parse(native.sessionMetrics(h));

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

test('a process killed with SIGKILL loses its accounts when their leases expire; its flushed records stay', async () => {
  const url = freshUrl();
  const leaseMs = 1500;
  const peer = startPeer({ VEVOD_PG_LEASE_MS: String(leaseMs) });
  const ph = await peer.call('openSessionStore', url, 'pass');
  await peer.call('sessionCreate', ph, 'k', 'ik');
  await peer.call('sessionPutSignal', ph, 'k', 'flushed', Buffer.from('kept'));
  await peer.call('sessionFlushAccount', ph, 'k');
  await peer.call('sessionPutSignal', ph, 'k', 'unflushed', Buffer.from('lost'));
  const h = native.openSessionStore(url, 'pass');
  // The living peer renews its lease: still held well past one lease length.
  await new Promise((r) => setTimeout(r, 2 * leaseMs));
  assert.throws(
    () => native.sessionPutSignal(h, 'k', 'x', Buffer.from('x')),
    failsWith(heldBy('k')),
  );
  peer.child.kill('SIGKILL');
  await peer.exited;
  const killedAt = Date.now();
  // Refused until the lease expires, then taken.
  let taken = false;
  while (!taken && Date.now() - killedAt < 4 * leaseMs) {
    try {
      native.sessionPutSignal(h, 'k', 'x', Buffer.from('x'));
      taken = true;
    } catch (e) {
      assert.match(e.message, heldBy('k'));
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  assert.ok(taken, 'the account was not free after its lease expired');
  assert.ok(Date.now() - killedAt <= leaseMs + 1000, 'taken later than the lease allows');
  assert.deepStrictEqual(native.sessionGetSignal(h, 'k', 'flushed'), Buffer.from('kept'));
  assert.strictEqual(native.sessionGetSignal(h, 'k', 'unflushed'), null);
  assert.strictEqual(native.sessionFlushAccount(h, 'k'), 1);
  native.closeSessionStore(h);
});

test('a flush whose lease was taken away is refused in its own transaction and its records stay dirty', () => {
  const url = freshUrl();
  const db = `pg_${seq}`;
  const h = native.openSessionStore(url, 'pass');
  native.sessionCreate(h, 'a', 'i');
  native.sessionPutSignal(h, 'a', 'p', Buffer.from('v1'));
  assert.strictEqual(native.sessionFlushAccount(h, 'a'), 1);
  const [, epoch] = server
    .psql("SELECT owner, epoch FROM account_leases WHERE account_id = 'a'", db)
    .split('|');
  // Another owner takes the lease, as after this handle's lease expired.
  server.psql(
    `UPDATE account_leases SET owner = 'someone else', epoch = epoch + 1 WHERE account_id = 'a'`,
    db,
  );
  server.psql(`UPDATE signal_sessions SET version = 99 WHERE account_id = 'a'`, db);
  native.sessionPutSignal(h, 'a', 'p', Buffer.from('v2'));
  native.sessionPutSignal(h, 'a', 'q', Buffer.from('q1'));
  assert.throws(
    () => native.sessionFlushAccount(h, 'a'),
    (e) => {
      assert.match(e.message, heldBy('a'));
      assert.strictEqual(e.kind, 'TransactionConflict');
      return true;
    },
  );
  assert.strictEqual(metrics(h).dirty_records, 2);
  // Nothing of the flush was committed.
  assert.strictEqual(
    server.psql("SELECT count(*), max(version) FROM signal_sessions WHERE account_id = 'a'", db),
    '1|99',
  );
  // The other owner lets it go: the next flush claims again (a higher
  // epoch) and writes both records.
  server.psql(`UPDATE account_leases SET expires_at = '-infinity' WHERE account_id = 'a'`, db);
  assert.strictEqual(native.sessionFlushAccount(h, 'a'), 2);
  const [owner, after] = server
    .psql("SELECT owner, epoch FROM account_leases WHERE account_id = 'a'", db)
    .split('|');
  assert.notStrictEqual(owner, 'someone else');
  assert.ok(Number(after) > Number(epoch) + 1);
  native.closeSessionStore(h);
  // Closing released the lease.
  assert.strictEqual(
    server.psql("SELECT expires_at = '-infinity' FROM account_leases WHERE account_id = 'a'", db),
    't',
  );
});

test('a flush of every account whose first account lost its lease writes none of them, then all', () => {
  const url = freshUrl();
  const db = `pg_${seq}`;
  const h = native.openSessionStore(url, 'pass');
  for (const a of ['a', 'b', 'c']) {
    native.sessionCreate(h, a, `i${a}`);
    native.sessionPutSignal(h, a, 'p', Buffer.from(`${a}1`));
  }
  assert.strictEqual(native.sessionFlushAll(h), 3);
  server.psql(
    `UPDATE account_leases SET owner = 'someone else', epoch = epoch + 1 WHERE account_id = 'a'`,
    db,
  );
  for (const a of ['a', 'b', 'c']) native.sessionPutSignal(h, a, 'p', Buffer.from(`${a}2`));
  assert.throws(() => native.sessionFlushAll(h), failsWith(heldBy('a')));
  assert.strictEqual(metrics(h).dirty_records, 3);
  assert.strictEqual(
    server.psql('SELECT count(*) FROM signal_sessions WHERE version > 1', db),
    '0',
  );
  // The connection is usable after the failed pipeline (its transaction ended).
  assert.deepStrictEqual(native.sessionGetSignal(h, 'b', 'p'), Buffer.from('b2'));
  assert.strictEqual(native.sessionGetSignal(h, 'b', 'none'), null);
  server.psql(`UPDATE account_leases SET expires_at = '-infinity' WHERE account_id = 'a'`, db);
  assert.strictEqual(native.sessionFlushAll(h), 3);
  native.closeSessionStore(h);
  const again = native.openSessionStore(url, 'pass');
  for (const a of ['a', 'b', 'c'])
    assert.deepStrictEqual(native.sessionGetSignal(again, a, 'p'), Buffer.from(`${a}2`));
  native.closeSessionStore(again);
});

test('a database as earlier builds left it (no lease table) opens, keeps its records and gains the table', () => {
  const url = freshUrl();
  const db = `pg_${seq}`;
  let h = native.openSessionStore(url, 'pass');
  native.sessionCreate(h, 'a', 'i');
  native.sessionPutSignal(h, 'a', 'p', Buffer.from('before'));
  native.sessionFlushAll(h);
  native.closeSessionStore(h);
  server.psql('DROP TABLE account_leases', db);
  h = native.openSessionStore(url, 'pass');
  assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'p'), Buffer.from('before'));
  native.sessionPutSignal(h, 'a', 'p', Buffer.from('after'));
  assert.strictEqual(native.sessionFlushAll(h), 1);
  assert.strictEqual(
    server.psql("SELECT count(*) FROM account_leases WHERE account_id = 'a'", db),
    '1',
  );
  native.closeSessionStore(h);
});

test('a flush of every account too large for one pipeline goes in pieces, and a failed piece fails it whole', () => {
  const url = freshUrl();
  const db = `pg_${seq}`;
  const h = native.openSessionStore(url, 'pass', 1000, 512 * 1024 * 1024);
  const ids = ['a', 'b', 'c', 'd'];
  // ~22 MB of records for each of a, b, c: the pipeline's limit is reached
  // at c, whose piece (a, b, c) goes before d's.
  const rec = (a, i, v) => Buffer.alloc(512 * 1024, `${a}${i}${v}`);
  const put = (v) => {
    for (const a of ids)
      for (let i = 0; i < (a === 'd' ? 1 : 44); i++)
        native.sessionPutSignal(h, a, `p${i}`, rec(a, i, v));
  };
  for (const a of ids) native.sessionCreate(h, a, `i${a}`);
  put(1);
  const before = metrics(h).round_trips;
  assert.strictEqual(native.sessionFlushAll(h), 3 * 44 + 1);
  assert.strictEqual(metrics(h).round_trips - before, 2); // two pieces
  put(2);
  server.psql(
    `UPDATE account_leases SET owner = 'someone else', epoch = epoch + 1 WHERE account_id = 'a'`,
    db,
  );
  assert.throws(() => native.sessionFlushAll(h), failsWith(heldBy('a')));
  assert.strictEqual(metrics(h).dirty_records, 3 * 44 + 1);
  assert.strictEqual(
    server.psql('SELECT count(*) FROM signal_sessions WHERE version > 1', db),
    '0',
  );
  server.psql(`UPDATE account_leases SET expires_at = '-infinity' WHERE account_id = 'a'`, db);
  assert.strictEqual(native.sessionFlushAll(h), 3 * 44 + 1);
  native.closeSessionStore(h);
  const again = native.openSessionStore(url, 'pass');
  for (const [a, i] of [
    ['a', 0],
    ['b', 43],
    ['c', 20],
    ['d', 0],
  ])
    assert.deepStrictEqual(native.sessionGetSignal(again, a, `p${i}`), rec(a, i, 2));
  native.closeSessionStore(again);
});

test('a destroyed account is free for another handle at once', () => {
  const url = freshUrl();
  const a = native.openSessionStore(url, 'pass');
  const b = native.openSessionStore(url, 'pass');
  try {
    native.sessionCreate(a, 'x', 'ix');
    native.sessionPutSignal(a, 'x', 'p', Buffer.from('a'));
    native.sessionFlushAccount(a, 'x');
    native.sessionDestroy(a, 'x');
    native.sessionCreate(b, 'x', 'ix2');
    native.sessionPutSignal(b, 'x', 'p', Buffer.from('b'));
    assert.strictEqual(native.sessionFlushAccount(b, 'x'), 1);
    // And a is refused now that b holds it.
    assert.throws(
      () => native.sessionPutSignal(a, 'x', 'p', Buffer.from('a2')),
      failsWith(heldBy('x')),
    );
  } finally {
    native.closeSessionStore(a);
    native.closeSessionStore(b);
  }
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

test('a handle lists the database accounts and flushes ones other handles created after it opened', async () => {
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
    native.sessionCreate(other, 'w', 'iw');
    // The synchronous and the asynchronous flush agree.
    assert.strictEqual(native.sessionFlushAccount(opened, 'z'), 0);
    assert.strictEqual(await native.sessionFlushAccountAsync(opened, 'w'), 0);
    for (const flush of [native.sessionFlushAccount, native.sessionFlushAccountAsync])
      await assert.rejects(
        async () => flush(opened, 'never'),
        (e) => e.kind === 'AccountNotFound' && e.message === 'Account not found: never',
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

test('no error of a server store, nor velto, shows the password of its URL', () => {
  const velto = path.join(__dirname, '..', 'build', 'Release', 'tools', 'velto');
  const host = encodeURIComponent(server.dir);
  // URLs libpq refuses to parse (and quotes), and ones whose connection fails.
  const urls = [
    'postgresql://app:Pw%zz9secret@localhost/x',
    'postgresql://app:Pw9secret@[::1/x',
    `postgresql://app:Pw9secret@/x?host=${host}&port=1`,
    `postgresql:///x?host=${host}&password=Pw9secret&sslmode=bogus`,
    `postgresql:///x?host=${host}&password=Pw9secret&port=1`,
  ];
  for (const url of urls) {
    let message = null;
    try {
      native.openSessionStore(url, 'pass');
    } catch (e) {
      message = e.message;
    }
    assert.match(message ?? '', /^Database error: I\/O error: ./, url);
    assert.doesNotMatch(message, /Pw(%zz)?9secret/, url);
    for (const args of [
      ['info', url],
      ['sql', url, 'SELECT 1'],
      ['copy', url, path.join(server.dir, 'copy.db')],
    ]) {
      const r = spawnSync(velto, args, { encoding: 'utf8' });
      assert.notStrictEqual(r.status, 0, `${args[0]} ${url}`);
      assert.doesNotMatch(r.stdout + r.stderr, /Pw(%zz)?9secret/, `${args[0]} ${url}`);
    }
  }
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
