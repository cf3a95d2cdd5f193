'use strict';
// The main job end to end, on a temporary store:
//   1. open an encrypted store, create an account, provision a device;
//   2. run a complete Noise XX handshake as initiator against a responder
//      written with node:crypto (examples/lib/noise_responder.js);
//   3. send encoded nodes through the transport both ways (encode, encrypt,
//      frame; split, decrypt, decode);
//   4. store and flush a signal session record, close, reopen, read it back;
//   5. the same store through the promise-returning forms: the flush runs on
//      the store's own thread while the event loop keeps putting and reading.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert');
const native = require('..');
const { NoiseResponder, splitFrames } = require('./lib/noise_responder');

const started = process.hrtime.bigint();
function step(label, fn) {
  const t0 = process.hrtime.bigint();
  const result = fn();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  console.log(`  ${ms.toFixed(2).padStart(8)} ms  ${label}`);
  return result;
}
async function stepAsync(label, fn) {
  const t0 = process.hrtime.bigint();
  const result = await fn();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  console.log(`  ${ms.toFixed(2).padStart(8)} ms  ${label}`);
  return result;
}

// The store is left for inspection with tools/velto unless --clean is given.
const keep = !process.argv.includes('--clean');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-demo-'));
const storePath = path.join(dir, 'store.vdb');
console.log(`vevod native module ${native.nativeVersion()}; store at ${storePath}\n`);

// 1. Store, account, device.
console.log('Session store');
let store = step('openSessionStore (new store)', () =>
  native.openSessionStore(storePath, 'correct horse battery staple'),
);
const account = step('sessionCreate', () =>
  JSON.parse(native.sessionCreate(store, 'acc-1', 'alice@example.org')),
);
console.log(
  `             account ${account.id} (${account.account_identifier}), status ${account.status}`,
);
const device = step('sessionProvisionDevice', () =>
  JSON.parse(native.sessionProvisionDevice(store, 'acc-1', 'device-1', 4242)),
);
console.log(
  `             noise key ${device.noisePublicKeyHex.slice(0, 16)}…, identity key ${device.identityPublicKeyHex.slice(0, 16)}…`,
);

// 2. Noise XX handshake: the native side is the initiator.
console.log('\nNoise XX handshake (initiator: native, responder: node:crypto)');
const prologue = Buffer.from('demo prologue v1');
const responder = new NoiseResponder(prologue);
const noise = native.noiseCreate(prologue);
const clientStatic = JSON.parse(native.cryptoX25519Keypair());
native.noiseSetStaticKey(
  noise,
  Buffer.from(clientStatic.privateKeyHex, 'hex'),
  Buffer.from(clientStatic.publicKeyHex, 'hex'),
);

step('-> e', () => {
  const e = native.noiseGetEphPub(noise);
  native.noiseAuthenticate(noise, e);
  native.noiseAuthenticate(noise, Buffer.alloc(0)); // empty payload
  responder.readMessage1(e);
});
const hello = step('<- e, ee, s, es', () => {
  const msg = responder.writeMessage2(Buffer.from('server hello'));
  const re = msg.subarray(0, 32);
  native.noiseAuthenticate(noise, re);
  native.noiseDhEphemeral(noise, re);
  const rs = native.noiseDecrypt(noise, msg.subarray(32, 80));
  native.noiseDhEphemeral(noise, rs);
  assert.ok(rs.equals(responder.staticPublic), 'responder static key');
  return { re, payload: native.noiseDecrypt(noise, msg.subarray(80)) };
});
step('-> s, se; split', () => {
  const encStatic = native.noiseEncrypt(noise, native.noiseGetStaticPub(noise));
  native.noiseDhStatic(noise, hello.re);
  const encPayload = native.noiseEncrypt(noise, Buffer.from('client hello'));
  native.noiseFinish(noise);
  const got = responder.readMessage3(Buffer.concat([encStatic, encPayload]));
  assert.strictEqual(got.toString(), 'client hello');
});
console.log(
  `             responder said "${hello.payload}", and knows our static key: ${responder.rs.equals(native.noiseGetStaticPub(noise))}`,
);

// 3. Nodes through the transport.
console.log('\nNodes through the encrypted transport');
const outgoing = [
  {
    tag: 'iq',
    attrs: [
      { k: 'id', v: '1' },
      { k: 'type', v: 'get' },
      { k: 'xmlns', v: 'urn:ping' },
    ],
    children: [{ tag: 'ping', attrs: [] }],
  },
  {
    tag: 'message',
    attrs: [
      { k: 'id', v: 'm1' },
      { k: 'to', v: 'bob@example.org' },
      { k: 'type', v: 'text' },
    ],
    children: [{ tag: 'enc', attrs: [{ k: 'v', v: '2' }], bytes: Buffer.alloc(200, 0xab) }],
  },
];
const stream = step(`encode (zlib), encrypt and frame ${outgoing.length} nodes`, () =>
  Buffer.concat(
    outgoing.map((n, i) =>
      native.noiseFrameEncode(
        native.noiseEncrypt(noise, native.codecEncodeDirect(n, true)),
        i === 0 ? Buffer.from('HDR1') : null,
      ),
    ),
  ),
);
const received = step('responder: split, decrypt, decode', () => {
  const { frames } = splitFrames(stream.subarray(4));
  return frames.map((f) => native.codecDecodeNode(responder.receive(f)));
});
for (const json of received)
  console.log(`             ${json.length > 110 ? json.slice(0, 107) + '…' : json}`);
const reply = step('responder -> client: encode, encrypt; client decrypts, decodes', () => {
  const wire = native.codecEncodeNode(
    '{"tag":"iq","attrs":{"id":"1","type":"result"},"content":{"type":"Empty"}}',
    false,
  );
  return native.codecDecodeDirect(native.noiseDecrypt(noise, responder.send(wire)));
});
console.log(
  `             client got <${reply.tag} ${reply.attrs.map((a) => `${a.k}="${a.v}"`).join(' ')}/>`,
);
native.noiseDestroy(noise);

// 4. A signal session record survives close and reopen.
console.log('\nWrite-back record, close, reopen');
const record = Buffer.from('opaque signal session record for bob');
step('sessionPutSignal (cache only)', () =>
  native.sessionPutSignal(store, 'acc-1', 'bob@example.org', record),
);
const written = step('sessionFlushAccount (one transaction, forced to disk)', () =>
  native.sessionFlushAccount(store, 'acc-1'),
);
console.log(`             ${written} record(s) written`);
step('closeSessionStore (flush all, checkpoint)', () => native.closeSessionStore(store));
store = step('openSessionStore (load snapshot)', () =>
  native.openSessionStore(storePath, 'correct horse battery staple'),
);
const back = step('sessionGetSignal (read and unseal)', () =>
  native.sessionGetSignal(store, 'acc-1', 'bob@example.org'),
);
assert.ok(back && back.equals(record), 'record read back');
console.log(`             read back ${back.length} bytes, identical: ${back.equals(record)}`);
const metrics = JSON.parse(native.sessionMetrics(store));
console.log(
  `             metrics: db_reads ${metrics.db_reads}, db_writes ${metrics.db_writes}, cached records ${metrics.cached_signal_records}`,
);
native.closeSessionStore(store);

// 5. The promise-returning forms: same arguments, results and errors.
async function asyncForms() {
  console.log('\nPromise-returning forms (disk work on the store thread)');
  const h = await stepAsync('openSessionStoreAsync', () =>
    native.openSessionStoreAsync(storePath, 'correct horse battery staple', 10000),
  );
  await stepAsync('sessionCreateAsync', () =>
    native.sessionCreateAsync(h, 'acc-2', 'carol@example.org'),
  );
  await stepAsync('sessionProvisionDeviceAsync', () =>
    native.sessionProvisionDeviceAsync(h, 'acc-2', 'device-2', 7),
  );
  for (let i = 0; i < 5000; i++)
    native.sessionPutSignal(h, 'acc-2', `peer-${i}`, Buffer.alloc(512, i & 0xff));
  let turns = 0;
  let done = false;
  const flushing = native.sessionFlushAllAsync(h).finally(() => {
    done = true;
  });
  const n = await stepAsync(
    'sessionFlushAllAsync of 5000 records, the loop putting meanwhile',
    async () => {
      // Puts and reads keep being served while the flush writes; a record put
      // now stays dirty for the next flush.
      while (!done) {
        native.sessionPutSignal(h, 'acc-2', 'peer-live', Buffer.from(`turn ${++turns}`));
        native.sessionGetSignal(h, 'acc-2', 'peer-0');
        await new Promise((resolve) => setImmediate(resolve));
      }
      return flushing;
    },
  );
  console.log(`             ${n} records written; ${turns} event-loop turns ran meanwhile`);
  await assert.rejects(native.sessionFlushAccountAsync(h, 'nobody'), {
    message: 'Account not found: nobody',
  });
  console.log(
    '             sessionFlushAccountAsync of an unknown account rejects: Account not found: nobody',
  );
  await stepAsync('closeSessionStoreAsync (flush all, checkpoint)', () =>
    native.closeSessionStoreAsync(h),
  );
}

asyncForms().then(() => {
  const files = fs
    .readdirSync(dir)
    .map((f) => `${f} (${fs.statSync(path.join(dir, f)).size} bytes)`);
  console.log(`\nStore files: ${files.join(', ')}`);
  if (keep) {
    const velto = path.join(__dirname, '..', 'build', 'Release', 'tools', 'velto');
    console.log(
      `The store is left in ${dir}; inspect it with:\n  ${velto} info ${storePath}\n  ${velto} check ${storePath}\n  ${velto} sql ${storePath} "SELECT id, status FROM accounts"`,
    );
  } else fs.rmSync(dir, { recursive: true, force: true });
  console.log(`Done in ${(Number(process.hrtime.bigint() - started) / 1e6).toFixed(1)} ms`);
});
