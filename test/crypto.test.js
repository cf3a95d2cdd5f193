'use strict';
// The four crypto exports: key pairs, agreement against node:crypto, XEdDSA
// against an independent JavaScript implementation of the same scheme.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const curve = require('curve25519-js');
const native = require('..');

const PKCS8_X25519 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_X25519 = Buffer.from('302a300506032b656e032100', 'hex');
function nodeDh(priv, pub) {
  return crypto.diffieHellman({
    privateKey: crypto.createPrivateKey({
      key: Buffer.concat([PKCS8_X25519, priv]),
      format: 'der',
      type: 'pkcs8',
    }),
    publicKey: crypto.createPublicKey({
      key: Buffer.concat([SPKI_X25519, pub]),
      format: 'der',
      type: 'spki',
    }),
  });
}
function keypair() {
  const json = native.cryptoX25519Keypair();
  const k = JSON.parse(json);
  return {
    json,
    priv: Buffer.from(k.privateKeyHex, 'hex'),
    pub: Buffer.from(k.publicKeyHex, 'hex'),
  };
}
const generic = (message) => ({ code: 'GenericFailure', message });

test('cryptoX25519Keypair: compact JSON, lower-case hex, matching public key', () => {
  const seenLowBits = new Set();
  for (let i = 0; i < 20; i++) {
    const k = keypair();
    assert.match(k.json, /^\{"privateKeyHex":"[0-9a-f]{64}","publicKeyHex":"[0-9a-f]{64}"\}$/);
    // The public key is X25519(private, 9), computed independently by node.
    const nodePub = crypto
      .createPublicKey(
        crypto.createPrivateKey({
          key: Buffer.concat([PKCS8_X25519, k.priv]),
          format: 'der',
          type: 'pkcs8',
        }),
      )
      .export({ format: 'der', type: 'spki' })
      .subarray(12);
    assert.deepStrictEqual(k.pub, nodePub);
    seenLowBits.add(k.priv[0] & 7);
  }
  // Stored unclamped: the low bits of byte 0 are not forced to zero.
  assert.ok(seenLowBits.size > 1);
});

test('cryptoX25519Ecdh: symmetric, equal to node:crypto, zero for a zero peer key', () => {
  const a = keypair();
  const b = keypair();
  const ab = native.cryptoX25519Ecdh(a.priv, b.pub);
  assert.strictEqual(ab.length, 32);
  assert.deepStrictEqual(native.cryptoX25519Ecdh(b.priv, a.pub), ab);
  assert.deepStrictEqual(ab, nodeDh(a.priv, b.pub));
  assert.deepStrictEqual(native.cryptoX25519Ecdh(a.priv, Buffer.alloc(32)), Buffer.alloc(32));
  // The clamped form of the private key gives the same secret.
  const clamped = Buffer.from(a.priv);
  clamped[0] &= 0xf8;
  clamped[31] &= 0x7f;
  clamped[31] |= 0x40;
  assert.deepStrictEqual(native.cryptoX25519Ecdh(clamped, b.pub), ab);
  for (const [p, q] of [
    [Buffer.alloc(31), b.pub],
    [a.priv, Buffer.alloc(33)],
    [Buffer.alloc(0), Buffer.alloc(0)],
  ]) {
    assert.throws(() => native.cryptoX25519Ecdh(p, q), generic('Keys must be 32 bytes'));
  }
  assert.throws(() => native.cryptoX25519Ecdh(a.priv), { code: 'InvalidArg' });
});

test('cryptoXeddsaSign / Verify: round trip, randomised, other keys refused', () => {
  const k = keypair();
  for (const msg of [Buffer.alloc(0), Buffer.from('m'), crypto.randomBytes(5000)]) {
    const sig = native.cryptoXeddsaSign(k.priv, msg);
    assert.strictEqual(sig.length, 64);
    assert.strictEqual(native.cryptoXeddsaVerify(k.pub, msg, sig), true);
    assert.notDeepStrictEqual(native.cryptoXeddsaSign(k.priv, msg), sig);
    assert.strictEqual(native.cryptoXeddsaVerify(keypair().pub, msg, sig), false);
  }
});

test('XEdDSA interoperates with curve25519-js in both directions', () => {
  for (let i = 0; i < 8; i++) {
    const k = keypair();
    const msg = crypto.randomBytes(1 + i * 17);
    const ours = native.cryptoXeddsaSign(k.priv, msg);
    assert.strictEqual(curve.verify(k.pub, msg, ours), true, 'theirs verifies ours');
    const theirs = Buffer.from(curve.sign(k.priv, msg, crypto.randomBytes(64)));
    assert.strictEqual(native.cryptoXeddsaVerify(k.pub, msg, theirs), true, 'ours verifies theirs');
  }
});

test('any flipped bit in R, S, the sign bit or the message verifies false', () => {
  const k = keypair();
  const msg = Buffer.from('flip me');
  const sig = native.cryptoXeddsaSign(k.priv, msg);
  for (const bit of [0, 7, 100, 255, 256, 300, 500, 510, 511]) {
    const bad = Buffer.from(sig);
    bad[bit >> 3] ^= 1 << (bit & 7);
    assert.strictEqual(native.cryptoXeddsaVerify(k.pub, msg, bad), false, `bit ${bit}`);
  }
  const badMsg = Buffer.from(msg);
  badMsg[3] ^= 0x20;
  assert.strictEqual(native.cryptoXeddsaVerify(k.pub, badMsg, sig), false);
});

test('S of L or more verifies false even though the equation holds', () => {
  const L = (1n << 252n) + 27742317777372353535851937790883648493n;
  const k = keypair();
  const msg = Buffer.from('range');
  const sig = native.cryptoXeddsaSign(k.priv, msg);
  const sign = sig[63] & 0x80;
  const sBytes = Buffer.from(sig.subarray(32));
  sBytes[31] &= 0x7f;
  const s = BigInt('0x' + Buffer.from(sBytes).reverse().toString('hex')) + L;
  const big = Buffer.from(s.toString(16).padStart(64, '0'), 'hex').reverse();
  const forged = Buffer.concat([sig.subarray(0, 32), big]);
  forged[63] |= sign;
  assert.strictEqual(native.cryptoXeddsaVerify(k.pub, msg, forged), false);
});

test('verify answers false for wrong lengths and u = -1, sign checks the key length', () => {
  const k = keypair();
  const msg = Buffer.from('x');
  const sig = native.cryptoXeddsaSign(k.priv, msg);
  assert.strictEqual(
    native.cryptoXeddsaVerify(Buffer.concat([k.pub, Buffer.alloc(1)]), msg, sig),
    false,
  );
  assert.strictEqual(native.cryptoXeddsaVerify(k.pub.subarray(0, 31), msg, sig), false);
  assert.strictEqual(native.cryptoXeddsaVerify(k.pub, msg, sig.subarray(0, 63)), false);
  const minusOne = Buffer.alloc(32, 0xff);
  minusOne[0] = 0xec;
  minusOne[31] = 0x7f;
  assert.strictEqual(native.cryptoXeddsaVerify(minusOne, msg, sig), false);
  assert.throws(
    () => native.cryptoXeddsaSign(Buffer.alloc(31), msg),
    generic('privateKey must be 32 bytes'),
  );
  assert.throws(
    () => native.cryptoXeddsaSign(Buffer.alloc(33), msg),
    generic('privateKey must be 32 bytes'),
  );
  assert.throws(() => native.cryptoXeddsaSign(k.priv, 'text'), { code: 'InvalidArg' });
  assert.throws(() => native.cryptoXeddsaVerify(k.pub, msg, 5), { code: 'InvalidArg' });
});
