'use strict';
// The promise-returning store exports: each against its synchronous twin,
// call order across sync and async calls from the main thread and workers,
// puts made while a flush runs, close with work queued, and exit while a
// flush runs.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const native = require('..');
const { tempStores, missingAfterReopen } = require('./lib/temp_stores');
const { outcome } = require('./lib/outcome');
const { startServer } = require('./pg/server');

const addonPath = path.join(__dirname, '..');
let databases = 0;
const { root: tmpRoot, freshPath } = tempStores('session-async-test');
const metrics = (h) => JSON.parse(native.sessionMetrics(h));
// The tests of behaviour run on a file store and on a store on a server.
const server = startServer({ fsync: 'off' });
test.after(() => server.destroy());
const KINDS = [
  { name: 'file store', fresh: freshPath },
  {
    name: 'server store',
    server: true,
    fresh: () => server.createDatabase(`async_${++databases}`),
  },
];

// The synchronous exports and their twins, under one set of names.
const apis = {
  sync: {
    open: native.openSessionStore,
    close: native.closeSessionStore,
    create: native.sessionCreate,
    provision: native.sessionProvisionDevice,
    flushAccount: native.sessionFlushAccount,
    flushAll: native.sessionFlushAll,
    destroy: native.sessionDestroy,
  },
  async: {
    open: native.openSessionStoreAsync,
    close: native.closeSessionStoreAsync,
    create: native.sessionCreateAsync,
    provision: native.sessionProvisionDeviceAsync,
    flushAccount: native.sessionFlushAccountAsync,
    flushAll: native.sessionFlushAllAsync,
    destroy: native.sessionDestroyAsync,
  },
};

// Result texts without what differs from run to run (times, fresh keys).
function normalise(o) {
  if (o.ok === undefined || typeof o.ok !== 'string') return o;
  return {
    ok: o.ok
      .replace(/"(created_at|updated_at)":\d+/g, '"$1":T')
      .replace(/"(identity|noise)PublicKeyHex":"[0-9a-f]{64}"/g, '"$1PublicKeyHex":K'),
  };
}

async function twinScenario(kind, p, blocked) {
  const api = apis[kind];
  const out = [];
  const step = async (fn) => {
    out.push(normalise(await outcome(kind, fn)));
    return out[out.length - 1].ok;
  };
  const h = await step(() => api.open(p, 'pass'));
  assert.strictEqual(typeof h, 'number');
  out[0] = { ok: 'handle' };
  await step(() => api.create(h, 'a', 'ident'));
  await step(() => api.create(h, 'a', 'again'));
  await step(() => api.create(h, 'b', 'other'));
  await step(() => api.provision(h, 'a', 'dev-1', 7));
  await step(() => api.provision(h, 'a', 'dev-2', -3));
  await step(() => api.provision(h, 'nobody', 'd', 1));
  for (let i = 0; i < 10; i++) native.sessionPutSignal(h, 'a', `p${i}`, Buffer.from(`a${i}`));
  for (let i = 0; i < 3; i++) native.sessionPutSignal(h, 'b', `q${i}`, Buffer.from(`b${i}`));
  await step(() => api.flushAccount(h, 'a'));
  await step(() => api.flushAccount(h, 'a'));
  await step(() => api.flushAccount(h, 'nobody'));
  native.sessionPutSignal(h, 'a', 'p9', Buffer.alloc(0));
  native.sessionPutSignal(h, 'a', 'p0', Buffer.from('a0-new'));
  await step(() => api.flushAll(h));
  await step(() => api.flushAll(h));
  native.sessionPutSignal(h, 'b', 'q3', Buffer.from('b3'));
  await step(() => api.destroy(h, 'b'));
  await step(() => api.destroy(h, 'b'));
  // Argument errors, each position and type.
  await step(() => api.create(h, 42, 'i'));
  await step(() => api.create(h, 'z', undefined));
  await step(() => api.provision(h, 'a', 'd', 'one'));
  await step(() => api.flushAccount('1', 'a'));
  await step(() => api.flushAll({}));
  await step(() => api.destroy(h));
  await step(() => api.close(null));
  await step(() => api.open(123, 'p'));
  await step(() => api.open(p + '-x', 'p', 'many'));
  await step(() => api.open(path.join(blocked, 'db'), 'p'));
  await step(() => api.close(h));
  await step(() => api.close(h));
  await step(() => api.create(h, 'c', 'i'));
  await step(() => api.provision(h, 'a', 'd', 1));
  await step(() => api.flushAccount(h, 'a'));
  await step(() => api.flushAll(h));
  await step(() => api.destroy(h, 'a'));
  return out;
}

// What a store holds, read back with the synchronous exports.
function contents(p) {
  const h = native.openSessionStore(p, 'pass');
  const accounts = JSON.parse(native.sessionListAccounts(h)).map((a) => [
    a.id,
    a.account_identifier,
  ]);
  const records = {};
  for (const acc of ['a', 'b']) {
    for (const peer of ['p0', 'p1', 'p8', 'p9', 'q0', 'q3']) {
      let r;
      try {
        r = native.sessionGetSignal(h, acc, peer);
      } catch (e) {
        r = e.message;
      }
      records[`${acc}/${peer}`] = Buffer.isBuffer(r) ? r.toString() : r;
    }
  }
  native.closeSessionStore(h);
  return { accounts, records };
}

for (const store of KINDS)
  test(`${store.name}: each async export resolves and rejects as its synchronous twin returns and throws`, async () => {
    const blocked = path.join(tmpRoot, 'not-a-dir');
    fs.writeFileSync(blocked, 'x');
    const runs = {};
    for (const kind of ['sync', 'async']) {
      const p = store.fresh();
      runs[kind] = { p, out: await twinScenario(kind, p, blocked) };
    }
    assert.deepStrictEqual(runs.async.out, runs.sync.out);
    // The scenario is what it claims to be: results and failures both occur.
    const flat = JSON.stringify(runs.sync.out);
    for (const s of [
      'Invalid store handle',
      'Account not found: nobody',
      'Database error: ',
      'StringExpected',
      'NumberExpected',
      '"ok":10',
      '"ok":5',
      '"ok":true',
      '"ok":false',
    ])
      assert.ok(flat.includes(s), s);
    // The same files, holding the same accounts and records.
    const files = (p) => fs.readdirSync(path.dirname(p)).sort();
    if (!store.server) assert.deepStrictEqual(files(runs.async.p), files(runs.sync.p));
    const c = contents(runs.sync.p);
    assert.deepStrictEqual(contents(runs.async.p), c);
    assert.deepStrictEqual(c.accounts, [['a', 'ident']]);
    assert.strictEqual(c.records['a/p0'], 'a0-new');
    assert.strictEqual(c.records['a/p8'], 'a8');
    assert.strictEqual(c.records['a/p9'], null);
    assert.strictEqual(c.records['b/q0'], 'Account not found: b');
  });

// One thread's calls on a shared store, sync and async interleaved and the
// promises awaited only at the end: each call must see the effect of every
// call made before it on this thread. Runs in the main thread and in
// workers (as source text).
async function orderScript(native, h, tag) {
  const acc = `acc-${tag}`;
  const settled = [];
  const pending = [];
  const track = (name, p) =>
    pending.push(
      p.then(
        (v) => (settled.push(name), v),
        (e) => (settled.push(name), `error: ${e.message}`),
      ),
    );
  const attempt = (fn) => {
    try {
      const r = fn();
      return r === undefined ? 'ok' : r;
    } catch (e) {
      return `error: ${e.message}`;
    }
  };
  const seen = {};
  track('create', native.sessionCreateAsync(h, acc, 'first'));
  seen.putAfterCreate = attempt(() => native.sessionPutSignal(h, acc, 'r1', Buffer.from('1')));
  track('flushTakesR1', native.sessionFlushAccountAsync(h, acc));
  native.sessionPutSignal(h, acc, 'r2', Buffer.from('2'));
  native.sessionPutSignal(h, acc, 'r1', Buffer.from('1b'));
  seen.getR1 = native.sessionGetSignal(h, acc, 'r1').toString();
  seen.syncFlush = native.sessionFlushAccount(h, acc);
  track('provision', native.sessionProvisionDeviceAsync(h, acc, 'dev', 3));
  track('destroy', native.sessionDestroyAsync(h, acc));
  seen.putAfterDestroy = attempt(() => native.sessionPutSignal(h, acc, 'r3', Buffer.from('3')));
  track('flushAfterDestroy', native.sessionFlushAccountAsync(h, acc));
  track('createAgain', native.sessionCreateAsync(h, acc, 'second'));
  seen.getAfterRecreate = native.sessionGetSignal(h, acc, 'r1');
  native.sessionPutSignal(h, acc, 'r4', Buffer.from('4'));
  seen.identifier = JSON.parse(native.sessionListAccounts(h)).find(
    (a) => a.id === acc,
  ).account_identifier;
  track('flushTakesR4', native.sessionFlushAccountAsync(h, acc));
  seen.flushAfterAsync = native.sessionFlushAccount(h, acc);
  const results = await Promise.all(pending);
  seen.results = results.map((r) =>
    typeof r === 'string'
      ? r
          .replace(/"(created|updated)_at":\d+/g, '')
          .replace(/"(\w+)PublicKeyHex":"[0-9a-f]{64}"/g, '"$1":K')
      : r,
  );
  seen.settled = settled;
  return seen;
}

test('interleaved sync and async calls from the main thread and two workers take effect in call order', async () => {
  const p = freshPath();
  const h = native.openSessionStore(p, 'pass');
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const native = require(${JSON.stringify(addonPath)});
    const orderScript = ${orderScript.toString()};
    orderScript(native, workerData.h, workerData.tag).then((r) => parentPort.postMessage(r));`;
  const inWorker = (tag) =>
    new Promise((resolve, reject) => {
      const w = new Worker(code, { eval: true, workerData: { h, tag } });
      w.once('message', resolve);
      w.once('error', reject);
    });
  const all = await Promise.all([inWorker('w1'), inWorker('w2'), orderScript(native, h, 'main')]);
  const tags = ['w1', 'w2', 'main'];
  all.forEach((seen, i) => {
    const acc = `acc-${tags[i]}`;
    assert.deepStrictEqual(seen, {
      putAfterCreate: 'ok',
      getR1: '1b',
      syncFlush: 2, // r2 and the newer r1: the async flush took the first r1
      putAfterDestroy: `error: Account not found: ${acc}`,
      getAfterRecreate: null,
      identifier: 'second',
      flushAfterAsync: 0, // r4 went with the async flush called before
      results: [
        `{"id":"${acc}","account_identifier":"first","status":"created",,}`,
        1,
        `{"accountId":"${acc}","deviceId":"dev","identity":K,"noise":K,"registrationId":3}`,
        undefined,
        `error: Account not found: ${acc}`,
        `{"id":"${acc}","account_identifier":"second","status":"created",,}`,
        1,
      ],
      // Queued work settles in call order; the flush called after the
      // destroy found no account when called and was rejected at once.
      settled: [
        'flushAfterDestroy',
        'create',
        'flushTakesR1',
        'provision',
        'destroy',
        'createAgain',
        'flushTakesR4',
      ],
    });
  });
  assert.strictEqual(native.closeSessionStore(h), true);
  const h2 = native.openSessionStore(p, 'pass');
  for (const tag of tags) {
    const acc = `acc-${tag}`;
    assert.deepStrictEqual(native.sessionGetSignal(h2, acc, 'r4'), Buffer.from('4'));
    assert.strictEqual(native.sessionGetSignal(h2, acc, 'r1'), null);
    assert.strictEqual(native.sessionGetSignal(h2, acc, 'r2'), null);
  }
  native.closeSessionStore(h2);
});

for (const store of KINDS)
  test(`${store.name}: records put while a flush of them runs are never lost nor marked clean early`, async () => {
    const p = store.fresh();
    const h = native.openSessionStore(p, 'pass', 100000);
    native.sessionCreate(h, 'a', 'i');
    native.sessionCreate(h, 'b', 'j');
    const n = 20000;
    const latest = new Map();
    const put = (acc, k, v) => {
      native.sessionPutSignal(h, acc, k, Buffer.from(v));
      latest.set(`${acc}/${k}`, v);
    };
    for (let i = 0; i < n; i++) put(i % 2 ? 'a' : 'b', `k${i}`, `v0-${i}`);
    let done = false;
    const flushed = native.sessionFlushAllAsync(h).finally(() => {
      done = true;
    });
    // Puts and reads, over many turns of the event loop, until the flush ends.
    const reput = new Set();
    let round = 0;
    let readsWrong = 0;
    while (!done) {
      round++;
      for (let j = 0; j < 50; j++) {
        const i = (round * 50 + j) % n;
        const acc = i % 2 ? 'a' : 'b';
        put(acc, `k${i}`, `v${round}-${i}`);
        reput.add(`${acc}/k${i}`);
        if (native.sessionGetSignal(h, acc, `k${i}`).toString() !== `v${round}-${i}`) readsWrong++;
      }
      await new Promise((r) => setImmediate(r));
    }
    assert.strictEqual(await flushed, n);
    assert.ok(round > 1, 'the flush ended before any put could run beside it');
    assert.strictEqual(readsWrong, 0);
    // Every key put during the flush is still dirty: none was marked clean
    // with its older version written.
    assert.strictEqual(metrics(h).dirty_records, reput.size);
    assert.strictEqual(native.sessionFlushAll(h), reput.size);
    native.closeSessionStore(h);
    const h2 = native.openSessionStore(p, 'pass', 100000);
    let wrong = 0;
    for (const [key, v] of latest) {
      const [acc, k] = key.split('/');
      const got = native.sessionGetSignal(h2, acc, k);
      if (!got || got.toString() !== v) wrong++;
    }
    assert.strictEqual(wrong, 0);
    native.closeSessionStore(h2);
  });

test('close waits for the work queued before it; calls made after it fail', async (t) => {
  for (const closeKind of ['sync', 'async']) {
    await t.test(closeKind, async () => {
      const p = freshPath();
      const h = native.openSessionStore(p, 'pass');
      native.sessionCreate(h, 'a', 'i');
      for (let i = 0; i < 500; i++) native.sessionPutSignal(h, 'a', `p${i}`, Buffer.from(`v${i}`));
      const queued = [
        native.sessionFlushAllAsync(h),
        native.sessionCreateAsync(h, 'b', 'j'),
        native.sessionProvisionDeviceAsync(h, 'b', 'dev', 1),
        native.sessionFlushAccountAsync(h, 'a'),
      ];
      native.sessionPutSignal(h, 'b', 'late', Buffer.from('flushed by the close'));
      const closed =
        closeKind === 'sync' ? native.closeSessionStore(h) : native.closeSessionStoreAsync(h);
      // The store is gone for every call made from now on, before the
      // close itself has run.
      assert.throws(() => native.sessionPutSignal(h, 'a', 'x', Buffer.from('x')), {
        message: 'Invalid store handle',
      });
      assert.throws(() => native.sessionFlushAll(h), { message: 'Invalid store handle' });
      await assert.rejects(native.sessionFlushAllAsync(h), {
        code: 'GenericFailure',
        message: 'Invalid store handle',
      });
      assert.strictEqual(await native.closeSessionStoreAsync(h), false);
      const results = await Promise.all(queued);
      assert.strictEqual(results[0], 500);
      assert.strictEqual(JSON.parse(results[1]).id, 'b');
      assert.strictEqual(JSON.parse(results[2]).deviceId, 'dev');
      assert.strictEqual(results[3], 0);
      assert.strictEqual(await closed, true);
      const h2 = native.openSessionStore(p, 'pass');
      assert.deepStrictEqual(
        JSON.parse(native.sessionListAccounts(h2)).map((a) => a.id),
        ['a', 'b'],
      );
      assert.deepStrictEqual(
        native.sessionGetSignal(h2, 'b', 'late'),
        Buffer.from('flushed by the close'),
      );
      assert.deepStrictEqual(native.sessionGetSignal(h2, 'a', 'p499'), Buffer.from('v499'));
      native.closeSessionStore(h2);
    });
  }
});

test('exit right after sessionFlushAllAsync leaves every record of that flush on disk', async (t) => {
  const n = 30000;
  const flushThenExit = `
    const native = require(${JSON.stringify(addonPath)});
    const { isMainThread, workerData } = require('node:worker_threads');
    const h = native.openSessionStore(isMainThread ? process.argv[1] : workerData, 'pass', ${n});
    native.sessionCreate(h, 'a', 'i');
    for (let i = 0; i < ${n}; i++) native.sessionPutSignal(h, 'a', 'p' + i, Buffer.from('v' + i));
    native.sessionFlushAllAsync(h);
    process.exit(0);`;
  const cases = {
    'a child process': (p) =>
      spawnSync(process.execPath, ['-e', flushThenExit, p], { encoding: 'utf8' }),
    'a worker ending its thread': (p) =>
      spawnSync(
        process.execPath,
        [
          '-e',
          `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(flushThenExit)}, { eval: true, workerData: process.argv[1] });
      w.on('exit', () => process.exit(0));`,
          p,
        ],
        { encoding: 'utf8' },
      ),
  };
  for (const [name, run] of Object.entries(cases)) {
    await t.test(name, () => {
      const p = freshPath();
      const r = run(p);
      assert.strictEqual(r.status, 0, r.stderr);
      assert.strictEqual(missingAfterReopen(native, p, n), 0);
    });
  }
});
