'use strict';
// sessionFlushAllAsync against sessionFlushAll: what the event loop and the
// cache calls see while a flush of N records runs, and what the write-back
// costs either way.
//
//   node bench/session/async_flush_bench.js [N] [rounds]   (default 100000 5)
//
// Each round puts N records of 1 KB over 10 accounts into a fresh store and
// flushes them all, the two forms taking turns (the one that goes first
// alternating). Figures, medians over the rounds:
//   write-back  put N + flush, records/s (nothing else running)
//   loaded      the same flush with a caller working meanwhile: the event
//               loop's delay (perf_hooks.monitorEventLoopDelay, 1 ms
//               resolution) while the flush runs, and the time of each
//               sessionPutSignal / sessionGetSignal made meanwhile. During
//               the async flush the main thread makes them, per step one put
//               of a new version of a record being flushed and one get of
//               another, and a macrotask turn every 20 steps (timings go to
//               preallocated arrays, so the harness adds little garbage);
//               during the sync flush the main thread is held, so the
//               calls come from a worker thread instead. The cache holds
//               every key, so each get is served from the cache (a cold
//               read waits for the database step that runs).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');
const native = require('../..');

const N = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 100000;
const ROUNDS = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 5;
const ACCOUNTS = 10;
const RECORD_BYTES = 1024;
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const accountOf = (i) => `acct-${i % ACCOUNTS}`;
const peerOf = (i) => `peer-${i}`;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
function quantile(xs, q) {
  if (xs.length === 0) return NaN;
  const s = Float64Array.from(xs).sort();
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

const recs = Array.from({ length: N }, () => crypto.randomBytes(RECORD_BYTES));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'async-flush-bench-'));
let storeSeq = 0;

function filledStore() {
  const h = native.openSessionStore(
    path.join(dir, `s${++storeSeq}.db`),
    'bench passphrase',
    4 * N,
    0x7fffffff,
  );
  for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
  for (let i = 0; i < N; i++) native.sessionPutSignal(h, accountOf(i), peerOf(i), recs[i]);
  return h;
}

// Timings (ms) in a preallocated array.
const MAX_CALLS = 4000000;
class Timings {
  constructor() {
    this.v = new Float64Array(MAX_CALLS);
    this.n = 0;
  }
  add(ms) {
    if (this.n < MAX_CALLS) this.v[this.n++] = ms;
  }
  p99() {
    return this.n ? quantile(this.v.subarray(0, this.n), 0.99) : NaN;
  }
}

// A worker that times puts and gets on the store while `flag` is 1, and
// posts the timings' 99th percentiles when it drops to 2.
const workerCode = `
  const { parentPort, workerData } = require('node:worker_threads');
  const native = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
  const flag = new Int32Array(workerData.flag);
  const rec = Buffer.alloc(${RECORD_BYTES}, 7);
  const quantile = ${quantile.toString()};
  const Timings = ${Timings.toString()};
  const MAX_CALLS = ${MAX_CALLS};
  parentPort.on('message', (h) => {
    const put = new Timings(), get = new Timings();
    while (Atomics.load(flag, 0) === 0) {}
    for (let i = 0; Atomics.load(flag, 0) === 1; i++) {
      const k = (i * 7919) % ${N};
      const t0 = performance.now();
      native.sessionPutSignal(h, 'acct-' + (k % ${ACCOUNTS}), 'peer-' + k, rec);
      const t1 = performance.now();
      native.sessionGetSignal(h, 'acct-' + ((k + 1) % ${ACCOUNTS}), 'peer-' + (k + 1));
      const t2 = performance.now();
      put.add(t1 - t0);
      get.add(t2 - t1);
    }
    parentPort.postMessage({ put: put.p99(), get: get.p99(), calls: put.n });
  });`;

async function writeBack(kind) {
  const t0 = now();
  const h = filledStore();
  const n = kind === 'sync' ? native.sessionFlushAll(h) : await native.sessionFlushAllAsync(h);
  const t1 = now();
  if (n !== N) throw new Error(`${kind} flush wrote ${n} of ${N}`);
  native.closeSessionStore(h);
  return N / ((t1 - t0) / 1000);
}

async function loaded(kind) {
  const h = filledStore();
  const flagBuf = new SharedArrayBuffer(4);
  const flag = new Int32Array(flagBuf);
  let worker = null,
    fromWorker = null;
  if (kind === 'sync') {
    worker = new Worker(workerCode, { eval: true, workerData: { flag: flagBuf } });
    await new Promise((r) => worker.once('online', r));
    fromWorker = new Promise((r) => worker.once('message', r));
    worker.postMessage(h);
  }
  const put = new Timings(),
    get = new Timings();
  const rec = Buffer.alloc(RECORD_BYTES, 3);
  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  // A few turns first: the monitor's timer starts with the next turn.
  await new Promise((r) => setTimeout(r, 5));
  Atomics.store(flag, 0, 1);
  const t0 = now();
  let n;
  if (kind === 'sync') {
    n = native.sessionFlushAll(h);
  } else {
    let done = false;
    const p = native.sessionFlushAllAsync(h).then((v) => {
      done = true;
      return v;
    });
    for (let i = 0; !done; i++) {
      const k = (i * 104729) % N;
      const a = performance.now();
      native.sessionPutSignal(h, accountOf(k), peerOf(k), rec);
      const b = performance.now();
      native.sessionGetSignal(h, accountOf(k + 1), peerOf(k + 1));
      const c = performance.now();
      put.add(b - a);
      get.add(c - b);
      if (i % 20 === 19) await new Promise((r) => setImmediate(r));
    }
    n = await p;
  }
  const flushMs = now() - t0;
  Atomics.store(flag, 0, 2);
  // One more turn of the loop, so a sync flush's blocked timer is recorded.
  await new Promise((r) => setTimeout(r, 2));
  delay.disable();
  const w = worker ? await fromWorker : { put: NaN, get: NaN, calls: 0 };
  if (worker) await worker.terminate();
  if (n !== N) throw new Error(`${kind} flush wrote ${n} of ${N}`);
  // What was put meanwhile is dirty now, not lost: the next flush writes it.
  const again = native.sessionFlushAll(h);
  if (kind === 'async' && again === 0) throw new Error('no put was made during the async flush');
  native.closeSessionStore(h);
  return {
    flushMs,
    delayP99: delay.percentile(99) / 1e6,
    delayMax: delay.max / 1e6,
    mainPutP99: put.p99(),
    mainGetP99: get.p99(),
    mainCalls: put.n,
    workerPutP99: w.put,
    workerGetP99: w.get,
    workerCalls: w.calls,
  };
}

(async () => {
  const wb = { sync: [], async: [] };
  const ld = { sync: [], async: [] };
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 ? ['async', 'sync'] : ['sync', 'async'];
    for (const kind of order) wb[kind].push(await writeBack(kind));
    for (const kind of order) ld[kind].push(await loaded(kind));
  }
  const pick = (kind, key) => median(ld[kind].map((x) => x[key]));
  const f = (v, d = 2) => (Number.isNaN(v) ? '-' : v.toFixed(d));
  console.log(
    `N = ${N} records of ${RECORD_BYTES} B over ${ACCOUNTS} accounts, medians of ${ROUNDS} rounds`,
  );
  console.log(
    'flush       write-back   loaded flush  loop delay p99 / max   main put / get p99   worker put / get p99',
  );
  for (const kind of ['sync', 'async']) {
    console.log(
      `${kind.padEnd(11)} ${(median(wb[kind]) / 1000).toFixed(1).padStart(7)}k/s  ` +
        `${f(pick(kind, 'flushMs'), 0).padStart(9)} ms  ` +
        `${f(pick(kind, 'delayP99'))} / ${f(pick(kind, 'delayMax'))} ms`.padStart(22) +
        '  ' +
        `${f(pick(kind, 'mainPutP99'), 4)} / ${f(pick(kind, 'mainGetP99'), 4)} ms`.padStart(19) +
        '  ' +
        `${f(pick(kind, 'workerPutP99'), 4)} / ${f(pick(kind, 'workerGetP99'), 4)} ms`.padStart(21),
    );
  }
  console.log(
    `async write-back / sync: ${(median(wb.async) / median(wb.sync)).toFixed(3)}; calls timed per ` +
      `loaded flush: main ${pick('async', 'mainCalls')} (async), worker ${pick('sync', 'workerCalls')} (sync)`,
  );
  fs.rmSync(dir, { recursive: true, force: true });
})();
