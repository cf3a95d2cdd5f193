'use strict';
// The peer both session benches measure against: better-sqlite3 with a WAL
// journal and synchronous=FULL, a signal_sessions-shaped table with a
// two-column primary key, and records sealed as the store seals them
// (AES-256-GCM, 12-byte nonce, tag after the ciphertext, per-account key).
const crypto = require('node:crypto');
const Database = require('better-sqlite3');

const version = require('better-sqlite3/package.json').version;

const masterKey = crypto
  .createHash('sha256')
  .update('kq-vault-derive-label-7:bench passphrase')
  .digest();
const keyCache = new Map();
function accountKey(account) {
  let k = keyCache.get(account);
  if (!k) {
    k = crypto.createHash('sha256').update(masterKey).update(`${account}:signal_session`).digest();
    keyCache.set(account, k);
  }
  return k;
}
function seal(account, plain) {
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', accountKey(account), nonce);
  return Buffer.concat([nonce, c.update(plain), c.final(), c.getAuthTag()]);
}
function unseal(account, sealed) {
  const d = crypto.createDecipheriv('aes-256-gcm', accountKey(account), sealed.subarray(0, 12));
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(12, sealed.length - 16)), d.final()]);
}

function openPeer(p) {
  const db = new Database(p);
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = FULL');
  return db;
}

// Creates the table if needed; returns its DELETE and INSERT statements.
function signalTable(db) {
  db.exec(`CREATE TABLE IF NOT EXISTS signal_sessions (
    account_id TEXT NOT NULL, peer_id TEXT NOT NULL, encrypted_session BLOB NOT NULL,
    version INTEGER NOT NULL, updated_at BIGINT NOT NULL, PRIMARY KEY (account_id, peer_id))`);
  return {
    del: db.prepare('DELETE FROM signal_sessions WHERE account_id = ? AND peer_id = ?'),
    ins: db.prepare(
      'INSERT INTO signal_sessions (account_id, peer_id, encrypted_session, version, updated_at) VALUES (?, ?, ?, ?, ?)',
    ),
  };
}

// A transaction that replaces records [index, plain] (record i belongs to
// account i % accounts and peer i): DELETE + INSERT of each, sealed, as the
// store's flush does. The table is created first; the whole of `recs` is
// written and checkpointed, so the peer starts from the same store as ours.
function replacingWriter(db, recs, accounts) {
  const { del, ins } = signalTable(db);
  const write = db.transaction((items) => {
    const ts = Date.now();
    for (const [i, rec] of items) {
      const account = `acct-${i % accounts}`;
      del.run(account, `peer-${i}`);
      ins.run(account, `peer-${i}`, seal(account, rec), 1, ts);
    }
  });
  write(recs.map((rec, i) => [i, rec]));
  db.pragma('wal_checkpoint(TRUNCATE)');
  return write;
}

module.exports = { version, seal, unseal, openPeer, signalTable, replacingWriter };
