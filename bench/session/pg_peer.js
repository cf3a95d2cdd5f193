'use strict';
// The hand-written adapter the server store is measured against: what a
// careful user of node-postgres writes for the same job. Records are kept in
// a Map until flushed, sealed with node:crypto as the store seals them
// (AES-256-GCM under a per-account key, 12-byte nonce, tag after the
// ciphertext), and an account's flush is one multi-row upsert (unnest of
// three arrays: peer ids, sealed records, versions) sent on its own, so that
// it is one statement, one transaction and one round trip. A cold read is a
// SELECT by primary key, then unsealed. The table is the store's
// signal_sessions with its primary key.
const { Client } = require('pg');
const { seal, unseal } = require('./peer');

const version = require('pg/package.json').version;

const UPSERT =
  'INSERT INTO signal_sessions (account_id, peer_id, encrypted_session, version, updated_at) ' +
  'SELECT $1, t.p, t.e, t.v, $5 FROM unnest($2::text[], $3::bytea[], $4::int4[]) AS t(p, e, v) ' +
  'ON CONFLICT (account_id, peer_id) DO UPDATE SET encrypted_session = EXCLUDED.encrypted_session, ' +
  'version = EXCLUDED.version, updated_at = EXCLUDED.updated_at';
const SELECT =
  'SELECT encrypted_session FROM signal_sessions WHERE account_id = $1 AND peer_id = $2';

class PgAdapter {
  // `server`: test/pg/server.js's handle; `db`: the database name.
  static async open(server, db) {
    const a = new PgAdapter();
    a.client = new Client({ host: server.dir, port: server.port, user: 'postgres', database: db });
    await a.client.connect();
    await a.client.query(`CREATE TABLE IF NOT EXISTS signal_sessions (
      account_id TEXT NOT NULL, peer_id TEXT NOT NULL, encrypted_session BYTEA NOT NULL,
      version INTEGER NOT NULL, updated_at BIGINT NOT NULL, PRIMARY KEY (account_id, peer_id))`);
    a.dirty = new Map(); // account -> Map(peer -> {value, version})
    a.versions = new Map();
    return a;
  }
  put(account, peer, value) {
    let m = this.dirty.get(account);
    if (!m) this.dirty.set(account, (m = new Map()));
    const key = `${account}\u0000${peer}`;
    const v = (this.versions.get(key) || 0) + 1;
    this.versions.set(key, v);
    m.set(peer, { value, version: v });
  }
  async flushAccount(account) {
    const m = this.dirty.get(account);
    if (!m || m.size === 0) return 0;
    const peers = [];
    const sealed = [];
    const versions = [];
    for (const [peer, { value, version: v }] of m) {
      peers.push(peer);
      sealed.push(seal(account, value));
      versions.push(v);
    }
    await this.client.query(UPSERT, [account, peers, sealed, versions, Date.now()]);
    this.dirty.delete(account);
    return peers.length;
  }
  async flushAll() {
    let n = 0;
    for (const account of [...this.dirty.keys()]) n += await this.flushAccount(account);
    return n;
  }
  async get(account, peer) {
    const r = await this.client.query(SELECT, [account, peer]);
    return r.rows.length ? unseal(account, r.rows[0].encrypted_session) : null;
  }
  async close() {
    await this.client.end();
  }
}

module.exports = { PgAdapter, version };
