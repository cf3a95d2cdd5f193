'use strict';
// Store safety, end to end: one owner per store (same process, worker
// thread, child process; released by close and by SIGKILL), a wrong
// passphrase refused before anything is written, a damaged log that fails
// open instead of losing later commits (and `velto salvage`), owner-only
// file modes, and ids holding lone surrogates.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const native = require('..');

const root = path.join(__dirname, '..');
const velto = process.env.VELTO_BIN || path.join(root, 'build', 'Release', 'tools', 'velto');
const tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'session-safety-'));
test.after(() => fs.rmSync(tmpRoot, { recursive: true, force: true }));
let seq = 0;
function freshPath() {
  const dir = path.join(tmpRoot, `store-${++seq}`);
  fs.mkdirSync(dir);
  return path.join(dir, 'store.db');
}
const walOf = (p) => `${p}.wal`;
const snapshot = (p) => [
  fs.readFileSync(p),
  fs.existsSync(walOf(p)) ? fs.readFileSync(walOf(p)) : null,
];
const IN_USE =
  /^Database error: I\/O error: Store in use: .* is open in another handle, in this process or another$/;

function refused(fn, pattern) {
  assert.throws(fn, (e) => {
    assert.strictEqual(e.code, 'GenericFailure');
    assert.match(e.message, pattern);
    return true;
  });
}

// ---- one owner per store ----

test('a second open of a store in use is refused in this process, a worker and a child, and changes nothing', async () => {
  const p = freshPath();
  const h = native.openSessionStore(p, 'pw');
  native.sessionCreate(h, 'acc', 'x');
  native.sessionPutSignal(h, 'acc', 'peer', Buffer.from('one'));
  assert.strictEqual(native.sessionFlushAccount(h, 'acc'), 1);
  const before = snapshot(p);

  refused(() => native.openSessionStore(p, 'pw'), IN_USE);
  refused(() => native.openSessionStore(p, 'other passphrase'), IN_USE);

  const fromWorker = await new Promise((resolve, reject) => {
    const w = new Worker(
      `const { parentPort, workerData } = require('node:worker_threads');
       const native = require(workerData.root);
       try { native.openSessionStore(workerData.p, 'pw'); parentPort.postMessage({ opened: true }); }
       catch (e) { parentPort.postMessage({ code: e.code, message: e.message }); }`,
      { eval: true, workerData: { root, p } },
    );
    w.once('message', resolve);
    w.once('error', reject);
  });
  assert.strictEqual(fromWorker.code, 'GenericFailure');
  assert.match(fromWorker.message, IN_USE);

  const child = spawnSync(
    process.execPath,
    [
      '-e',
      `try { require(${JSON.stringify(root)}).openSessionStore(${JSON.stringify(p)}, 'pw'); console.log('opened'); }
            catch (e) { console.log(e.code + ': ' + e.message); }`,
    ],
    { encoding: 'utf8' },
  );
  assert.strictEqual(child.status, 0, child.stderr);
  assert.match(child.stdout.trim(), /^GenericFailure: Database error: I\/O error: Store in use: /);

  // The inspector reads a store in use: it takes no lock.
  for (const cmd of ['info', 'check']) {
    const r = spawnSync(velto, [cmd, p], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `velto ${cmd}: ${r.stdout}${r.stderr}`);
  }
  const rows = spawnSync(velto, ['sql', '--json', p, 'SELECT peer_id FROM signal_sessions'], {
    encoding: 'utf8',
  });
  assert.deepStrictEqual(JSON.parse(rows.stdout), [{ peer_id: 'peer' }]);

  assert.deepStrictEqual(snapshot(p), before);
  assert.deepStrictEqual(native.sessionGetSignal(h, 'acc', 'peer'), Buffer.from('one'));
  assert.strictEqual(native.closeSessionStore(h), true);

  // Closed: the store opens again, with what was flushed.
  const again = native.openSessionStore(p, 'pw');
  assert.deepStrictEqual(native.sessionGetSignal(again, 'acc', 'peer'), Buffer.from('one'));
  native.closeSessionStore(again);
});

test('an owner killed with SIGKILL leaves the store openable', async () => {
  const p = freshPath();
  const child = spawn(
    process.execPath,
    [
      '-e',
      `const native = require(${JSON.stringify(root)});
            const h = native.openSessionStore(${JSON.stringify(p)}, 'pw');
            native.sessionCreate(h, 'acc', 'x');
            native.sessionPutSignal(h, 'acc', 'peer', Buffer.from('kept'));
            native.sessionFlushAccount(h, 'acc');
            console.log('ready');
            setInterval(() => {}, 1000);`,
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      if (String(d).includes('ready')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`owner exited early (${code})`)));
  });
  refused(() => native.openSessionStore(p, 'pw'), IN_USE);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal)));
  child.kill('SIGKILL');
  assert.strictEqual(await exited, 'SIGKILL');
  const h = native.openSessionStore(p, 'pw');
  assert.deepStrictEqual(native.sessionGetSignal(h, 'acc', 'peer'), Buffer.from('kept'));
  native.closeSessionStore(h);
});

test('two handles on one store: the second is refused, and nothing a flush reported is lost', () => {
  const p = freshPath();
  const a = native.openSessionStore(p, 'pw');
  refused(() => native.openSessionStore(p, 'pw'), IN_USE);
  native.sessionCreate(a, 'acc', 'x');
  native.sessionPutSignal(a, 'acc', 'p1', Buffer.from('one'));
  assert.strictEqual(native.sessionFlushAccount(a, 'acc'), 1);
  // The work the second handle would have done goes through the owner.
  native.sessionCreate(a, 'acc2', 'y');
  native.sessionPutSignal(a, 'acc2', 'q', Buffer.from('two'));
  assert.strictEqual(native.sessionFlushAccount(a, 'acc2'), 1);
  native.closeSessionStore(a);
  const c = native.openSessionStore(p, 'pw');
  assert.deepStrictEqual(native.sessionGetSignal(c, 'acc', 'p1'), Buffer.from('one'));
  assert.deepStrictEqual(native.sessionGetSignal(c, 'acc2', 'q'), Buffer.from('two'));
  native.closeSessionStore(c);
});

// ---- the passphrase ----

test('a wrong passphrase is refused at open and leaves the files byte-identical', () => {
  const stores = {
    // The key check made with the store refuses it before anything is sealed.
    'no sealed record yet': () => {},
    'a device': (h) => native.sessionProvisionDevice(h, 'acc', 'dev', 7),
    'only signal records': (h) => {
      native.sessionPutSignal(h, 'acc', 'peer', Buffer.from('secret'));
      native.sessionFlushAccount(h, 'acc');
    },
  };
  for (const [name, fill] of Object.entries(stores)) {
    const p = freshPath();
    const h = native.openSessionStore(p, 'right');
    native.sessionCreate(h, 'acc', 'x');
    fill(h);
    native.closeSessionStore(h);
    const before = snapshot(p);
    refused(() => native.openSessionStore(p, 'wrong'), /^Wrong passphrase for this store$/);
    assert.deepStrictEqual(snapshot(p), before, name);
    const ok = native.openSessionStore(p, 'right');
    assert.strictEqual(JSON.parse(native.sessionListAccounts(ok)).length, 1, name);
    native.closeSessionStore(ok);
  }
});

// ---- a damaged log ----

// The frames of a log: offset and length of each (header u32 length, u32 CRC).
function frames(log) {
  const out = [];
  for (let off = 0; off + 8 <= log.length;) {
    const len = log.readUInt32LE(off);
    if (len === 0xffffffff || off + 8 + len > log.length) break;
    out.push({ off, len });
    off += 8 + len;
  }
  return out;
}

// A store with an account and five flushed records, as its files stood
// before close (no checkpoint since), copied into a new place per case.
function storeWithFiveCommits() {
  const p = freshPath();
  const h = native.openSessionStore(p, 'pw');
  native.sessionCreate(h, 'acc', 'x');
  for (let i = 1; i <= 5; i++) {
    native.sessionPutSignal(h, 'acc', `peer${i}`, Buffer.from(`record ${i}`));
    assert.strictEqual(native.sessionFlushAccount(h, 'acc'), 1);
  }
  const files = snapshot(p);
  native.closeSessionStore(h);
  return files;
}

function placeCopy([db, log], change) {
  const p = freshPath();
  fs.writeFileSync(p, db);
  const damaged = Buffer.from(log);
  change(damaged);
  fs.writeFileSync(walOf(p), damaged);
  return p;
}

const peersIn = (p) => {
  const h = native.openSessionStore(p, 'pw');
  try {
    const found = [];
    for (let i = 1; i <= 5; i++) {
      try {
        if (native.sessionGetSignal(h, 'acc', `peer${i}`)) found.push(i);
      } catch (e) {
        if (!/Account not found/.test(e.message)) throw e;
      }
    }
    return found;
  } finally {
    native.closeSessionStore(h);
  }
};

test('a flipped byte in an early frame fails open and keeps both files; the last frame is a torn tail', () => {
  const files = storeWithFiveCommits();
  const fr = frames(files[1]);
  assert.ok(fr.length >= 10, `the log holds ${fr.length} frames`);
  const flipIn = (f) => (b) => {
    b[f.off + 8 + Math.floor(f.len / 2)] ^= 0x01;
  };
  const mid = fr[Math.floor(fr.length / 2)];
  const last = fr[fr.length - 1];
  const cases = [
    { name: 'first frame', change: flipIn(fr[0]), damagedAt: fr[0].off, later: fr.length - 1 },
    {
      name: 'a middle frame',
      change: flipIn(mid),
      damagedAt: mid.off,
      later: fr.length - 1 - fr.indexOf(mid),
    },
    { name: 'the last frame', change: flipIn(last), opens: [1, 2, 3, 4] },
    {
      name: 'the last frame cut in the middle',
      change: null,
      cut: last.off + 8 + (last.len >> 1),
      opens: [1, 2, 3, 4],
    },
  ];
  for (const c of cases) {
    let p;
    if (c.cut !== undefined) {
      p = placeCopy(files, () => {});
      fs.truncateSync(walOf(p), c.cut);
    } else {
      p = placeCopy(files, c.change);
    }
    const before = snapshot(p);
    if (c.opens) {
      assert.deepStrictEqual(peersIn(p), c.opens, c.name);
      continue;
    }
    const text = `Log is damaged at offset ${c.damagedAt}: ${c.later} later record${c.later === 1 ? ' is' : 's are'} intact`;
    refused(
      () => native.openSessionStore(p, 'pw'),
      new RegExp(`^Database error: Storage corruption: ${text} `),
    );
    assert.deepStrictEqual(snapshot(p), before, c.name);

    const check = spawnSync(velto, ['check', p], { encoding: 'utf8' });
    assert.strictEqual(check.status, 1, c.name);
    assert.ok(check.stdout.includes(text), `${c.name}: ${check.stdout}`);
    assert.deepStrictEqual(snapshot(p), before, c.name);

    // Salvage keeps the damaged log aside and what precedes the damage in a store that opens.
    const salvage = spawnSync(velto, ['salvage', p], { encoding: 'utf8' });
    assert.strictEqual(salvage.status, 0, `${c.name}: ${salvage.stdout}${salvage.stderr}`);
    assert.deepStrictEqual(fs.readFileSync(`${walOf(p)}.damaged`), before[1], c.name);
    const kept = peersIn(p);
    if (c.name === 'first frame') {
      assert.deepStrictEqual(kept, [], c.name);
    } else {
      // Every commit whose frames all precede the damage is kept, in order.
      assert.ok(kept.length < 5, c.name);
      assert.deepStrictEqual(kept, [1, 2, 3, 4, 5].slice(0, kept.length), c.name);
    }
    assert.strictEqual(spawnSync(velto, ['check', p]).status, 0, c.name);
  }
});

test('velto salvage leaves a sound store alone and refuses a store in use', () => {
  const p = freshPath();
  const h = native.openSessionStore(p, 'pw');
  native.sessionCreate(h, 'acc', 'x');
  for (let i = 1; i <= 3; i++) {
    native.sessionPutSignal(h, 'acc', `peer${i}`, Buffer.from(`record ${i}`));
    native.sessionFlushAccount(h, 'acc');
  }
  let before = snapshot(p);
  let r = spawnSync(velto, ['salvage', p], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /^nothing to salvage: the store opens as it is/);
  assert.deepStrictEqual(snapshot(p), before);

  // Damage under a live owner: salvage must not take the store from it.
  const log = fs.readFileSync(walOf(p));
  const f = frames(log)[1];
  const fd = fs.openSync(walOf(p), 'r+');
  fs.writeSync(fd, Buffer.from([log[f.off + 8 + 5] ^ 1]), 0, 1, f.off + 8 + 5);
  fs.closeSync(fd);
  before = snapshot(p);
  r = spawnSync(velto, ['salvage', p], { encoding: 'utf8' });
  assert.strictEqual(r.status, 1);
  assert.match(r.stderr, /^velto salvage: Store in use: .*; close it first/);
  assert.deepStrictEqual(snapshot(p), before);
  assert.ok(!fs.existsSync(`${walOf(p)}.damaged`));
  native.closeSessionStore(h);
});

// ---- file modes and ids ----

test('store files are created owner-only; an existing file keeps its mode', () => {
  const p = freshPath();
  const old = process.umask(0);
  try {
    native.closeSessionStore(native.openSessionStore(p, 'pw'));
  } finally {
    process.umask(old);
  }
  assert.strictEqual(fs.statSync(p).mode & 0o777, 0o600);
  assert.strictEqual(fs.statSync(walOf(p)).mode & 0o777, 0o600);
  fs.chmodSync(p, 0o640);
  native.closeSessionStore(native.openSessionStore(p, 'pw'));
  assert.strictEqual(fs.statSync(p).mode & 0o777, 0o640);
});

test('ids holding a lone UTF-16 surrogate are refused by every export that takes one', () => {
  const p = freshPath();
  const h = native.openSessionStore(p, 'pw');
  native.sessionCreate(h, 'acc', 'x');
  native.sessionCreate(h, 'pair\ud83d\ude00', 'y'); // a surrogate pair is an ordinary character
  const lone = ['\ud800', 'a\udbff', '\udc00b', 'x\ude00\ud83d'];
  const calls = {
    'account id': [
      (id) => native.sessionCreate(h, id, 'z'),
      (id) => native.sessionProvisionDevice(h, id, 'dev', 1),
      (id) => native.sessionDestroy(h, id),
      (id) => native.sessionPutSignal(h, id, 'peer', Buffer.from('r')),
      (id) => native.sessionGetSignal(h, id, 'peer'),
      (id) => native.sessionFlushAccount(h, id),
    ],
    'device id': [(id) => native.sessionProvisionDevice(h, 'acc', id, 1)],
    'peer id': [
      (id) => native.sessionPutSignal(h, 'acc', id, Buffer.from('r')),
      (id) => native.sessionGetSignal(h, 'acc', id),
    ],
  };
  for (const [what, fns] of Object.entries(calls)) {
    for (const fn of fns) {
      for (const id of lone) {
        refused(
          () => fn(id),
          new RegExp(`^Invalid ${what}: it holds a lone UTF-16 surrogate at index \\d+$`),
        );
      }
    }
  }
  // Nothing reached the store: "\ud800" and "\udbff" did not become one account.
  assert.deepStrictEqual(
    JSON.parse(native.sessionListAccounts(h))
      .map((a) => a.id)
      .sort(),
    ['acc', 'pair\ud83d\ude00'],
  );
  native.closeSessionStore(h);
});
