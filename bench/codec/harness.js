'use strict';
// What the codec benchmarks share: command-line numbers, the timing loop,
// the median and reproducible test bytes.

// The number after `name` on the command line, or `dflt`.
function opt(name, dflt) {
  const argv = process.argv.slice(2);
  const i = argv.indexOf(name);
  return i >= 0 ? Number(argv[i + 1]) : dflt;
}

// ops/s of fn over about `ms` milliseconds (repetitions doubled until a
// twentieth of the time has passed, so the clock is read seldom).
function measure(fn, ms) {
  let n = 0;
  let reps = 1;
  const start = process.hrtime.bigint();
  const limit = BigInt(ms) * 1000000n;
  let elapsed = 0n;
  while (elapsed < limit) {
    for (let i = 0; i < reps; i++) fn();
    n += reps;
    elapsed = process.hrtime.bigint() - start;
    if (elapsed < limit / 20n) reps *= 2;
  }
  return (n * 1e9) / Number(elapsed);
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// n pseudo-random bytes, the same for the same seed.
function bytesOf(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

// The two trees the codec benches time: a message with a 200-byte child,
// and an iq result of 500 users.
const trees = {
  message: {
    tag: 'message',
    attrs: [
      { k: 'id', v: '3EB0A1F2C4D5E6F7' },
      { k: 'to', v: '4915123456789@s.example.net' },
      { k: 'type', v: 'text' },
    ],
    children: [{ tag: 'enc', attrs: [], bytes: bytesOf(200, 7) }],
  },
  iq: {
    tag: 'iq',
    attrs: [
      { k: 'id', v: '42.17-3' },
      { k: 'type', v: 'result' },
      { k: 'xmlns', v: 'usync' },
    ],
    children: Array.from({ length: 500 }, (_, i) => ({
      tag: 'user',
      attrs: [
        { k: 'jid', v: `49151${String(i).padStart(8, '0')}@s.example.net` },
        { k: 'status', v: i % 3 ? 'available' : 'away' },
        { k: 't', v: String(1700000000 + i * 37) },
      ],
      text: `Hey there, I am user number ${i}.`,
    })),
  },
};

module.exports = { opt, measure, median, bytesOf, trees };
