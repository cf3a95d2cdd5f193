'use strict';
// Run in a project that installed the packed package, by every runtime the
// package is tested on (node of each version, node for arm64 under qemu,
// bun, deno): every export group the package is for. Prints one line per
// step; pack.test.js compares them.
//   NOISE_RESPONDER=.../noise_responder.js RUNTIME check.cjs
// (Kept out of test/, where the test runner would take it for a test.)
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const native = require('vevod-native');
const { NoiseResponder } = require(process.env.NOISE_RESPONDER);

async function main() {
  // Which file the loader chose: the one whose module is the same object.
  const pkg = path.dirname(require.resolve('vevod-native/package.json'));
  const candidates = [
    path.join('build', 'Release', 'vevod_native.node'),
    path.join('prebuilds', `${process.platform}-${process.arch}`, 'node.napi.glibc.node'),
  ];
  const loaded = candidates.filter(
    (f) => fs.existsSync(path.join(pkg, f)) && require(path.join(pkg, f)) === native,
  );
  assert.strictEqual(loaded.length, 1, `loaded: ${loaded.join(', ')}`);
  console.log(`loaded ${loaded[0]}`);
  assert.strictEqual(native.nativeVersion(), require('vevod-native/package.json').version);

  // Noise XX against a responder on node:crypto, then one transport message each way.
  const prologue = Buffer.from('pack check');
  const responder = new NoiseResponder(prologue);
  const h = native.noiseCreate(prologue);
  const own = JSON.parse(native.cryptoX25519Keypair());
  native.noiseSetStaticKey(
    h,
    Buffer.from(own.privateKeyHex, 'hex'),
    Buffer.from(own.publicKeyHex, 'hex'),
  );
  const e = native.noiseGetEphPub(h);
  native.noiseAuthenticate(h, e);
  native.noiseAuthenticate(h, Buffer.alloc(0));
  responder.readMessage1(e);
  const msg = responder.writeMessage2(Buffer.from('server hello'));
  const re = msg.subarray(0, 32);
  native.noiseAuthenticate(h, re);
  native.noiseDhEphemeral(h, re);
  const rs = native.noiseDecrypt(h, msg.subarray(32, 80));
  assert.ok(rs.equals(responder.staticPublic));
  native.noiseDhEphemeral(h, rs);
  assert.strictEqual(native.noiseDecrypt(h, msg.subarray(80)).toString(), 'server hello');
  const encStatic = native.noiseEncrypt(h, native.noiseGetStaticPub(h));
  native.noiseDhStatic(h, re);
  const encPayload = native.noiseEncrypt(h, Buffer.from('client hello'));
  native.noiseFinish(h);
  assert.strictEqual(
    responder.readMessage3(Buffer.concat([encStatic, encPayload])).toString(),
    'client hello',
  );
  assert.strictEqual(
    responder.receive(native.noiseEncrypt(h, Buffer.from('ping'))).toString(),
    'ping',
  );
  assert.strictEqual(
    native.noiseDecrypt(h, responder.send(Buffer.from('pong'))).toString(),
    'pong',
  );
  assert.strictEqual(native.noiseDestroy(h), true);
  console.log('handshake ok');

  // Codec: objects through zlib, and the JSON form (the JSON reader, with
  // an escape and numbers in attribute text).
  const node = {
    tag: 'message',
    attrs: [{ k: 'id', v: 'm1' }],
    children: [{ tag: 'enc', attrs: [], bytes: Buffer.alloc(300, 7) }],
  };
  assert.deepStrictEqual(native.codecDecodeDirect(native.codecEncodeDirect(node, true)), node);
  const json =
    '{"tag":"iq","attrs":{"id":"1","t":"1.5e3"},"content":{"type":"Text","value":"ping \\u00e9"}}';
  assert.strictEqual(
    native.codecDecodeNode(native.codecEncodeNode(json, true)),
    json.replace('\\u00e9', '\u00e9'),
  );
  assert.throws(() => native.codecEncodeNode('{"tag":"iq",', false), /line 1/);
  console.log('codec ok');

  // Store: put, flush, close, reopen, read back; then the same through the
  // Promise forms, whose disk work runs on the runtime's thread pool.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vevod-pack-store-'));
  const file = path.join(dir, 'store.vdb');
  let store = native.openSessionStore(file, 'pass');
  native.sessionCreate(store, 'acc-1', 'user@example.org');
  native.sessionPutSignal(store, 'acc-1', 'peer-1', Buffer.from('record one'));
  assert.strictEqual(native.sessionFlushAccount(store, 'acc-1'), 1);
  assert.strictEqual(native.closeSessionStore(store), true);
  store = await native.openSessionStoreAsync(file, 'pass');
  assert.strictEqual(native.sessionGetSignal(store, 'acc-1', 'peer-1').toString(), 'record one');
  assert.strictEqual(
    JSON.parse(await native.sessionCreateAsync(store, 'acc-2', 'b@example.org')).id,
    'acc-2',
  );
  native.sessionPutSignal(store, 'acc-2', 'peer-2', Buffer.from('record two'));
  assert.strictEqual(await native.sessionFlushAccountAsync(store, 'acc-2'), 1);
  assert.strictEqual(await native.closeSessionStoreAsync(store), true);
  store = native.openSessionStore(file, 'pass');
  assert.strictEqual(native.sessionGetSignal(store, 'acc-2', 'peer-2').toString(), 'record two');
  assert.strictEqual(JSON.parse(native.sessionListAccounts(store)).length, 2);
  native.closeSessionStore(store);
  if (process.env.SMOKE_KEEP_STORE) {
    fs.renameSync(dir, process.env.SMOKE_KEEP_STORE);
  } else {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('store ok');

  // The module in a worker thread as well.
  const expected = json.replace('\\u00e9', '\u00e9');
  const got = await new Promise((resolve, reject) => {
    const w = new Worker(
      "const n = require('vevod-native'); const { parentPort, workerData } = require('node:worker_threads');" +
        ' parentPort.postMessage(n.codecDecodeNode(n.codecEncodeNode(workerData, false)));',
      { eval: true, workerData: json },
    );
    w.once('message', (m) => {
      resolve(m);
      w.terminate();
    });
    w.once('error', reject);
  });
  assert.strictEqual(got, expected);
  console.log('worker ok');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
