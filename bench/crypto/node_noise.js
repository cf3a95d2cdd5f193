'use strict';
// Noise_XX_25519_AESGCM_SHA256 on node:crypto: the responder every benchmark
// handshake talks to, and a node:crypto initiator to compare against the
// exports. Written from the Noise framework (one CipherState in the
// SymmetricState, HKDF from HMAC-SHA256, nonce = 4 zero bytes || BE64 n).
const crypto = require('node:crypto');

const PROTOCOL = 'Noise_XX_25519_AESGCM_SHA256';
const PKCS8_X25519 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_X25519 = Buffer.from('302a300506032b656e032100', 'hex');
const EMPTY = Buffer.alloc(0);

function keyObjects() {
  return crypto.generateKeyPairSync('x25519');
}
function rawPublic(publicKey) {
  return publicKey.export({ format: 'der', type: 'spki' }).subarray(12);
}
function publicKeyFromRaw(raw) {
  return crypto.createPublicKey({
    key: Buffer.concat([SPKI_X25519, raw]),
    format: 'der',
    type: 'spki',
  });
}
function privateKeyFromRaw(raw) {
  return crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_X25519, raw]),
    format: 'der',
    type: 'pkcs8',
  });
}
function dh(privateKey, peerRaw) {
  return crypto.diffieHellman({ privateKey, publicKey: publicKeyFromRaw(peerRaw) });
}
function nonce(n) {
  const iv = Buffer.alloc(12);
  iv.writeUInt32BE(Math.floor(n / 0x100000000), 4);
  iv.writeUInt32BE(n >>> 0, 8);
  return iv;
}
function seal(key, n, ad, pt) {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce(n));
  if (ad.length) c.setAAD(ad);
  const body = c.update(pt);
  c.final();
  return Buffer.concat([body, c.getAuthTag()]);
}
function open(key, n, ad, sealed) {
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce(n));
  if (ad.length) d.setAAD(ad);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  const body = d.update(sealed.subarray(0, sealed.length - 16));
  d.final();
  return body;
}

class Symmetric {
  constructor(prologue) {
    this.h = Buffer.alloc(32);
    this.h.write(PROTOCOL, 'ascii');
    this.ck = Buffer.from(this.h);
    this.k = null;
    this.n = 0;
    this.mixHash(prologue);
  }
  mixHash(data) {
    this.h = crypto.createHash('sha256').update(this.h).update(data).digest();
  }
  mixKey(ikm) {
    const okm = Buffer.from(crypto.hkdfSync('sha256', ikm, this.ck, EMPTY, 64));
    this.ck = okm.subarray(0, 32);
    this.k = okm.subarray(32);
    this.n = 0;
  }
  encryptAndHash(pt) {
    const out = this.k ? seal(this.k, this.n++, this.h, pt) : pt;
    this.mixHash(out);
    return out;
  }
  decryptAndHash(ct) {
    const out = this.k ? open(this.k, this.n++, this.h, ct) : ct;
    this.mixHash(ct);
    return out;
  }
  split() {
    const okm = Buffer.from(crypto.hkdfSync('sha256', EMPTY, this.ck, EMPTY, 64));
    return [okm.subarray(0, 32), okm.subarray(32)];
  }
}

class Responder {
  constructor(prologue, staticPair) {
    this.sym = new Symmetric(prologue);
    this.s = staticPair; // { privateKey, pub }
  }
  readMessage1(msg) {
    this.re = msg.subarray(0, 32);
    this.sym.mixHash(this.re);
    return this.sym.decryptAndHash(msg.subarray(32));
  }
  writeMessage2(payload) {
    const e = keyObjects();
    this.e = e.privateKey;
    const ePub = rawPublic(e.publicKey);
    this.sym.mixHash(ePub);
    this.sym.mixKey(dh(this.e, this.re));
    const encS = this.sym.encryptAndHash(this.s.pub);
    this.sym.mixKey(dh(this.s.privateKey, this.re));
    return Buffer.concat([ePub, encS, this.sym.encryptAndHash(payload)]);
  }
  readMessage3(msg) {
    const rs = this.sym.decryptAndHash(msg.subarray(0, 48));
    this.sym.mixKey(dh(this.e, rs));
    const payload = this.sym.decryptAndHash(msg.subarray(48));
    [this.recvKey, this.sendKey] = this.sym.split();
    return payload;
  }
}

// The initiator on node:crypto, the same steps as the exports perform:
// two fresh key pairs at creation, then e / ee, s, es / s, se / split.
class Initiator {
  constructor(prologue) {
    const e = keyObjects();
    const s = keyObjects();
    this.e = e.privateKey;
    this.ePub = rawPublic(e.publicKey);
    this.s = s.privateKey;
    this.sPub = rawPublic(s.publicKey);
    this.sym = new Symmetric(prologue);
  }
  writeMessage1(payload) {
    this.sym.mixHash(this.ePub);
    this.sym.mixHash(payload);
    return Buffer.concat([this.ePub, payload]);
  }
  readMessage2(msg) {
    const re = msg.subarray(0, 32);
    this.re = re;
    this.sym.mixHash(re);
    this.sym.mixKey(dh(this.e, re));
    const rs = this.sym.decryptAndHash(msg.subarray(32, 80));
    this.sym.mixKey(dh(this.e, rs));
    return this.sym.decryptAndHash(msg.subarray(80));
  }
  writeMessage3(payload) {
    const encS = this.sym.encryptAndHash(this.sPub);
    this.sym.mixKey(dh(this.s, this.re));
    const out = Buffer.concat([encS, this.sym.encryptAndHash(payload)]);
    [this.sendKey, this.recvKey] = this.sym.split();
    return out;
  }
}

function responderStatic() {
  const s = keyObjects();
  return { privateKey: s.privateKey, pub: rawPublic(s.publicKey) };
}

module.exports = {
  Responder,
  Initiator,
  responderStatic,
  seal,
  open,
  nonce,
  privateKeyFromRaw,
  publicKeyFromRaw,
  rawPublic,
};
