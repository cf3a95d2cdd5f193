'use strict';
// The store as a host meets it: sessionGetSignalAsync and
// sessionListAccountsAsync against their synchronous twins, their place in
// a store's call order, queued store calls leaving the runtime's thread
// pool to the host, exit and worker termination with such calls queued, and
// a C++ exception (an allocation that fails) failing only its call.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('..');
const { tempStores, missingAfterReopen } = require('./lib/temp_stores');
const { outcome: settled } = require('./lib/outcome');
const { startServer } = require('./pg/server');

const addonPath = path.join(__dirname, '..');
let databases = 0;
const { freshPath } = tempStores('session-host-test');
const server = startServer({ fsync: 'off' });
test.after(() => server.destroy());
const KINDS = [
  { name: 'file store', fresh: freshPath },
  { name: 'server store', fresh: () => server.createDatabase(`host_${++databases}`) },
];

// A call's outcome (lib/outcome.js), a Buffer as hex and times left out.
async function outcome(kind, fn) {
  const o = await settled(kind, fn);
  if (!('ok' in o)) return o;
  if (Buffer.isBuffer(o.ok)) return { buffer: o.ok.toString('hex') };
  if (typeof o.ok === 'string')
    return { ok: o.ok.replace(/"(created_at|updated_at)":\d+/g, '"$1":T') };
  return o;
}

const reads = {
  sync: { get: native.sessionGetSignal, list: native.sessionListAccounts },
  async: { get: native.sessionGetSignalAsync, list: native.sessionListAccountsAsync },
};

// Hits, cold reads (a cache of 8 entries holds few of the 40 records),
// absent records, deleted ones, unknown accounts, and argument errors.
async function readScenario(kind, p) {
  const { get, list } = reads[kind];
  const out = [];
  const step = async (fn) => out.push(await outcome(kind, fn));
  const h = native.openSessionStore(p, 'pass', 8);
  await step(() => list(h));
  native.sessionCreate(h, 'b', 'second');
  native.sessionCreate(h, 'a', 'first');
  for (let i = 0; i < 40; i++) native.sessionPutSignal(h, 'a', `p${i}`, Buffer.from(`v${i}`));
  native.sessionPutSignal(h, 'a', 'empty', Buffer.alloc(0));
  await step(() => get(h, 'a', 'p39')); // dirty, cached
  native.sessionFlushAll(h);
  // One more insert evicts the clean records down to the cache's limit.
  native.sessionPutSignal(h, 'b', 'q', Buffer.from('q'));
  native.sessionFlushAll(h);
  for (let i = 0; i < 40; i += 7) await step(() => get(h, 'a', `p${i}`));
  await step(() => get(h, 'a', 'p0')); // now cached
  await step(() => get(h, 'a', 'never'));
  await step(() => get(h, 'a', 'empty'));
  await step(() => get(h, 'nobody', 'p0'));
  await step(() => get(h, 'a', '\ud800'));
  await step(() => get(h, 'a', 7));
  await step(() => get('1', 'a', 'p0'));
  await step(() => list(h));
  await step(() => list({}));
  native.sessionDestroy(h, 'b');
  await step(() => list(h));
  // Both forms read the same records from the database and the cache.
  const m = JSON.parse(native.sessionMetrics(h));
  out.push({ db_reads: m.db_reads, cache_hits: m.cache_hits, cache_misses: m.cache_misses });
  native.closeSessionStore(h);
  await step(() => get(h, 'a', 'p0'));
  await step(() => list(h));
  return out;
}

for (const store of KINDS)
  test(`${store.name}: sessionGetSignalAsync and sessionListAccountsAsync settle as their twins return and throw`, async () => {
    const runs = {};
    for (const kind of ['sync', 'async']) runs[kind] = await readScenario(kind, store.fresh());
    assert.deepStrictEqual(runs.async, runs.sync);
    const counts = runs.sync.find((o) => o.db_reads !== undefined);
    assert.ok(counts.db_reads >= 7, `few cold reads: ${JSON.stringify(counts)}`);
    assert.ok(counts.cache_hits >= 2, `few hits: ${JSON.stringify(counts)}`);
    const flat = JSON.stringify(runs.sync);
    for (const s of [
      Buffer.from('v0').toString('hex'),
      Buffer.from('v35').toString('hex'),
      '"ok":null',
      'Account not found: nobody',
      'lone UTF-16 surrogate',
      'StringExpected',
      'NumberExpected',
      'Invalid store handle',
      'second',
    ])
      assert.ok(flat.includes(s), s);
  });

test('an asynchronous get takes effect where it was called: before a later put, after an earlier account change', async () => {
  const p = freshPath();
  const h = native.openSessionStore(p, 'pass', 8);
  native.sessionCreate(h, 'a', 'i');
  for (let i = 0; i < 20; i++) native.sessionPutSignal(h, 'a', `p${i}`, Buffer.from(`old${i}`));
  native.sessionFlushAll(h);
  // One more insert evicts p0 (the least recently used): its read goes to
  // the database.
  native.sessionPutSignal(h, 'a', 'evicts', Buffer.from('x'));
  const readsBefore = JSON.parse(native.sessionMetrics(h)).db_reads;
  const cold = native.sessionGetSignalAsync(h, 'a', 'p0');
  native.sessionPutSignal(h, 'a', 'p0', Buffer.from('new0'));
  const flushed = native.sessionFlushAccountAsync(h, 'a');
  const afterPut = native.sessionGetSignalAsync(h, 'a', 'p0');
  const created = native.sessionCreateAsync(h, 'c', 'i');
  const listed = native.sessionListAccountsAsync(h);
  const destroyed = native.sessionDestroyAsync(h, 'c');
  const afterDestroy = native.sessionGetSignalAsync(h, 'c', 'x').catch((e) => e);
  const listedAgain = native.sessionListAccountsAsync(h);
  assert.deepStrictEqual(await cold, Buffer.from('old0'));
  assert.strictEqual(JSON.parse(native.sessionMetrics(h)).db_reads, readsBefore + 1);
  assert.deepStrictEqual(await afterPut, Buffer.from('new0'));
  assert.strictEqual(await flushed, 2); // p0's new version and 'evicts'
  JSON.parse(await created);
  assert.deepStrictEqual(
    JSON.parse(await listed).map((a) => a.id),
    ['a', 'c'],
  );
  await destroyed;
  const refused = await afterDestroy;
  assert.strictEqual(refused.kind, 'AccountNotFound');
  assert.strictEqual(refused.message, 'Account not found: c');
  assert.deepStrictEqual(
    JSON.parse(await listedAgain).map((a) => a.id),
    ['a'],
  );
  native.closeSessionStore(h);
});

// Runs `code` in a child process (the addon as `native`, a fresh store path
// as `storePath`, under the resource limit `limit` when given); its result
// with that path.
function child(code, { env = {}, limit } = {}) {
  const script = `
    const native = require(${JSON.stringify(addonPath)});
    const storePath = process.argv[1];
    ${code}`;
  const storePath = freshPath();
  const argv = [process.execPath, '--expose-gc', '-e', script, storePath];
  const [file, args] = limit ? ['prlimit', [limit, ...argv]] : [argv[0], argv.slice(1)];
  const r = spawnSync(file, args, { encoding: 'utf8', env: { ...process.env, ...env } });
  r.storePath = storePath;
  return r;
}

test('store calls queued on one store leave the runtime thread pool to the host', () => {
  // One thread in the pool: a file read the host starts after queueing
  // eight flushes must not wait for any of them.
  const r = child(
    `
    const fs = require('node:fs');
    const order = [];
    (async () => {
      const h = native.openSessionStore(storePath, 'pass', 100000);
      const flushes = [];
      for (let a = 0; a < 8; a++) {
        native.sessionCreate(h, 'a' + a, 'i');
        for (let i = 0; i < 3000; i++)
          native.sessionPutSignal(h, 'a' + a, 'p' + i, Buffer.alloc(512, i & 0xff));
      }
      for (let a = 0; a < 8; a++)
        flushes.push(native.sessionFlushAccountAsync(h, 'a' + a).then(() => order.push('flush')));
      const read = fs.promises.readFile(storePath).then(() => order.push('read'));
      await Promise.all([...flushes, read]);
      await native.closeSessionStoreAsync(h);
      process.stdout.write(JSON.stringify(order));
    })();`,
    { env: { UV_THREADPOOL_SIZE: '1' } },
  );
  assert.strictEqual(r.status, 0, r.stderr);
  const order = JSON.parse(r.stdout);
  assert.strictEqual(order.length, 9);
  assert.ok(order.indexOf('read') < 4, `the read settled after most flushes: ${order}`);
});

test('exit and worker termination wait for queued reads, listings and the flushes before them', async (t) => {
  const n = 20000;
  // Puts n records, queues a flush of them and, behind it, reads and
  // listings; then ends as `end` says.
  const body = (end) => `
    const h = native.openSessionStore(storePath, 'pass', ${2 * n});
    native.sessionCreate(h, 'a', 'i');
    for (let i = 0; i < ${n}; i++) native.sessionPutSignal(h, 'a', 'p' + i, Buffer.from('v' + i));
    native.sessionFlushAllAsync(h);
    for (let i = 0; i < 50; i++) {
      native.sessionGetSignalAsync(h, 'a', 'cold' + i);
      native.sessionListAccountsAsync(h);
    }
    ${end}`;
  const cases = {
    'process.exit': body('process.exit(0);'),
    'a worker terminated': `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(`
        const { workerData, parentPort } = require('node:worker_threads');
        const native = require(${JSON.stringify(addonPath)});
        const storePath = workerData;
        ${body("parentPort.postMessage('queued');")}`)}, { eval: true, workerData: storePath });
      w.once('message', () => w.terminate().then(() => process.exit(0)));`,
  };
  for (const [name, code] of Object.entries(cases)) {
    await t.test(name, () => {
      const r = child(code);
      assert.strictEqual(r.status, 0, r.stderr);
      assert.strictEqual(missingAfterReopen(native, r.storePath, n), 0);
    });
  }
});

test('an allocation that fails becomes an Internal error of that call, and the store stays usable', async (t) => {
  // An address-space limit that leaves room for the runtime and a 1-2 GiB
  // Buffer, but not for the store's own copies of it.
  const cases = {
    'a synchronous put': {
      limit: `--as=${4 * 1024 ** 3}`,
      code: `
        const big = Buffer.allocUnsafeSlow(2 ** 31);
        try { native.sessionPutSignal(h, 'a', 'big', big); seen.failed = 'no'; }
        catch (e) { seen.failed = { code: e.code, kind: e.kind, message: e.message }; }`,
    },
    'an asynchronous flush on the store thread': {
      limit: `--as=${3.25 * 1024 ** 3}`,
      code: `
        let big = Buffer.allocUnsafeSlow(2 ** 30);
        native.sessionPutSignal(h, 'a', 'big', big);
        big = null;
        global.gc();
        seen.failed = await native.sessionFlushAllAsync(h).then(
          () => 'no', (e) => ({ code: e.code, kind: e.kind, message: e.message }));
        seen.dirty = JSON.parse(native.sessionMetrics(h)).dirty_records;
        native.sessionPutSignal(h, 'a', 'big', Buffer.alloc(0));`,
    },
  };
  for (const [name, c] of Object.entries(cases)) {
    await t.test(name, () => {
      const r = child(
        `
        (async () => {
          const seen = {};
          const h = native.openSessionStore(storePath, 'pass');
          native.sessionCreate(h, 'a', 'i');
          native.sessionPutSignal(h, 'a', 'small', Buffer.from('kept'));
          ${c.code}
          seen.flushed = await native.sessionFlushAllAsync(h);
          seen.read = String(native.sessionGetSignal(h, 'a', 'small'));
          seen.closed = native.closeSessionStore(h);
          const h2 = native.openSessionStore(storePath, 'pass');
          seen.reopened = [String(native.sessionGetSignal(h2, 'a', 'small')), native.sessionGetSignal(h2, 'a', 'big')];
          native.closeSessionStore(h2);
          process.stdout.write(JSON.stringify(seen));
        })();`,
        { limit: c.limit },
      );
      assert.strictEqual(r.status, 0, r.stderr);
      const seen = JSON.parse(r.stdout);
      assert.deepStrictEqual(seen.failed, {
        code: 'GenericFailure',
        kind: 'Internal',
        message: 'Internal error: std::bad_alloc',
      });
      // The failed flush left both records dirty; the next flush wrote them.
      if (seen.dirty !== undefined) assert.strictEqual(seen.dirty, 2);
      assert.strictEqual(seen.flushed, seen.dirty !== undefined ? 2 : 1);
      assert.strictEqual(seen.read, 'kept');
      assert.strictEqual(seen.closed, true);
      assert.deepStrictEqual(seen.reopened, ['kept', null]);
    });
  }
});
