'use strict';
// The session store exports, end to end: accounts, devices, signal records,
// flushing, metrics, persistence, argument errors, worker threads sharing one
// store, and a store killed with SIGKILL while it flushes. The tests of
// behaviour run against a file store and against a store on a PostgreSQL
// server (test/pg/server.js starts one for this file).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const native = require('..');
const { startServer } = require('./pg/server');

const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'session-test-'));
test.after(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));
let seq = 0;
const freshPath = () => path.join(tmpRoot, `store-${++seq}`, 'db');
const server = startServer({ fsync: 'off' });
test.after(() => server.destroy());
// Each kind names a new, empty store.
const KINDS = [
  {
    name: 'file store',
    fresh() {
      const p = freshPath();
      fs.mkdirSync(path.dirname(p), { recursive: true });
      return p;
    },
  },
  { name: 'server store', server: true, fresh: () => server.createDatabase(`store_${++seq}`) },
];
function openIn(kind, pass = 'pass', ...cache) {
  const p = kind.fresh();
  return { p, h: native.openSessionStore(p, pass, ...cache) };
}
const openFresh = (pass, ...cache) => openIn(KINDS[0], pass, ...cache);
const metrics = (h) => JSON.parse(native.sessionMetrics(h));

function throwsWith(fn, code, message) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error);
    assert.strictEqual(e.code, code);
    if (message instanceof RegExp) assert.match(e.message, message);
    else assert.strictEqual(e.message, message);
    return true;
  });
}

for (const kind of KINDS) {
  test(`${kind.name}: a new store lists no accounts and starts its counters at one read`, () => {
    const { h } = openIn(kind);
    assert.strictEqual(typeof h, 'number');
    assert.strictEqual(native.sessionListAccounts(h), '[]');
    const text = native.sessionMetrics(h);
    // A server store's metrics add its round trips to the server.
    assert.strictEqual(/,"round_trips":\d+}$/.test(text), !!kind.server);
    assert.strictEqual(
      text.replace(/,"round_trips":\d+}$/, '}'),
      '{"active_sessions":0,"loaded_sessions":0,"cached_signal_records":0,"cached_prekeys":0,' +
        '"dirty_records":0,"cache_memory_bytes":0,"cache_hits":0,"cache_misses":0,' +
        '"cache_evictions":0,"db_reads":1,"db_writes":0}',
    );
    assert.strictEqual(native.closeSessionStore(h), true);
  });

  test(`${kind.name}: accounts: create, list, duplicate id refused`, () => {
    const { h } = openIn(kind);
    const json = native.sessionCreate(h, 'acc-1', 'user@example');
    const a = JSON.parse(json);
    assert.deepStrictEqual(Object.keys(a), [
      'id',
      'account_identifier',
      'status',
      'created_at',
      'updated_at',
    ]);
    assert.strictEqual(a.id, 'acc-1');
    assert.strictEqual(a.account_identifier, 'user@example');
    assert.strictEqual(a.status, 'created');
    assert.strictEqual(a.created_at, a.updated_at);
    assert.ok(Math.abs(a.created_at - Date.now()) < 60000);
    assert.ok(!json.includes(' '));
    throwsWith(
      () => native.sessionCreate(h, 'acc-1', 'other'),
      'GenericFailure',
      /^Database error: /,
    );
    const list = JSON.parse(native.sessionListAccounts(h));
    assert.deepStrictEqual(list, [a]);
    assert.strictEqual(metrics(h).db_writes, 1);
    native.closeSessionStore(h);
  });

  test(`${kind.name}: provisioning returns public keys in a fixed member order and fresh keys each time`, () => {
    const { h } = openIn(kind);
    native.sessionCreate(h, 'a', 'i');
    const first = native.sessionProvisionDevice(h, 'a', 'dev-1', -1);
    const r = JSON.parse(first);
    assert.deepStrictEqual(Object.keys(r), [
      'accountId',
      'deviceId',
      'identityPublicKeyHex',
      'noisePublicKeyHex',
      'registrationId',
    ]);
    assert.strictEqual(r.accountId, 'a');
    assert.strictEqual(r.deviceId, 'dev-1');
    assert.strictEqual(r.registrationId, -1);
    assert.match(r.identityPublicKeyHex, /^[0-9a-f]{64}$/);
    assert.match(r.noisePublicKeyHex, /^[0-9a-f]{64}$/);
    assert.notStrictEqual(r.identityPublicKeyHex, r.noisePublicKeyHex);
    assert.ok(!first.includes('private') && !first.includes(' '));
    const again = JSON.parse(native.sessionProvisionDevice(h, 'a', 'dev-2', 7));
    assert.notStrictEqual(again.identityPublicKeyHex, r.identityPublicKeyHex);
    assert.notStrictEqual(again.noisePublicKeyHex, r.noisePublicKeyHex);
    const m = metrics(h);
    assert.strictEqual(m.loaded_sessions, 1);
    assert.strictEqual(m.cache_memory_bytes, 256);
    assert.strictEqual(m.db_writes, 3);
    throwsWith(
      () => native.sessionProvisionDevice(h, 'nobody', 'd', 1),
      'GenericFailure',
      'Account not found: nobody',
    );
    native.closeSessionStore(h);
  });

  test(`${kind.name}: signal records: put, get, empty record, flush counts`, () => {
    const { h } = openIn(kind);
    native.sessionCreate(h, 'a', 'i');
    assert.strictEqual(native.sessionGetSignal(h, 'a', 'never'), null);
    native.sessionPutSignal(h, 'a', 'p1', Buffer.from('hello'));
    native.sessionPutSignal(h, 'a', 'empty', Buffer.alloc(0));
    const got = native.sessionGetSignal(h, 'a', 'p1');
    assert.ok(Buffer.isBuffer(got));
    assert.deepStrictEqual(got, Buffer.from('hello'));
    const empty = native.sessionGetSignal(h, 'a', 'empty');
    assert.ok(Buffer.isBuffer(empty));
    assert.strictEqual(empty.length, 0);
    // The returned Buffer is a copy: changing it changes nothing stored.
    got.fill(0);
    assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'p1'), Buffer.from('hello'));
    let m = metrics(h);
    assert.strictEqual(m.dirty_records, 2);
    assert.strictEqual(m.db_reads, 2);
    assert.strictEqual(native.sessionFlushAccount(h, 'a'), 2);
    assert.strictEqual(native.sessionFlushAccount(h, 'a'), 0);
    m = metrics(h);
    assert.strictEqual(m.dirty_records, 0);
    assert.strictEqual(m.cached_signal_records, 1); // the empty record left the cache
    assert.strictEqual(native.sessionGetSignal(h, 'a', 'empty'), null);
    const big = Buffer.alloc(100000, 7); // large enough to come back as an external buffer
    native.sessionPutSignal(h, 'a', 'big', big);
    assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'big'), big);
    throwsWith(
      () => native.sessionPutSignal(h, 'x', 'p', Buffer.from('r')),
      'GenericFailure',
      'Account not found: x',
    );
    throwsWith(
      () => native.sessionGetSignal(h, 'x', 'p'),
      'GenericFailure',
      'Account not found: x',
    );
    throwsWith(() => native.sessionFlushAccount(h, 'x'), 'GenericFailure', 'Account not found: x');
    throwsWith(() => native.sessionDestroy(h, 'x'), 'GenericFailure', 'Account not found: x');
    assert.strictEqual(native.sessionFlushAll(h), 1);
    native.closeSessionStore(h);
  });

  test(`${kind.name}: records survive close and reopen; a wrong passphrase is refused at open`, () => {
    const { p, h } = openIn(kind, 'right');
    native.sessionCreate(h, 'a', 'i');
    native.sessionPutSignal(h, 'a', 'peer', Buffer.from([1, 2, 3]));
    assert.strictEqual(native.closeSessionStore(h), true); // close flushes
    const h2 = native.openSessionStore(p, 'right');
    assert.strictEqual(JSON.parse(native.sessionListAccounts(h2)).length, 1);
    assert.deepStrictEqual(native.sessionGetSignal(h2, 'a', 'peer'), Buffer.from([1, 2, 3]));
    assert.strictEqual(metrics(h2).db_reads, 2);
    native.closeSessionStore(h2);
    throwsWith(
      () => native.openSessionStore(p, 'wrong'),
      'GenericFailure',
      'Wrong passphrase for this store',
    );
  });

  test(`${kind.name}: destroy removes the account durably; re-creating it serves none of the old records`, () => {
    const { p, h } = openIn(kind);
    native.sessionCreate(h, 'a', 'i');
    native.sessionCreate(h, 'b', 'j');
    native.sessionPutSignal(h, 'a', 'old', Buffer.from('old'));
    native.sessionFlushAccount(h, 'a');
    native.sessionPutSignal(h, 'a', 'unflushed', Buffer.from('u'));
    native.sessionPutSignal(h, 'b', 'keep', Buffer.from('k'));
    native.sessionDestroy(h, 'a');
    assert.strictEqual(metrics(h).dirty_records, 1);
    throwsWith(
      () => native.sessionGetSignal(h, 'a', 'old'),
      'GenericFailure',
      'Account not found: a',
    );
    native.sessionCreate(h, 'a', 'i2');
    assert.strictEqual(native.sessionGetSignal(h, 'a', 'old'), null);
    assert.strictEqual(native.sessionGetSignal(h, 'a', 'unflushed'), null);
    native.sessionDestroy(h, 'a');
    native.closeSessionStore(h);
    const h2 = native.openSessionStore(p, 'pass');
    assert.deepStrictEqual(
      JSON.parse(native.sessionListAccounts(h2)).map((x) => x.id),
      ['b'],
    );
    assert.deepStrictEqual(native.sessionGetSignal(h2, 'b', 'keep'), Buffer.from('k'));
    native.closeSessionStore(h2);
  });

  test(`${kind.name}: cache settings: defaults for null and undefined, explicit limits evict`, () => {
    const run = (...cache) => {
      const { h } = openIn(kind, 'pass', ...cache);
      native.sessionCreate(h, 'a', 'i');
      for (let i = 0; i < 9; i++) native.sessionPutSignal(h, 'a', `p${i}`, Buffer.from('x'));
      assert.strictEqual(metrics(h).cached_signal_records, 9); // dirty entries are never evicted
      native.sessionFlushAccount(h, 'a');
      native.sessionPutSignal(h, 'a', 'next', Buffer.from('x'));
      const m = metrics(h);
      native.closeSessionStore(h);
      return m.cache_evictions;
    };
    assert.strictEqual(run(null, undefined), 0); // default 500 entries
    assert.strictEqual(run(), 0);
    assert.strictEqual(run(3, null, null), 2); // raised to 8: two clean entries make room
  });
}

test('handles: close twice, closed and foreign handles, handle wrap-around reading', () => {
  const { h } = openFresh();
  assert.strictEqual(native.closeSessionStore(h), true);
  assert.strictEqual(native.closeSessionStore(h), false);
  assert.strictEqual(native.closeSessionStore(987654321), false);
  const calls = [
    () => native.sessionCreate(h, 'a', 'i'),
    () => native.sessionListAccounts(h),
    () => native.sessionProvisionDevice(h, 'a', 'd', 1),
    () => native.sessionPutSignal(h, 'a', 'p', Buffer.from('x')),
    () => native.sessionGetSignal(h, 'a', 'p'),
    () => native.sessionFlushAccount(h, 'a'),
    () => native.sessionFlushAll(h),
    () => native.sessionDestroy(h, 'a'),
    () => native.sessionMetrics(h),
  ];
  for (const call of calls) throwsWith(call, 'GenericFailure', 'Invalid store handle');
  // A handle is read as an unsigned 32-bit number: 2^32 + h is h.
  const { h: live } = openFresh();
  assert.strictEqual(native.sessionListAccounts(live + 4294967296), '[]');
  native.closeSessionStore(live);
});

test('argument conversion errors carry the status name and show the value', () => {
  const { h } = openFresh();
  native.sessionCreate(h, 'a', 'i');
  const cases = [
    [() => native.sessionMetrics('1'), 'NumberExpected', /.+/],
    [() => native.sessionCreate(h, 42, 'i'), 'StringExpected', /42/],
    [() => native.sessionCreate(h, 'z', undefined), 'StringExpected', /Undefined/],
    [() => native.sessionPutSignal(h, 'a', 'p', 'not a buffer'), 'InvalidArg', /.+/],
    [
      () => native.sessionPutSignal(h, 'a', 'p', {}),
      'InvalidArg',
      /Failed to get Buffer pointer and length/,
    ],
    [() => native.sessionProvisionDevice(h, 'a', 'd', 'one'), 'NumberExpected', /.+/],
    [() => native.openSessionStore(freshPath(), 'p', 'many'), 'NumberExpected', /.+/],
    [() => native.openSessionStore(123, 'p'), 'StringExpected', /123/],
    [() => native.closeSessionStore(null), 'NumberExpected', /.+/],
  ];
  for (const [fn, code, message] of cases) throwsWith(fn, code, message);
  // Nothing happened: the store still holds exactly one account.
  assert.strictEqual(JSON.parse(native.sessionListAccounts(h)).length, 1);
  native.closeSessionStore(h);
});

// Strings are read in one step while they fit a small buffer, and in two
// beyond it: ids whose UTF-8 form ends with multi-byte characters right
// around that buffer's end arrive whole, and none is taken for another.
test('ids of every length around the one-step read arrive whole', () => {
  const { h } = openFresh();
  const rec = Buffer.from('record');
  const ids = [];
  for (let n = 240; n <= 262; n++)
    for (const tail of ['\u{1F600}', '\u20ac\u20ac', '\u00e9', 'x']) ids.push('a'.repeat(n) + tail);
  for (const id of ids) {
    native.sessionCreate(h, id, 'ident');
    native.sessionPutSignal(h, id, id, rec);
  }
  assert.deepStrictEqual(
    JSON.parse(native.sessionListAccounts(h))
      .map((a) => a.id)
      .sort(),
    [...ids].sort(),
  );
  for (const id of ids) assert.deepStrictEqual(native.sessionGetSignal(h, id, id), rec, id);
  native.closeSessionStore(h);
});

test('opening fails with the database text and uses up no handle', () => {
  const blocker = path.join(tmpRoot, 'not-a-dir');
  fs.writeFileSync(blocker, 'x');
  const { h: before } = openFresh();
  throwsWith(
    () => native.openSessionStore(path.join(blocker, 'db'), 'p'),
    'GenericFailure',
    /^Database error: /,
  );
  const { h: after } = openFresh();
  assert.strictEqual(after, before + 1);
  native.closeSessionStore(before);
  native.closeSessionStore(after);
});

test('worker threads share one store handle and take turns', async () => {
  const { p, h } = openFresh();
  const workers = 4;
  const perWorker = 200;
  for (let w = 0; w < workers; w++) native.sessionCreate(h, `w${w}`, `id${w}`);
  const addon = process.env.VEVOD_NATIVE_ADDON || '';
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    process.env.VEVOD_NATIVE_ADDON = ${JSON.stringify(addon)};
    const native = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { h, w, n } = workerData;
    for (let i = 0; i < n; i++) {
      native.sessionPutSignal(h, 'w' + w, 'p' + i, Buffer.from('w' + w + ':' + i));
      if (i % 25 === 24) native.sessionFlushAccount(h, 'w' + w);
      const back = native.sessionGetSignal(h, 'w' + w, 'p' + i);
      if (!back || back.toString() !== 'w' + w + ':' + i) throw new Error('mismatch at ' + i);
      native.sessionMetrics(h);
    }
    parentPort.postMessage(native.sessionFlushAccount(h, 'w' + w));
  `;
  const results = await Promise.all(
    Array.from(
      { length: workers },
      (_, w) =>
        new Promise((resolve, reject) => {
          const worker = new Worker(code, { eval: true, workerData: { h, w, n: perWorker } });
          worker.once('message', resolve);
          worker.once('error', reject);
          worker.once('exit', (c) => c !== 0 && reject(new Error(`worker exit ${c}`)));
        }),
    ),
  );
  assert.deepStrictEqual(results, Array(workers).fill(0));
  assert.strictEqual(metrics(h).db_writes, workers + workers * perWorker);
  assert.strictEqual(native.closeSessionStore(h), true);
  const h2 = native.openSessionStore(p, 'pass');
  for (let w = 0; w < workers; w++) {
    for (const i of [0, 99, perWorker - 1]) {
      assert.strictEqual(native.sessionGetSignal(h2, `w${w}`, `p${i}`).toString(), `w${w}:${i}`);
    }
  }
  native.closeSessionStore(h2);
});

test('a store killed with SIGKILL keeps every returned flush and nothing else', async () => {
  const p = freshPath();
  fs.mkdirSync(path.dirname(p), { recursive: true });
  const setup = native.openSessionStore(p, 'pass');
  native.sessionCreate(setup, 'a', 'i');
  native.closeSessionStore(setup);

  // Each round puts two records of 6000 bytes (about 16 KB of log) and
  // flushes them in one transaction, then reports the round on stdout. The
  // first automatic checkpoint comes at 256 KiB of log, the later ones at
  // 1.5 times the grown snapshot (after about 24, 60 and 150 rounds), so the
  // log outgrows 256 KiB before they run, and the kill may land in one of
  // them or in the part of one that finishes on a helper thread.
  const code = `
    const fs = require('node:fs');
    const native = require(${JSON.stringify(path.join(__dirname, '..'))});
    const h = native.openSessionStore(${JSON.stringify(p)}, 'pass');
    const rec = (i, s) => Buffer.alloc(6000, (i * 7 + s) & 255);
    for (let i = 0; ; i++) {
      native.sessionPutSignal(h, 'a', 'x' + i, rec(i, 1));
      native.sessionPutSignal(h, 'a', 'y' + i, rec(i, 2));
      native.sessionFlushAccount(h, 'a');
      fs.writeSync(1, i + '\\n');
    }
  `;
  const rec = (i, s) => Buffer.alloc(6000, (i * 7 + s) & 255);
  const child = spawn(process.execPath, ['-e', code], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: process.env,
  });
  let out = '';
  await new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.split('\n').length > 150 && !child.killed) child.kill('SIGKILL');
    });
    child.once('exit', resolve);
  });
  assert.strictEqual(child.signalCode, 'SIGKILL');
  const done = out
    .split('\n')
    .filter((l) => /^\d+$/.test(l))
    .map(Number);
  const last = done[done.length - 1];
  assert.ok(last >= 100);

  const h = native.openSessionStore(p, 'pass');
  for (let i = 0; i <= last; i++) {
    assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'x' + i), rec(i, 1), `x${i}`);
    assert.deepStrictEqual(native.sessionGetSignal(h, 'a', 'y' + i), rec(i, 2), `y${i}`);
  }
  // The round in flight when the process died is all there or all gone.
  const x = native.sessionGetSignal(h, 'a', 'x' + (last + 1));
  const y = native.sessionGetSignal(h, 'a', 'y' + (last + 1));
  assert.strictEqual(x === null, y === null);
  if (x) {
    assert.deepStrictEqual(x, rec(last + 1, 1));
    assert.deepStrictEqual(y, rec(last + 1, 2));
  }
  for (let i = last + 2; i < last + 40; i++)
    assert.strictEqual(native.sessionGetSignal(h, 'a', 'x' + i), null);
  native.closeSessionStore(h);
});
