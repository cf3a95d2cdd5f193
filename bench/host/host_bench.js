'use strict';
// What a host sees of the session store from outside: its own thread-pool
// work while store calls are queued, the event loop during a large flush,
// the slowest puts while the cache grows, and the promise forms' rate.
//
//   node --expose-gc bench/host/host_bench.js <case> [args]   (prints one JSON line)
//
// cases:
//   pool S       S stores (1 or 4), each with 8 accounts of 5000 records of
//                1 KB flushed with sessionFlushAccountAsync at once; an
//                fs.promises.readFile of a one-byte file started just after;
//                20 rounds. Reports the read's time alone and during the
//                flushes (median, p99 = the slowest of 20).
//   flushgap N   N dirty records of 64 bytes over 10 accounts, then
//                sessionFlushAllAsync: how long the call holds the thread,
//                and the longest gap between two event-loop turns from the
//                call until the promise settles (the call included).
//   put N        N sessionPutSignal calls of 16 bytes into one account of a
//                store with room for 2N entries, each timed: the slowest,
//                p99.9 and the rate.
//   rate         promise forms: 3000 sequential awaits of
//                sessionFlushAccountAsync with one record each (a commit
//                and its sync each), 20000 sequential awaits of it with
//                nothing dirty (the round trip alone), and 20000 calls of it
//                made at once (nothing dirty).
//
// The addon is the one index.js loads (VEVOD_NATIVE_ADDON picks another
// build: bench/host/run.js compares two builds this way).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const native = require('../..');

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'host-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
let seq = 0;
const fresh = () => path.join(dir, `s${++seq}.db`);
const sorted = (xs) => Float64Array.from(xs).sort();
const q = (xs, p) => {
  const s = sorted(xs);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const median = (xs) => q(xs, 0.5);
const immediate = () => new Promise((r) => setImmediate(r));

async function pool(stores) {
  const ACCOUNTS = 8;
  const RECORDS = 5000;
  const ROUNDS = 20;
  // Beside the stores by default; HOST_BENCH_READ_DIR puts it elsewhere
  // (another file system: what the disk adds, apart from the pool).
  const readDir = process.env.HOST_BENCH_READ_DIR
    ? fs.mkdtempSync(path.join(process.env.HOST_BENCH_READ_DIR, 'host-bench-read-'))
    : dir;
  if (readDir !== dir)
    process.on('exit', () => fs.rmSync(readDir, { recursive: true, force: true }));
  const small = path.join(readDir, 'one-byte');
  fs.writeFileSync(small, 'x');
  const rec = Buffer.alloc(1024, 7);
  const hs = [];
  for (let s = 0; s < stores; s++) {
    const h = native.openSessionStore(fresh(), 'bench', ACCOUNTS * RECORDS * 2, 0x7fffffff);
    for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `a${a}`, 'i');
    hs.push(h);
  }
  const timeRead = async () => {
    const t0 = now();
    await fs.promises.readFile(small);
    return now() - t0;
  };
  const alone = [];
  for (let i = 0; i < ROUNDS; i++) alone.push(await timeRead());
  const during = [];
  const flushMs = [];
  const peers = Array.from({ length: RECORDS }, (_, r) => `p${r}`);
  const accounts = Array.from({ length: ACCOUNTS }, (_, a) => `a${a}`);
  for (let i = 0; i < ROUNDS; i++) {
    for (const h of hs)
      for (const a of accounts) for (const p of peers) native.sessionPutSignal(h, a, p, rec);
    // The harness's own garbage is collected before the timed read (run
    // with --expose-gc), so no collection of it falls into the read.
    if (global.gc) global.gc();
    const t0 = now();
    const flushes = [];
    for (const h of hs)
      for (const a of accounts) flushes.push(native.sessionFlushAccountAsync(h, a));
    during.push(await timeRead());
    const counts = await Promise.all(flushes);
    flushMs.push(now() - t0);
    if (counts.some((c) => c !== RECORDS)) throw new Error(`flushed ${counts}`);
  }
  for (const h of hs) native.closeSessionStore(h);
  return {
    case: 'pool',
    stores,
    readAloneMedianMs: median(alone),
    readAloneP99Ms: q(alone, 0.99),
    readDuringMedianMs: median(during),
    readDuringP99Ms: q(during, 0.99),
    flushesMedianMs: median(flushMs),
  };
}

async function flushgap(n) {
  const ACCOUNTS = 10;
  const h = native.openSessionStore(fresh(), 'bench', 2 * n, 0x7fffffff);
  for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `a${a}`, 'i');
  const rec = Buffer.alloc(64, 3);
  for (let i = 0; i < n; i++) native.sessionPutSignal(h, `a${i % ACCOUNTS}`, `p${i}`, rec);
  // The put loop's garbage is collected first (run with --expose-gc), so no
  // collection of it falls into the flush.
  if (global.gc) global.gc();
  await immediate();
  let done = false;
  let maxGap = 0;
  let turns = 0;
  const t0 = now();
  const p = native.sessionFlushAllAsync(h).finally(() => (done = true));
  const callMs = now() - t0;
  let last = t0;
  while (!done) {
    await immediate();
    const t = now();
    maxGap = Math.max(maxGap, t - last);
    last = t;
    turns++;
  }
  const written = await p;
  const flushMs = now() - t0;
  if (written !== n) throw new Error(`flushed ${written}`);
  native.closeSessionStore(h);
  return { case: 'flushgap', n, callMs, maxGapMs: maxGap, turns, flushMs };
}

function put(n) {
  const h = native.openSessionStore(fresh(), 'bench', 2 * n, 0x7fffffff);
  native.sessionCreate(h, 'a', 'i');
  const rec = Buffer.alloc(16, 1);
  const peers = Array.from({ length: n }, (_, i) => `peer-${i}`);
  const times = new Float64Array(n);
  // performance.now() allocates nothing, so the timing itself starts no
  // garbage collection inside a timed put; the garbage of the set-up (the
  // peer ids) is collected before (run with --expose-gc: a full collection
  // of the runtime's heap inside a put would be the harness's pause, not
  // the store's).
  if (global.gc) global.gc();
  const clock = performance.now.bind(performance);
  const t0 = now();
  for (let i = 0; i < n; i++) {
    const a = clock();
    native.sessionPutSignal(h, 'a', peers[i], rec);
    times[i] = (clock() - a) * 1e3; // us
  }
  const totalMs = now() - t0;
  // The rate without the per-call timing, on a second store.
  const h2 = native.openSessionStore(fresh(), 'bench', 2 * n, 0x7fffffff);
  native.sessionCreate(h2, 'a', 'i');
  const t1 = now();
  for (let i = 0; i < n; i++) native.sessionPutSignal(h2, 'a', peers[i], rec);
  const plainMs = now() - t1;
  times.sort();
  const out = {
    case: 'put',
    n,
    slowestUs: times[n - 1],
    p999Us: times[Math.floor(0.999 * n)],
    p99Us: times[Math.floor(0.99 * n)],
    putsPerSec: Math.round(n / (plainMs / 1000)),
    timedPutsPerSec: Math.round(n / (totalMs / 1000)),
  };
  native.closeSessionStore(h);
  native.closeSessionStore(h2);
  return out;
}

async function rate() {
  const h = native.openSessionStore(fresh(), 'bench');
  native.sessionCreate(h, 'a', 'i');
  const rec = Buffer.alloc(100, 5);
  const SEQ = 3000;
  let t0 = now();
  for (let i = 0; i < SEQ; i++) {
    native.sessionPutSignal(h, 'a', `p${i % 50}`, rec);
    if ((await native.sessionFlushAccountAsync(h, 'a')) !== 1) throw new Error('not flushed');
  }
  const seqPerSec = SEQ / ((now() - t0) / 1000);
  // The same round trip with nothing dirty: the hand-over to the work's
  // thread and back, without the disk.
  const EMPTY = 20000;
  t0 = now();
  for (let i = 0; i < EMPTY; i++) await native.sessionFlushAccountAsync(h, 'a');
  const emptyPerSec = EMPTY / ((now() - t0) / 1000);
  const BURST = 20000;
  t0 = now();
  const ps = [];
  for (let i = 0; i < BURST; i++) ps.push(native.sessionFlushAccountAsync(h, 'a'));
  await Promise.all(ps);
  const burstPerSec = BURST / ((now() - t0) / 1000);
  native.closeSessionStore(h);
  return {
    case: 'rate',
    sequentialFlushesPerSec: Math.round(seqPerSec),
    sequentialEmptyPerSec: Math.round(emptyPerSec),
    burstCallsPerSec: Math.round(burstPerSec),
  };
}

async function main() {
  const [which, arg] = process.argv.slice(2);
  let r;
  if (which === 'pool') r = await pool(Number(arg) || 1);
  else if (which === 'flushgap') r = await flushgap(Number(arg) || 100000);
  else if (which === 'put') r = put(Number(arg) || 1000000);
  else if (which === 'rate') r = await rate();
  else throw new Error('case: pool S | flushgap N | put N | rate');
  console.log(JSON.stringify(r));
}
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
