'use strict';
// The responder's side of Noise_XX_25519_AESGCM_SHA256 written with
// node:crypto alone: the peer a client's native initiator talks to in the
// example (and a reference for tests). Messages:
//   -> e            (initiator)
//   <- e, ee, s, es (responder)
//   -> s, se        (initiator)
// then transport messages with separate send and receive counters.
const crypto = require('node:crypto');

const PROTOCOL = Buffer.from('Noise_XX_25519_AESGCM_SHA256');
const SPKI_X25519 = Buffer.from('302a300506032b656e032100', 'hex');

function sha256(...parts) {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
}

function hkdf2(ck, ikm) {
  const out = Buffer.from(crypto.hkdfSync('sha256', ikm, ck, Buffer.alloc(0), 64));
  return [out.subarray(0, 32), out.subarray(32, 64)];
}

function nonce(n) {
  const iv = Buffer.alloc(12);
  iv.writeBigUInt64BE(BigInt(n), 4);
  return iv;
}

function seal(key, n, ad, plaintext) {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce(n));
  c.setAAD(ad);
  return Buffer.concat([c.update(plaintext), c.final(), c.getAuthTag()]);
}

function open(key, n, ad, data) {
  if (data.length < 16) throw new Error('ciphertext too short');
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce(n));
  d.setAAD(ad);
  d.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]);
}

function keyPair() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(SPKI_X25519.length);
  return { privateKey, publicRaw: Buffer.from(raw) };
}

function dh(privateKey, peerRaw) {
  const publicKey = crypto.createPublicKey({
    key: Buffer.concat([SPKI_X25519, peerRaw]),
    format: 'der',
    type: 'spki',
  });
  return crypto.diffieHellman({ privateKey, publicKey });
}

class NoiseResponder {
  constructor(prologue, staticPair = keyPair()) {
    this.s = staticPair;
    this.h = Buffer.alloc(32);
    PROTOCOL.copy(this.h);
    this.ck = Buffer.from(this.h);
    this.k = null;
    this.n = 0;
    this.mixHash(prologue);
  }

  get staticPublic() {
    return this.s.publicRaw;
  }

  mixHash(data) {
    this.h = sha256(this.h, data);
  }

  mixKey(ikm) {
    [this.ck, this.k] = hkdf2(this.ck, ikm);
    this.n = 0;
  }

  encryptAndHash(plaintext) {
    const out = this.k ? seal(this.k, this.n++, this.h, plaintext) : Buffer.from(plaintext);
    this.mixHash(out);
    return out;
  }

  decryptAndHash(data) {
    const out = this.k ? open(this.k, this.n++, this.h, data) : Buffer.from(data);
    this.mixHash(data);
    return out;
  }

  // Reads the initiator's first message: its ephemeral key and a payload.
  readMessage1(message) {
    this.re = message.subarray(0, 32);
    this.mixHash(this.re);
    return this.decryptAndHash(message.subarray(32));
  }

  // Writes e, ee, s, es and the payload.
  writeMessage2(payload) {
    this.e = keyPair();
    this.mixHash(this.e.publicRaw);
    this.mixKey(dh(this.e.privateKey, this.re));
    const encStatic = this.encryptAndHash(this.s.publicRaw);
    this.mixKey(dh(this.s.privateKey, this.re));
    const encPayload = this.encryptAndHash(payload);
    return Buffer.concat([this.e.publicRaw, encStatic, encPayload]);
  }

  // Reads s, se and the payload, then splits into transport keys.
  readMessage3(message) {
    this.rs = this.decryptAndHash(message.subarray(0, 48));
    this.mixKey(dh(this.e.privateKey, this.rs));
    const payload = this.decryptAndHash(message.subarray(48));
    const [initiatorToResponder, responderToInitiator] = hkdf2(this.ck, Buffer.alloc(0));
    this.recvKey = initiatorToResponder;
    this.sendKey = responderToInitiator;
    this.recvN = 0;
    this.sendN = 0;
    return payload;
  }

  send(plaintext) {
    return seal(this.sendKey, this.sendN++, Buffer.alloc(0), plaintext);
  }

  receive(ciphertext) {
    return open(this.recvKey, this.recvN++, Buffer.alloc(0), ciphertext);
  }
}

// Splits a stream of 3-byte big-endian length-prefixed frames.
function splitFrames(buf) {
  const frames = [];
  let at = 0;
  while (at + 3 <= buf.length) {
    const len = buf.readUIntBE(at, 3);
    if (at + 3 + len > buf.length) break;
    frames.push(buf.subarray(at + 3, at + 3 + len));
    at += 3 + len;
  }
  return { frames, rest: buf.subarray(at) };
}

module.exports = { NoiseResponder, splitFrames, PROTOCOL, sha256, hkdf2, seal, open };
