'use strict';
// The Noise exports as the initiator of Noise_XX_25519_AESGCM_SHA256 against a
// responder written from the Noise framework on node:crypto, then the
// transport both ways, tampering, framing and the handle rules.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const native = require('..');

// The responder is the one the example uses (node:crypto alone).
const {
  NoiseResponder: Responder,
  PROTOCOL,
  sha256,
  hkdf2,
  seal,
} = require('../examples/lib/noise_responder');

const randomPublicKey = () =>
  Buffer.from(JSON.parse(native.cryptoX25519Keypair()).publicKeyHex, 'hex');

// The initiator's side through the exports, as the host drives it.
function handshake(prologue = Buffer.from('prologue'), { responderStatic, beforeStart } = {}) {
  const h = native.noiseCreate(prologue);
  if (beforeStart) beforeStart(h);
  const r = new Responder(prologue, responderStatic);
  const payload0 = Buffer.from('hello');
  const e = native.noiseGetEphPub(h);
  native.noiseAuthenticate(h, e);
  native.noiseAuthenticate(h, payload0);
  assert.deepStrictEqual(r.readMessage1(Buffer.concat([e, payload0])), payload0);

  const msg2 = r.writeMessage2(Buffer.from('server hello'));
  const re = msg2.subarray(0, 32);
  native.noiseAuthenticate(h, re);
  native.noiseDhEphemeral(h, re);
  const rs = native.noiseDecrypt(h, msg2.subarray(32, 80));
  assert.deepStrictEqual(rs, r.staticPublic);
  native.noiseDhEphemeral(h, rs);
  assert.strictEqual(native.noiseDecrypt(h, msg2.subarray(80)).toString(), 'server hello');

  const encS = native.noiseEncrypt(h, native.noiseGetStaticPub(h));
  native.noiseDhStatic(h, re);
  const encP = native.noiseEncrypt(h, Buffer.from('client finish'));
  assert.strictEqual(r.readMessage3(Buffer.concat([encS, encP])).toString(), 'client finish');
  native.noiseFinish(h);
  return { h, r };
}

test('full XX handshake with a node:crypto responder, then transport both ways', () => {
  const { h, r } = handshake();
  assert.deepStrictEqual(r.rs, native.noiseGetStaticPub(h));
  for (const size of [0, 1, 100, 70000]) {
    const out = crypto.randomBytes(size);
    const ct = native.noiseEncrypt(h, out);
    assert.strictEqual(ct.length, size + 16);
    assert.deepStrictEqual(r.receive(ct), out);
    const back = crypto.randomBytes(size);
    assert.deepStrictEqual(native.noiseDecrypt(h, r.send(back)), back);
  }
  // Same plaintext twice: different nonces, different ciphertexts.
  const a = native.noiseEncrypt(h, Buffer.from('same'));
  const b = native.noiseEncrypt(h, Buffer.from('same'));
  assert.notDeepStrictEqual(a, b);
  assert.strictEqual(r.receive(a).toString(), 'same');
  assert.strictEqual(r.receive(b).toString(), 'same');
  assert.strictEqual(native.noiseDestroy(h), true);
});

test('empty prologue and a static key set by the host', () => {
  const mine = JSON.parse(native.cryptoX25519Keypair());
  const priv = Buffer.from(mine.privateKeyHex, 'hex');
  const pub = Buffer.from(mine.publicKeyHex, 'hex');
  const { h, r } = handshake(Buffer.alloc(0), {
    beforeStart: (hh) => native.noiseSetStaticKey(hh, priv, pub),
  });
  assert.deepStrictEqual(native.noiseGetStaticPub(h), pub);
  assert.deepStrictEqual(r.rs, pub);
  assert.strictEqual(r.receive(native.noiseEncrypt(h, Buffer.from('x'))).toString(), 'x');
  native.noiseDestroy(h);
});

test('a mismatched prologue breaks the handshake at the first encrypted message', () => {
  const h = native.noiseCreate(Buffer.from('ours'));
  const r = new Responder(Buffer.from('theirs'));
  const e = native.noiseGetEphPub(h);
  native.noiseAuthenticate(h, e);
  native.noiseAuthenticate(h, Buffer.alloc(0));
  r.readMessage1(e);
  const msg2 = r.writeMessage2(Buffer.alloc(0));
  native.noiseAuthenticate(h, msg2.subarray(0, 32));
  native.noiseDhEphemeral(h, msg2.subarray(0, 32));
  assert.throws(() => native.noiseDecrypt(h, msg2.subarray(32, 80)), { code: 'GenericFailure' });
  native.noiseDestroy(h);
});

test('transport tampering: the failed nonce is spent, the next message still decrypts', () => {
  const { h, r } = handshake();
  const m0 = r.send(Buffer.from('zero'));
  const m1 = r.send(Buffer.from('one'));
  const bad = Buffer.from(m0);
  bad[m0.length - 1] ^= 1;
  assert.throws(
    () => native.noiseDecrypt(h, bad),
    (e) => e instanceof Error && e.code === 'GenericFailure',
  );
  assert.strictEqual(native.noiseDecrypt(h, m1).toString(), 'one');
  // The genuine nonce-0 message is now refused: its nonce is gone (this try spends nonce 2).
  assert.throws(() => native.noiseDecrypt(h, m0), { code: 'GenericFailure' });
  r.send(Buffer.from('two')); // the responder's nonce 2, never delivered
  // Too short to hold a tag: refused, and it spends nonce 3.
  const m3 = r.send(Buffer.from('three'));
  assert.throws(() => native.noiseDecrypt(h, Buffer.alloc(15)), { code: 'GenericFailure' });
  assert.throws(() => native.noiseDecrypt(h, m3), { code: 'GenericFailure' });
  // Nonce 5 is the one after the failed try of m3.
  r.send(Buffer.from('four'));
  assert.strictEqual(native.noiseDecrypt(h, r.send(Buffer.from('five'))).toString(), 'five');
  // Our direction is unaffected.
  assert.strictEqual(r.receive(native.noiseEncrypt(h, Buffer.from('ok'))).toString(), 'ok');
  native.noiseDestroy(h);
});

test('after noiseFinish: key derivation is refused and changes nothing, authenticate has no effect', () => {
  const { h, r } = handshake();
  const peer = randomPublicKey();
  for (const call of [
    () => native.noiseMixKey(h, Buffer.from('more')),
    () => native.noiseDhEphemeral(h, peer),
    () => native.noiseDhStatic(h, peer),
    () => native.noiseFinish(h),
  ]) {
    assert.throws(call, { code: 'GenericFailure', message: 'Noise handshake already finished' });
  }
  native.noiseAuthenticate(h, Buffer.from('ignored'));
  assert.strictEqual(r.receive(native.noiseEncrypt(h, Buffer.from('still'))).toString(), 'still');
  assert.strictEqual(native.noiseDecrypt(h, r.send(Buffer.from('fine'))).toString(), 'fine');
  native.noiseDestroy(h);
});

test('a bad peer key is refused and leaves the state as it was', () => {
  const prologue = Buffer.from('p');
  const { h, r } = handshake(prologue, {
    beforeStart: (hh) => {
      for (const len of [0, 31, 33]) {
        assert.throws(() => native.noiseDhEphemeral(hh, Buffer.alloc(len)), {
          code: 'GenericFailure',
          message: 'Invalid 32-byte peer key',
        });
        assert.throws(() => native.noiseDhStatic(hh, Buffer.alloc(len)), {
          code: 'GenericFailure',
          message: 'Invalid 32-byte peer key',
        });
      }
    },
  });
  // The handshake after the failed calls completed and interoperates.
  assert.strictEqual(r.receive(native.noiseEncrypt(h, Buffer.from('x'))).toString(), 'x');
  native.noiseDestroy(h);
});

test('handshake phase: one write counter serves encryption and decryption', () => {
  // With a key mixed in by hand, encrypt uses nonce 0 and the next decrypt nonce 1.
  const h = native.noiseCreate(Buffer.alloc(0));
  const name = Buffer.alloc(32);
  PROTOCOL.copy(name);
  let hash = sha256(name);
  const [, k] = hkdf2(name, Buffer.from('ikm'));
  native.noiseMixKey(h, Buffer.from('ikm'));
  const c = native.noiseEncrypt(h, Buffer.from('a'));
  assert.deepStrictEqual(c, seal(k, 0, hash, Buffer.from('a')));
  hash = sha256(hash, c);
  const reply = seal(k, 1, hash, Buffer.from('b'));
  assert.strictEqual(native.noiseDecrypt(h, reply).toString(), 'b');
  native.noiseDestroy(h);
});

test('states are independent and keys are fresh', () => {
  const a = native.noiseCreate(Buffer.alloc(0));
  const b = native.noiseCreate(Buffer.alloc(0));
  assert.notStrictEqual(a, b);
  const keys = [
    native.noiseGetEphPub(a),
    native.noiseGetStaticPub(a),
    native.noiseGetEphPub(b),
    native.noiseGetStaticPub(b),
  ];
  assert.strictEqual(new Set(keys.map((k) => k.toString('hex'))).size, 4);
  for (const k of keys) assert.strictEqual(k.length, 32);
  native.noiseDestroy(a);
  native.noiseDestroy(b);
});

test('unknown handles, destroy and argument conversions', () => {
  const h = native.noiseCreate(Buffer.alloc(0));
  assert.strictEqual(native.noiseDestroy(h), true);
  assert.strictEqual(native.noiseDestroy(h), false);
  const invalid = { code: 'GenericFailure', message: 'Invalid noise handle' };
  for (const call of [
    () => native.noiseAuthenticate(h, Buffer.alloc(1)),
    () => native.noiseMixKey(h, Buffer.alloc(1)),
    () => native.noiseDhEphemeral(h, Buffer.alloc(32)),
    () => native.noiseDhStatic(h, Buffer.alloc(32)),
    () => native.noiseEncrypt(h, Buffer.alloc(1)),
    () => native.noiseDecrypt(h, Buffer.alloc(20)),
    () => native.noiseDecrypt(h, Buffer.alloc(3)),
    () => native.noiseFinish(h),
    () => native.noiseGetEphPub(h),
    () => native.noiseGetStaticPub(h),
    () => native.noiseSetStaticKey(h, Buffer.alloc(32), Buffer.alloc(32)),
  ]) {
    assert.throws(call, invalid);
  }
  // The key lengths are checked before the handle.
  assert.throws(() => native.noiseSetStaticKey(h, Buffer.alloc(31), Buffer.alloc(32)), {
    code: 'GenericFailure',
    message: 'Static keys must be 32 bytes',
  });
  assert.throws(() => native.noiseSetStaticKey(h, Buffer.alloc(32), Buffer.alloc(33)), {
    message: 'Static keys must be 32 bytes',
  });
  // Conversions fail before any lookup, with the Node-API status as code.
  assert.throws(() => native.noiseFinish('1'), { code: 'NumberExpected' });
  assert.throws(() => native.noiseEncrypt(h, 'text'), { code: 'InvalidArg' });
  assert.throws(() => native.noiseEncrypt(h, {}), {
    code: 'InvalidArg',
    message: 'Failed to get Buffer pointer and length',
  });
  assert.throws(() => native.noiseCreate(), { code: 'InvalidArg' });
  assert.strictEqual(native.noiseDestroy(-1 >>> 0), false);
});

test('noiseFrameEncode: header, 3-byte big-endian length, payload', () => {
  assert.deepStrictEqual(native.noiseFrameEncode(Buffer.alloc(0)), Buffer.from([0, 0, 0]));
  assert.deepStrictEqual(native.noiseFrameEncode(Buffer.alloc(0), null), Buffer.from([0, 0, 0]));
  const payload = crypto.randomBytes(300);
  const header = Buffer.from([0x57, 0x41, 6, 3]);
  assert.deepStrictEqual(
    native.noiseFrameEncode(payload, header),
    Buffer.concat([header, Buffer.from([0x00, 0x01, 0x2c]), payload]),
  );
  const max = native.noiseFrameEncode(Buffer.alloc(0xffffff, 7));
  assert.strictEqual(max.length, 0xffffff + 3);
  assert.deepStrictEqual(max.subarray(0, 4), Buffer.from([0xff, 0xff, 0xff, 7]));
  assert.throws(() => native.noiseFrameEncode(Buffer.alloc(0x1000000)), {
    code: 'GenericFailure',
    message: 'Noise frame exceeds 3-byte length limit',
  });
  assert.throws(() => native.noiseFrameEncode(Buffer.alloc(1), 'hdr'), { code: 'InvalidArg' });
});
