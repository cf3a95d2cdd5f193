// Type declarations of the native module's 47 exports.
//
// Every function is synchronous except the nine session store functions
// named `...Async`, which return a promise (see the session store section).
// A failure is thrown as an `Error` with a `code` property (an `...Async`
// function rejects with the same `Error` instead of throwing):
//   - "GenericFailure" for every error the module itself raises (codec,
//     crypto, Noise, session store and database errors, "Invalid store
//     handle", "Invalid noise handle");
//   - the Node-API status name when an argument cannot be converted:
//     "StringExpected", "NumberExpected", "BooleanExpected", "InvalidArg"
//     (non-Buffer where a Buffer is expected, non-array where an array is
//     expected, a node object missing a required property), ...
// and a `kind` property naming the failure's family (ErrorKind), so a
// caller need not read the message to tell, say, a damaged store from a
// busy one. An exception the program itself threw (from a getter of a node
// object, say) passes through as it was, without a kind.
// Handles are numbers used as unsigned 32-bit integers; store handles and
// Noise handles come from one counter and are valid in every worker thread.

/// <reference types="node" />

/** The `code` of an error thrown by this module. */
export type NativeErrorCode =
  | 'GenericFailure'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'PendingException'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/**
 * The family of a failure (the `kind` of a NativeError):
 * - `InvalidArgument`: an argument of the wrong type, size or form (every
 *   Node-API status `code` but GenericFailure), an id with a lone surrogate;
 * - `InvalidHandle`: "Invalid store handle", "Invalid noise handle";
 * - `Codec`: node bytes that do not decode, a codec limit, malformed node JSON;
 * - `Noise`: a Noise step the state refuses (handshake finished, frame too long);
 * - `AuthenticationFailed`: AES-GCM authentication failed (a Noise message
 *   not made with the session's key, or altered);
 * - `Crypto`: the cipher itself failed;
 * - `AccountNotFound`, `AccessDenied`, `Serialization`, `CacheExhausted`,
 *   `WrongPassphrase`: the session store's own errors;
 * - `StoreInUse`: the store is open in another handle (this process or another);
 * - `Io`, `Corruption`, `TransactionConflict`, `ConstraintViolation`,
 *   `NotFound`, `Syntax`, `Semantic`, `TypeMismatch`, `IntegerOverflow`,
 *   `Unsupported`, `Encryption`: the database's errors, by their kind
 *   (`Corruption`: a damaged log or page file);
 * - `Internal`: the runtime refused one of the module's own calls, or an
 *   operation failed inside the module (an allocation that failed, a
 *   length past a limit: "Internal error: std::bad_alloc"); the store the
 *   call was made on stays usable.
 */
export type ErrorKind =
  | 'InvalidArgument'
  | 'InvalidHandle'
  | 'Codec'
  | 'Noise'
  | 'AuthenticationFailed'
  | 'Crypto'
  | 'AccountNotFound'
  | 'AccessDenied'
  | 'Serialization'
  | 'CacheExhausted'
  | 'WrongPassphrase'
  | 'StoreInUse'
  | 'Io'
  | 'Corruption'
  | 'TransactionConflict'
  | 'ConstraintViolation'
  | 'NotFound'
  | 'Syntax'
  | 'Semantic'
  | 'TypeMismatch'
  | 'IntegerOverflow'
  | 'Unsupported'
  | 'Encryption'
  | 'Internal';

/** An error thrown by an export (or a rejection of an `...Async` one). */
export interface NativeError extends Error {
  code: NativeErrorCode;
  kind: ErrorKind;
}

/** A store handle returned by `openSessionStore`. */
export type StoreHandle = number;
/** A Noise state handle returned by `noiseCreate`. */
export type NoiseHandle = number;

// ---------------------------------------------------------------------------
// Binary nodes

/** One attribute of a node: key `k` and value `v`. */
export interface JsNodeAttr {
  k: string;
  v: string;
}

/**
 * A binary node as a JavaScript object. Reading: `tag` and `attrs` are
 * required; content is taken from `text`, else `bytes`, else `children`,
 * else empty. Produced objects carry `tag`, `attrs` (in key order) and at
 * most one of `text`, `bytes`, `children`.
 */
export interface JsBinaryNode {
  tag: string;
  attrs: JsNodeAttr[];
  text?: string;
  bytes?: Buffer;
  children?: JsBinaryNode[];
}

/** Content of a node in the JSON text form. */
export type NodeJsonContent =
  | { type: 'Empty'; value?: null }
  | { type: 'Text'; value: string }
  | { type: 'Bytes'; value: number[] }
  | { type: 'Children'; value: NodeJson[] };

/** A node in the JSON text form (also accepted as [tag, attrs, content]). */
export interface NodeJson {
  tag: string;
  attrs: Record<string, string>;
  content: NodeJsonContent;
}

/** Returns "0.1.0". */
export function nativeVersion(): string;

/** Encodes a node; `compress` requests zlib (level 1). Throws InvalidArg for a node missing a field, GenericFailure for codec limits. */
export function codecEncodeDirect(node: JsBinaryNode, compress: boolean): Buffer;
/** Decodes one encoded node. Throws GenericFailure (e.g. "Unexpected EOF in binary node"). */
export function codecDecodeDirect(data: Buffer): JsBinaryNode;
/** Encodes every node (all or nothing). */
export function codecEncodeBatchDirect(nodes: JsBinaryNode[], compress: boolean): Buffer[];
/** Decodes every Buffer (all or nothing). */
export function codecDecodeBatchDirect(data: Buffer[]): JsBinaryNode[];
/** Encodes one node given as JSON text (see `NodeJson`). Throws GenericFailure with the JSON reader's message. */
export function codecEncodeNode(json: string, compress: boolean): Buffer;
/** Decodes one node into compact JSON text (see `NodeJson`). */
export function codecDecodeNode(data: Buffer): string;
/** Encodes a JSON array of nodes (all or nothing). */
export function codecEncodeBatch(json: string, compress: boolean): Buffer[];
/** Decodes every Buffer into one compact JSON array of nodes. */
export function codecDecodeBatch(data: Buffer[]): string;

// ---------------------------------------------------------------------------
// Crypto and media

/** Parsed result of `cryptoX25519Keypair`. */
export interface X25519KeypairJson {
  privateKeyHex: string;
  publicKeyHex: string;
}

/** A fresh X25519 key pair as compact JSON text (see `X25519KeypairJson`). */
export function cryptoX25519Keypair(): string;
/** X25519 agreement: 32-byte shared secret. Throws "Keys must be 32 bytes". */
export function cryptoX25519Ecdh(privateKey: Buffer, peerPublicKey: Buffer): Buffer;
/** XEdDSA signature (64 bytes) with an X25519 private key. Throws "privateKey must be 32 bytes". */
export function cryptoXeddsaSign(privateKey: Buffer, message: Buffer): Buffer;
/** Checks an XEdDSA signature against an X25519 public key; malformed input gives false. */
export function cryptoXeddsaVerify(publicKey: Buffer, message: Buffer, signature: Buffer): boolean;

/** Parsed result of `mediaEncrypt`. */
export interface MediaEncryptJson {
  /** ciphertext and tag as lower-case hexadecimal (the name is historical: it is hex). */
  ciphertextBase64: string;
  /** SHA-256 of ciphertext and tag, lower-case hexadecimal. */
  sha256Hex: string;
}

/** Encrypts a media payload (see `MediaEncryptJson`). Throws "mediaKey must be 32 bytes". */
export function mediaEncrypt(mediaKey: Buffer, info: string, plaintext: Buffer): string;

// ---------------------------------------------------------------------------
// Noise XX (initiator) and transport framing. Every handle-taking function
// throws "Invalid noise handle" (GenericFailure) for an unknown handle.

/** Creates a Noise state for Noise_XX_25519_AESGCM_SHA256 with a fresh ephemeral key. */
export function noiseCreate(prologue: Buffer): NoiseHandle;
export function noiseAuthenticate(handle: NoiseHandle, data: Buffer): void;
export function noiseMixKey(handle: NoiseHandle, keyMaterial: Buffer): void;
/** Mixes DH(ephemeral, peer). Throws "Invalid 32-byte peer key". */
export function noiseDhEphemeral(handle: NoiseHandle, peerPublicKey: Buffer): void;
/** Mixes DH(static, peer). Throws "Invalid 32-byte peer key". */
export function noiseDhStatic(handle: NoiseHandle, peerPublicKey: Buffer): void;
/** Ciphertext followed by the 16-byte tag. */
export function noiseEncrypt(handle: NoiseHandle, plaintext: Buffer): Buffer;
/** Plaintext; throws on an authentication failure (the nonce is used up either way). */
export function noiseDecrypt(handle: NoiseHandle, ciphertext: Buffer): Buffer;
/** Splits the transport keys; ends the handshake. */
export function noiseFinish(handle: NoiseHandle): void;
export function noiseGetEphPub(handle: NoiseHandle): Buffer;
export function noiseGetStaticPub(handle: NoiseHandle): Buffer;
/** Throws "Static keys must be 32 bytes". */
export function noiseSetStaticKey(handle: NoiseHandle, privateKey: Buffer, publicKey: Buffer): void;
/** header ‖ 3-byte big-endian length ‖ payload. Throws "Noise frame exceeds 3-byte length limit". */
export function noiseFrameEncode(payload: Buffer, header?: Buffer | null): Buffer;
/** true if a state was removed, false for an unknown handle. */
export function noiseDestroy(handle: NoiseHandle): boolean;

// ---------------------------------------------------------------------------
// Session store. Every handle-taking function throws "Invalid store handle"
// (GenericFailure) for an unknown handle; database faults arrive as
// "Database error: ..." (GenericFailure). Every function taking an account,
// peer or device id throws "Invalid account id: it holds a lone UTF-16
// surrogate at index N" (likewise "peer id", "device id"; GenericFailure)
// for an id with a surrogate that is not half of a pair.

/** Parsed account JSON. Times are milliseconds since the Unix epoch. */
export interface AccountJson {
  id: string;
  account_identifier: string;
  status: string;
  created_at: number;
  updated_at: number;
}

/**
 * Options of `openSessionStore`: the cost of deriving the master key (Argon2id) of a store
 * that the open makes. An existing store keeps its own. Whole numbers, at least the defaults.
 */
export interface SessionStoreOptions {
  /** Memory of the derivation in bytes (default 67108864, 64 MiB; at most 2^40). */
  kdfMemoryBytes?: number | null;
  /** Passes of the derivation (default 2; at most 4294967295). */
  kdfPasses?: number | null;
}

/** Parsed result of `sessionProvisionDevice` (private keys never leave the store). */
export interface ProvisioningJson {
  accountId: string;
  deviceId: string;
  identityPublicKeyHex: string;
  noisePublicKeyHex: string;
  registrationId: number;
}

/** Parsed result of `sessionMetrics`. */
export interface SessionMetricsJson {
  active_sessions: number;
  loaded_sessions: number;
  cached_signal_records: number;
  cached_prekeys: number;
  dirty_records: number;
  cache_memory_bytes: number;
  cache_hits: number;
  cache_misses: number;
  cache_evictions: number;
  db_reads: number;
  db_writes: number;
  /** A store on a server only: requests sent to it (a flush of one account is one). */
  round_trips?: number;
}

/**
 * Opens (or creates) the encrypted store at `path` (the page file; the
 * write-ahead log lies beside it; both created with mode 0600). Defaults:
 * 500 entries, 33554432 bytes, 300000 ms. The handle owns the store until it
 * is closed or the process ends. A `postgresql://` or `postgres://` URL in
 * place of the path opens the store in that database (libpq is loaded
 * then; see the README): the same exports work on it, its accounts are
 * written by one handle at a time, and connection failures throw with
 * libpq's message. Throws (GenericFailure), changing nothing on disk:
 * - "Database error: I/O error: Store in use: PATH is open in another
 *   handle, in this process or another" (another handle, worker thread or
 *   process has it open);
 * - "Wrong passphrase for this store" (a sealed record of the store does not
 *   open with this passphrase; a store without one opens with any);
 * - "Database error: Storage corruption: Log is damaged at offset N: M later
 *   records are intact (...)" (see `velto salvage`);
 * - "Database error: Storage corruption: Snapshot page N is damaged: ..." or
 *   "... Snapshot is cut short: ...".
 */
export function openSessionStore(
  path: string,
  passphrase: string,
  maxCacheEntries?: number | null,
  maxCacheBytes?: number | null,
  cacheTtlMs?: number | null,
  options?: SessionStoreOptions | null,
): StoreHandle;
/**
 * Flushes every dirty record, checkpoints and closes; false for an unknown handle (or one
 * already closing). When the flush or the checkpoint fails (a full disk, a server away) it
 * throws that error and leaves the store open as it was: every record not written is still
 * dirty, and a later close (once there is room again, say) saves them.
 */
export function closeSessionStore(handle: StoreHandle): boolean;
/** Creates an account; returns account JSON (see `AccountJson`). */
export function sessionCreate(
  handle: StoreHandle,
  accountId: string,
  accountIdentifier: string,
): string;
/** JSON array of accounts ("[]" when none). On a server store it asks the server. */
export function sessionListAccounts(handle: StoreHandle): string;
/** Generates and stores the device's Noise and identity key pairs; returns `ProvisioningJson` text. */
export function sessionProvisionDevice(
  handle: StoreHandle,
  accountId: string,
  deviceId: string,
  registrationId: number,
): string;
/** Puts a signal session record into the write-back cache (nothing reaches the disk yet). */
export function sessionPutSignal(
  handle: StoreHandle,
  accountId: string,
  peerId: string,
  record: Buffer,
): void;
/** The record, or null when there is none. A record not in the cache is read from the disk or the server. */
export function sessionGetSignal(
  handle: StoreHandle,
  accountId: string,
  peerId: string,
): Buffer | null;
/** Writes the account's dirty records in one transaction; returns how many. */
export function sessionFlushAccount(handle: StoreHandle, accountId: string): number;
/**
 * Writes every dirty record (each account in its own transaction, one log sync for all) and
 * returns how many, once all are on disk; checkpoints only when the log has reached the
 * automatic checkpoint's threshold.
 */
export function sessionFlushAll(handle: StoreHandle): number;
/** Removes the account and everything stored for it. */
export function sessionDestroy(handle: StoreHandle, accountId: string): void;
/** Cache and database counters (see `SessionMetricsJson`). */
export function sessionMetrics(handle: StoreHandle): string;

// Promise-returning twins of the store operations that write, sync or may
// read the disk or a server: the same arguments, results and errors (a
// rejection with the same `code` and `message`, argument errors included).
// Their disk and server work runs on a thread of the store's own, never on
// the runtime's thread pool, so queued store calls leave the pool to the
// host's file system, DNS, crypto and zlib work. Per store, operations take effect in the order they
// were called, synchronous and asynchronous alike and from any thread: an
// async flush takes the records dirty when it is called, and a later put is
// left to the next flush; a put or get made after `sessionCreateAsync` or
// `sessionDestroyAsync` sees that account change (waiting for it if it has
// not run yet). Puts and cache hits never wait for a flush's disk work.
// Calls made after a close (either form) fail with "Invalid store handle";
// the close itself runs after the work called before it, and a close that
// fails leaves the store open (see `closeSessionStore`). A process or worker
// that exits waits for the store work it started.

/** `openSessionStore` on the thread pool; resolves to the handle. */
export function openSessionStoreAsync(
  path: string,
  passphrase: string,
  maxCacheEntries?: number | null,
  maxCacheBytes?: number | null,
  cacheTtlMs?: number | null,
  options?: SessionStoreOptions | null,
): Promise<StoreHandle>;
/**
 * `closeSessionStore`: resolves once the work called before it, the final flush and the close
 * are done; rejects as `closeSessionStore` throws, leaving the store open with its records dirty.
 */
export function closeSessionStoreAsync(handle: StoreHandle): Promise<boolean>;
/** `sessionCreate`; resolves to account JSON (see `AccountJson`). */
export function sessionCreateAsync(
  handle: StoreHandle,
  accountId: string,
  accountIdentifier: string,
): Promise<string>;
/** `sessionProvisionDevice`; resolves to `ProvisioningJson` text. */
export function sessionProvisionDeviceAsync(
  handle: StoreHandle,
  accountId: string,
  deviceId: string,
  registrationId: number,
): Promise<string>;
/** `sessionFlushAccount` of the records dirty at the call; resolves to how many it wrote. */
export function sessionFlushAccountAsync(handle: StoreHandle, accountId: string): Promise<number>;
/** `sessionFlushAll` of the records dirty at the call; resolves to how many it wrote. */
export function sessionFlushAllAsync(handle: StoreHandle): Promise<number>;
/** `sessionDestroy`; resolves once the account is gone from disk. */
export function sessionDestroyAsync(handle: StoreHandle, accountId: string): Promise<void>;

/**
 * A consistent copy of an open file store at `destinationPath`, taken while
 * the host goes on putting, reading and flushing. The copy holds every record
 * flushed by the calls made before this one (records only put are not in
 * it) and may hold later ones; it is a store of its own that opens with the
 * same passphrase. It is written owner-only under a temporary name beside the
 * destination and renamed into place, so a crash never leaves a partial copy
 * under that name. Refused when the destination (or a log beside it) exists,
 * and on a server store. Resolves to JSON text
 * `{"rows":N,"bytes":N,"spells":N,"longest_spell_us":N}`: the rows copied, the
 * copy's length, and how many times and at most how long (microseconds) it
 * held the store's database lock, which a flush may have waited for.
 */
export function sessionBackupAsync(handle: StoreHandle, destinationPath: string): Promise<string>;
/**
 * `sessionGetSignal`: a record in the cache settles at once; one that is not is read from the
 * disk or the server in the store's order, as the store held it when the call was made (a put
 * made after the call does not change what it resolves to).
 */
export function sessionGetSignalAsync(
  handle: StoreHandle,
  accountId: string,
  peerId: string,
): Promise<Buffer | null>;
/** `sessionListAccounts`, in the store's order; resolves to the JSON array of accounts. */
export function sessionListAccountsAsync(handle: StoreHandle): Promise<string>;
