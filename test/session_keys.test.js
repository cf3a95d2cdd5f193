'use strict';
// The store's key derivation from JavaScript (the options argument of
// openSessionStore) and velto rekey: passphrases from the environment or a
// terminal, refusals that change nothing, a store on a server, and SIGKILL
// at several points of the rekey of a 100,000-record store.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const native = require('..');
const { startServer } = require('./pg/server');

const bin =
  process.env.VELTO_BIN || path.join(__dirname, '..', 'build', 'Release', 'tools', 'velto');
const fixtureDir = path.join(__dirname, '..', 'src', 'session', 'testdata', 'earlier_format');
const FIXTURE_PASS = 'fixture passphrase';
const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'session-keys-'));
let server;
test.after(() => {
  if (server) server.destroy();
  fs.rmSync(tmpRoot, { recursive: true, force: true });
});

let seq = 0;
const freshDir = () => {
  const d = path.join(tmpRoot, `d${seq++}`);
  fs.mkdirSync(d);
  return d;
};
// The fixture store (made by the build before salts) copied into a new directory.
const fixtureCopy = () => {
  const d = freshDir();
  for (const f of ['store.db', 'store.db.wal'])
    fs.copyFileSync(path.join(fixtureDir, f), path.join(d, f));
  return path.join(d, 'store.db');
};
const fixtureRecord = (a, p, v) => Buffer.from(`${a}/${p}/v${v}/` + 'x'.repeat(40));
const FIXTURE = [
  ['alice', 'p1', 1],
  ['alice', 'p2', 2],
  ['alice', 'p3', 1],
  ['bob', 'q1', 1],
  ['bob', 'q2', 1],
  ['bob', 'q3', 1],
];
const filesOf = (store) => [fs.readFileSync(store), fs.readFileSync(`${store}.wal`)];

// velto rekey with the given environment (no terminal: a new session).
const rekey = (target, env, extra = {}) =>
  spawnSync(bin, ['rekey', target], {
    encoding: 'utf8',
    env: { PATH: process.env.PATH, ...env },
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    ...extra,
  });
const refusedAsWrong = (store, pass) =>
  assert.throws(() => native.openSessionStore(store, pass), { kind: 'WrongPassphrase' });

test('the options argument chooses stronger key derivation for a new store; weaker is refused', () => {
  const d = freshDir();
  const store = path.join(d, 'strong.db');
  const h = native.openSessionStore(store, 'pw', null, null, null, {
    kdfMemoryBytes: 96 * 1024 * 1024,
    kdfPasses: 3,
  });
  native.closeSessionStore(h);
  const r = spawnSync(
    bin,
    ['sql', '--json', store, 'SELECT format, memory_bytes, passes FROM store_keys'],
    {
      encoding: 'utf8',
    },
  );
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), [{ format: 2, memory_bytes: 100663296, passes: 3 }]);
  native.closeSessionStore(native.openSessionStore(store, 'pw'));
  refusedAsWrong(store, 'other');

  const weak = path.join(d, 'weak.db');
  for (const [options, message] of [
    [
      { kdfMemoryBytes: 32 * 1024 * 1024 },
      'Key derivation memory must be at least 67108864 bytes (64 MiB)',
    ],
    [{ kdfPasses: 1 }, 'Key derivation passes must be at least 2'],
    [{ kdfPasses: 2.5 }, 'Option kdfPasses must be a whole number'],
    [{ kdfMemoryBytes: '64M' }, 'Option kdfMemoryBytes must be a whole number'],
    ['fast', 'The options argument must be an object'],
  ]) {
    assert.throws(() => native.openSessionStore(weak, 'pw', null, null, null, options), {
      message,
      kind: 'InvalidArgument',
    });
  }
  assert.strictEqual(fs.existsSync(weak), false);
});

test('openSessionStoreAsync takes the same options and rejects the same way', async () => {
  const d = freshDir();
  await assert.rejects(
    native.openSessionStoreAsync(path.join(d, 'a.db'), 'pw', null, null, null, { kdfPasses: 1 }),
    {
      message: 'Key derivation passes must be at least 2',
      kind: 'InvalidArgument',
    },
  );
  const h = await native.openSessionStoreAsync(path.join(d, 'b.db'), 'pw', null, null, null, {
    kdfPasses: 4,
  });
  native.closeSessionStore(h);
  const r = spawnSync(
    bin,
    ['sql', '--json', path.join(d, 'b.db'), 'SELECT passes FROM store_keys'],
    { encoding: 'utf8' },
  );
  assert.deepStrictEqual(JSON.parse(r.stdout), [{ passes: 4 }]);
});

test('velto rekey takes both passphrases from the environment and moves the earlier format', () => {
  const store = fixtureCopy();
  const r = rekey(store, { VELTO_PASSPHRASE: FIXTURE_PASS, VELTO_NEW_PASSPHRASE: 'brand new' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(
    r.stdout,
    /: 8 sealed records sealed again; format earlier \(unsalted\) -> salted \(Argon2id, 64 MiB, 2 passes\)\n$/,
  );
  assert.ok(!r.stdout.includes('brand new') && !r.stderr.includes('brand new'));
  refusedAsWrong(store, FIXTURE_PASS);
  const h = native.openSessionStore(store, 'brand new');
  for (const [a, p, v] of FIXTURE)
    assert.deepStrictEqual(native.sessionGetSignal(h, a, p), fixtureRecord(a, p, v));
  native.closeSessionStore(h);
});

test('velto rekey refuses a wrong passphrase, a store in use and a missing passphrase, changing nothing', () => {
  const store = fixtureCopy();
  const before = filesOf(store);
  const wrong = rekey(store, { VELTO_PASSPHRASE: 'wrong', VELTO_NEW_PASSPHRASE: 'n' });
  assert.strictEqual(wrong.status, 1);
  assert.match(wrong.stderr, /: Wrong passphrase for this store \(nothing was changed\)\n$/);
  assert.deepStrictEqual(filesOf(store), before);

  const missing = rekey(store, { VELTO_NEW_PASSPHRASE: 'n' });
  assert.strictEqual(missing.status, 2);
  assert.strictEqual(
    missing.stderr,
    'velto rekey: VELTO_PASSPHRASE is not set and no terminal is attached to ask for it\n',
  );
  const missingNew = rekey(store, { VELTO_PASSPHRASE: FIXTURE_PASS });
  assert.strictEqual(missingNew.status, 2);
  assert.match(missingNew.stderr, /VELTO_NEW_PASSPHRASE is not set/);
  assert.deepStrictEqual(filesOf(store), before);

  const h = native.openSessionStore(store, FIXTURE_PASS);
  const inUse = rekey(store, { VELTO_PASSPHRASE: FIXTURE_PASS, VELTO_NEW_PASSPHRASE: 'n' });
  assert.strictEqual(inUse.status, 1);
  assert.match(inUse.stderr, /Store in use: .* is open in another handle/);
  native.closeSessionStore(h);
  refusedAsWrong(store, 'n');

  const none = rekey(path.join(tmpRoot, 'nothing-here.db'), {
    VELTO_PASSPHRASE: 'a',
    VELTO_NEW_PASSPHRASE: 'b',
  });
  assert.strictEqual(none.status, 1);
  assert.match(none.stderr, /: no such store\n$/);
  assert.strictEqual(fs.existsSync(path.join(tmpRoot, 'nothing-here.db')), false);
});

// A terminal is given through a pseudo-terminal that python3 opens.
const python = spawnSync('python3', ['-c', 'import pty'], { encoding: 'utf8' });
test(
  'velto rekey asks at the terminal, without echo, for a passphrase the environment lacks',
  { skip: python.status !== 0 && 'python3 is not installed' },
  () => {
    const store = fixtureCopy();
    // Answers each prompt as it appears and prints everything the terminal showed.
    const driver = `
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], 'rekey', sys.argv[2]])
answers = {b'Current passphrase: ': sys.argv[3], b'New passphrase: ': sys.argv[4], b'Repeat the new passphrase: ': sys.argv[4]}
seen = b''
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    for prompt, answer in answers.items():
        if seen.endswith(prompt):
            os.write(fd, answer.encode() + b'\\n')
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode(errors='replace'))
sys.exit(os.WEXITSTATUS(status))
`;
    const r = spawnSync('python3', ['-c', driver, bin, store, FIXTURE_PASS, 'typed new'], {
      encoding: 'utf8',
      env: { PATH: process.env.PATH },
    });
    assert.strictEqual(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /Current passphrase: /);
    assert.match(r.stdout, /Repeat the new passphrase: /);
    assert.ok(!r.stdout.includes('typed new'), r.stdout);
    assert.ok(!r.stdout.includes(FIXTURE_PASS), r.stdout);
    native.closeSessionStore(native.openSessionStore(store, 'typed new'));
  },
);

test('velto rekey on a server refuses while another handle holds an account', () => {
  server = startServer({ fsync: 'off' });
  const url = server.createDatabase('rekeyed');
  const h = native.openSessionStore(url, 'old');
  native.sessionCreate(h, 'a', 'ia');
  native.sessionCreate(h, 'b', 'ib');
  native.sessionProvisionDevice(h, 'a', 'dev', 3);
  for (let i = 0; i < 20; i++)
    native.sessionPutSignal(h, i % 2 ? 'a' : 'b', `p${i}`, Buffer.from(`r${i}`));
  native.sessionFlushAll(h); // the flush claims both accounts
  const held = rekey(url, { VELTO_PASSPHRASE: 'old', VELTO_NEW_PASSPHRASE: 'new' });
  assert.strictEqual(held.status, 1);
  assert.match(
    held.stderr,
    /Account is held by another handle of this store: a .*nothing was changed/,
  );
  native.closeSessionStore(h);

  const wrong = rekey(url, { VELTO_PASSPHRASE: 'nope', VELTO_NEW_PASSPHRASE: 'new' });
  assert.strictEqual(wrong.status, 1);
  assert.match(wrong.stderr, /Wrong passphrase for this store/);
  const done = rekey(url, { VELTO_PASSPHRASE: 'old', VELTO_NEW_PASSPHRASE: 'new' });
  assert.strictEqual(done.status, 0, done.stderr);
  assert.match(
    done.stdout,
    /^rekeyed the server store: 22 sealed records sealed again; format salted -> salted/,
  );
  refusedAsWrong(url, 'old');
  const h2 = native.openSessionStore(url, 'new');
  for (let i = 0; i < 20; i++)
    assert.deepStrictEqual(
      native.sessionGetSignal(h2, i % 2 ? 'a' : 'b', `p${i}`),
      Buffer.from(`r${i}`),
    );
  native.closeSessionStore(h2);
});

test('handles opening a new server store at once share one key row: the first one decides', async () => {
  server = server || startServer({ fsync: 'off' });
  for (let i = 0; i < 4; i++) {
    const name = `together${i}`;
    const url = server.createDatabase(name);
    const passes = i % 2 ? ['same', 'same'] : ['one', 'other'];
    const opened = await Promise.allSettled(
      passes.map((p) => native.openSessionStoreAsync(url, p)),
    );
    const ok = opened.filter((r) => r.status === 'fulfilled');
    assert.strictEqual(
      ok.length,
      i % 2 ? 2 : 1,
      JSON.stringify(opened.map((r) => r.reason?.message)),
    );
    for (const r of opened)
      if (r.status === 'rejected') assert.strictEqual(r.reason.kind, 'WrongPassphrase');
    for (const r of ok) native.closeSessionStore(r.value);
    assert.strictEqual(server.psql('SELECT count(*) FROM store_keys', name), '1');
  }
});

// ---- SIGKILL during the rekey of a large store ----

const N = 100000;
const ACCOUNTS = 10;
const recordOf = (i) => {
  const b = Buffer.alloc(1024, i & 0xff);
  b.writeUInt32LE(i, 0);
  return b;
};
const accountOf = (i) => `acct-${i % ACCOUNTS}`;

// Every record of the large store reads back from the handle.
function checkAll(h) {
  for (let i = 0; i < N; i++) {
    const got = native.sessionGetSignal(h, accountOf(i), `peer-${i}`);
    if (!got || !got.equals(recordOf(i))) assert.fail(`record ${i} is missing or changed`);
  }
}

// Runs velto rekey on `store` and kills it with SIGKILL once `when(elapsed ms)`
// holds (checked every 2 ms); never when `when` is null.
function rekeyKilledWhen(store, when) {
  return new Promise((resolve) => {
    const child = spawn(bin, ['rekey', store], {
      env: { PATH: process.env.PATH, VELTO_PASSPHRASE: 'old', VELTO_NEW_PASSPHRASE: 'new' },
      detached: true,
      stdio: 'ignore',
    });
    const started = process.hrtime.bigint();
    const elapsed = () => Number(process.hrtime.bigint() - started) / 1e6;
    const timer =
      when &&
      setInterval(() => {
        if (when(elapsed())) child.kill('SIGKILL');
      }, 2);
    child.on('exit', (code, signal) => {
      if (timer) clearInterval(timer);
      resolve({ code, signal, ms: elapsed() });
    });
  });
}
const sizeOf = (p) => {
  try {
    return fs.statSync(p).size;
  } catch {
    return 0;
  }
};

test('SIGKILL at several points of a 100k-record rekey leaves one passphrase and every record', async (t) => {
  const d = freshDir();
  const original = path.join(d, 'original.db');
  const h = native.openSessionStore(original, 'old');
  for (let a = 0; a < ACCOUNTS; a++) native.sessionCreate(h, `acct-${a}`, `ident-${a}`);
  for (let i = 0; i < N; i++) native.sessionPutSignal(h, accountOf(i), `peer-${i}`, recordOf(i));
  native.sessionFlushAll(h);
  native.closeSessionStore(h);
  const copy = (name) => {
    const p = path.join(d, name);
    fs.copyFileSync(original, p);
    fs.copyFileSync(`${original}.wal`, `${p}.wal`);
    return p;
  };

  // One whole rekey sets the kill points in time; two more follow the files:
  // while the commit writes the log (the page file is untouched until the
  // commit is durable), and once the checkpoint after it stages pages past
  // the end of the page file.
  const whole = await rekeyKilledWhen(copy('whole.db'), null);
  assert.strictEqual(whole.code, 0);
  t.diagnostic(`a whole rekey of ${N} records took ${whole.ms.toFixed(0)} ms`);
  const pageFile = fs.statSync(original).size;
  const logFile = fs.statSync(`${original}.wal`).size;
  const points = [
    ...[0.05, 0.3, 0.6, 0.9, 0.99].map((share) => ({
      name: `${(share * 100).toFixed(0)}% of the whole`,
      when: () => (ms) => ms >= whole.ms * share,
    })),
    { name: 'the log 20 MB longer', when: (s) => () => sizeOf(`${s}.wal`) > logFile + 20e6 },
    { name: 'the page file grown', when: (s) => () => sizeOf(s) > pageFile },
  ];
  const seen = { old: 0, new: 0 };
  for (const [i, point] of points.entries()) {
    const store = copy(`killed-${i}.db`);
    const run = await rekeyKilledWhen(store, point.when(store));
    let opened = null;
    for (const pass of ['old', 'new']) {
      let handle;
      try {
        handle = native.openSessionStore(store, pass);
      } catch (e) {
        assert.strictEqual(e.kind, 'WrongPassphrase', e.message);
        continue;
      }
      assert.strictEqual(opened, null, 'both passphrases open the store');
      opened = pass;
      checkAll(handle);
      native.closeSessionStore(handle);
    }
    assert.notStrictEqual(opened, null, 'neither passphrase opens the store');
    seen[opened]++;
    t.diagnostic(`${point.name} (${run.signal || `exit ${run.code}`}): opens with "${opened}"`);
    fs.rmSync(store);
    fs.rmSync(`${store}.wal`);
  }
  assert.ok(seen.old > 0 && seen.new > 0, `kills landed on one side only: ${JSON.stringify(seen)}`);
});
