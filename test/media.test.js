'use strict';
// mediaEncrypt against a node:crypto decryption of its result.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const native = require('..');

function decrypt(mediaKey, info, encrypted, aad = Buffer.from(info, 'utf8')) {
  const material = Buffer.from(
    crypto.hkdfSync('sha256', mediaKey, Buffer.alloc(0), Buffer.from(info, 'utf8'), 44),
  );
  const d = crypto.createDecipheriv('aes-256-gcm', material.subarray(0, 32), material.subarray(32));
  d.setAAD(aad);
  d.setAuthTag(encrypted.subarray(encrypted.length - 16));
  return Buffer.concat([d.update(encrypted.subarray(0, encrypted.length - 16)), d.final()]);
}

test('mediaEncrypt: JSON shape, decryption with the derived key and nonce, digest', () => {
  const key = crypto.randomBytes(32);
  for (const [info, size] of [
    ['WhatsApp Image Keys', 1],
    ['ünïcødé info', 1000],
    ['', 70000],
  ]) {
    const plaintext = crypto.randomBytes(size);
    const json = native.mediaEncrypt(key, info, plaintext);
    assert.match(json, /^\{"ciphertextBase64":"[0-9a-f]*","sha256Hex":"[0-9a-f]{64}"\}$/);
    const { ciphertextBase64, sha256Hex } = JSON.parse(json);
    assert.strictEqual(ciphertextBase64.length, 2 * (size + 16));
    const encrypted = Buffer.from(ciphertextBase64, 'hex');
    assert.deepStrictEqual(decrypt(key, info, encrypted), plaintext);
    assert.strictEqual(sha256Hex, crypto.createHash('sha256').update(encrypted).digest('hex'));
    // The info is the associated data: without it the tag does not verify.
    if (info !== '') assert.throws(() => decrypt(key, info, encrypted, Buffer.alloc(0)));
  }
});

test('mediaEncrypt is deterministic and every part depends on the info', () => {
  const key = Buffer.alloc(32, 3);
  const pt = Buffer.alloc(64, 9);
  const a = JSON.parse(native.mediaEncrypt(key, 'info', pt));
  assert.deepStrictEqual(JSON.parse(native.mediaEncrypt(key, 'info', pt)), a);
  const b = JSON.parse(native.mediaEncrypt(key, 'infp', pt));
  assert.notStrictEqual(b.ciphertextBase64.slice(0, 32), a.ciphertextBase64.slice(0, 32));
  assert.notStrictEqual(b.sha256Hex, a.sha256Hex);
});

test('mediaEncrypt of an empty payload is the tag alone', () => {
  const key = Buffer.alloc(32, 1);
  const { ciphertextBase64, sha256Hex } = JSON.parse(
    native.mediaEncrypt(key, 'x', Buffer.alloc(0)),
  );
  assert.strictEqual(ciphertextBase64.length, 32);
  assert.strictEqual(
    sha256Hex,
    crypto.createHash('sha256').update(Buffer.from(ciphertextBase64, 'hex')).digest('hex'),
  );
  assert.deepStrictEqual(decrypt(key, 'x', Buffer.from(ciphertextBase64, 'hex')), Buffer.alloc(0));
});

test('mediaEncrypt errors: key length after all arguments are read', () => {
  for (const n of [0, 31, 33]) {
    assert.throws(() => native.mediaEncrypt(Buffer.alloc(n), 'info', Buffer.alloc(1)), {
      code: 'GenericFailure',
      message: 'mediaKey must be 32 bytes',
    });
  }
  // A bad later argument is reported before the key length.
  assert.throws(
    () => native.mediaEncrypt(Buffer.alloc(31), 5, Buffer.alloc(1)),
    (e) => e.code === 'StringExpected' && /5/.test(e.message),
  );
  assert.throws(() => native.mediaEncrypt(Buffer.alloc(31), 'info', 'nope'), {
    code: 'InvalidArg',
  });
});
