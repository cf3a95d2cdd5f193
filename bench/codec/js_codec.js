'use strict';
// A pure-JavaScript encoder and decoder of the binary node wire format: the
// baseline a host would otherwise use. Nodes come in the object shape
// ({tag, attrs: [{k, v}], text | bytes | children}) or in the JSON form
// ({tag, attrs: {k: v}, content: {type, value}}). It checks the format's
// structure but, to stay a lean baseline, does not validate UTF-8.

const MARKER = 0x56;
const MAX_PACKET = 4194304;

// The object-shape encoder, written for speed the way a host would write
// it: straight into an arena (an ArrayBuffer from which each result takes
// the next part as a Buffer view, so a result costs neither a copy nor an
// allocation of its own), short strings by an ASCII loop, long ones by
// Buffer's UTF-8 writer, attributes sorted only when they are not in order.
// Node's own Buffer class (what Buffer's species names) makes the views.
const FastBuffer = Buffer[Symbol.species];
const utf8Write = Buffer.prototype.utf8Write;
const SLAB = 1 << 16;
let ab = new ArrayBuffer(SLAB);
let w = new Uint8Array(ab);
let cap = SLAB;
let used = 0;
let start = 0;
let pos = 0;
let count = 0;

function room(k) {
  if (pos + k <= cap) return;
  const have = pos - start;
  let n = SLAB;
  while (n < have + k) n *= 2;
  const next = new Uint8Array(new ArrayBuffer(n));
  next.set(w.subarray(start, pos));
  ab = next.buffer;
  w = next;
  cap = n;
  used = 0;
  start = 0;
  pos = have;
}

function len32(at, n) {
  w[at] = n;
  w[at + 1] = n >>> 8;
  w[at + 2] = n >>> 16;
  w[at + 3] = n >>> 24;
}

// Length-prefixed UTF-8; returns the byte length (s.length when ASCII).
function str(s) {
  const n = s.length;
  if (pos + 4 + 3 * n > cap) room(4 + 3 * n);
  const at = pos;
  let q = at + 4;
  if (n >= 40) {
    q += utf8Write.call(w, s, q);
  } else {
    for (let i = 0; i < n; i++) {
      const c = s.charCodeAt(i);
      if (c >= 0x80) {
        q = at + 4 + utf8Write.call(w, s, at + 4);
        break;
      }
      w[q++] = c;
    }
  }
  len32(at, q - at - 4);
  pos = q;
  return q - at - 4;
}

// Key order is UTF-8 byte order: string order for ASCII keys, else the
// encoded bytes are compared.
function keyOrder(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

// Rewrites the attributes from `at` in key order, the last of each key
// kept; returns how many were written. An insertion sort of their indices
// (stable, so of equal keys the later stays last) into a kept array; ASCII
// keys compare as strings, others by their UTF-8 bytes.
let order = new Int32Array(64);
function writeSorted(attrs, at, ascii) {
  const na = attrs.length;
  if (na > order.length) order = new Int32Array(na * 2);
  const p = order;
  for (let i = 0; i < na; i++) p[i] = i;
  for (let i = 1; i < na; i++) {
    const x = p[i];
    const kx = attrs[x].k;
    let j = i - 1;
    while (j >= 0 && (ascii ? attrs[p[j]].k > kx : keyOrder(attrs[p[j]].k, kx) > 0)) {
      p[j + 1] = p[j];
      j--;
    }
    p[j + 1] = x;
  }
  pos = at;
  let kept = 0;
  for (let i = 0; i < na; i++) {
    const a = attrs[p[i]];
    if (i + 1 < na && (ascii ? attrs[p[i + 1]].k === a.k : keyOrder(attrs[p[i + 1]].k, a.k) === 0))
      continue;
    str(a.k);
    str(a.v);
    kept++;
  }
  return kept;
}

function writeObject(node, depth) {
  if (depth >= 64) throw new Error('Node depth exceeds maximum (64)');
  if (++count > 16384) throw new Error('Node count exceeds maximum (16384)');
  str(node.tag);
  const attrs = node.attrs;
  const na = attrs.length;
  if (pos + 2 > cap) room(2);
  const rel = (pos += 2) - start;
  let sorted = true;
  let ascii = true;
  let prev = '';
  for (let i = 0; i < na; i++) {
    const a = attrs[i];
    const k = a.k;
    if (str(k) !== k.length) ascii = false;
    str(a.v);
    if (i > 0 && !(prev < k)) sorted = false;
    prev = k;
  }
  const unique = sorted && ascii ? na : writeSorted(attrs, start + rel, ascii);
  w[start + rel - 2] = unique;
  w[start + rel - 1] = unique >>> 8;
  if (node.text !== undefined) {
    if (pos + 1 > cap) room(1);
    w[pos++] = 1;
    str(node.text);
  } else if (node.bytes !== undefined) {
    const b = node.bytes;
    const n = b.length;
    if (pos + 5 + n > cap) room(5 + n);
    w[pos] = 2;
    len32(pos + 1, n);
    w.set(b, pos + 5);
    pos += 5 + n;
  } else if (node.children !== undefined) {
    const kids = node.children;
    if (pos + 5 > cap) room(5);
    w[pos] = 3;
    len32(pos + 1, kids.length);
    pos += 5;
    for (let i = 0; i < kids.length; i++) writeObject(kids[i], depth + 1);
  } else {
    if (pos + 1 > cap) room(1);
    w[pos++] = 0;
  }
}

function encodeObject(node) {
  start = (used + 7) & ~7;
  pos = start;
  count = 0;
  if (pos + 2 > cap) room(2);
  w[pos] = 0;
  w[pos + 1] = MARKER;
  pos += 2;
  writeObject(node, 0);
  if (pos - start - 1 > MAX_PACKET) throw new Error('Packet exceeds maximum size (4194304 bytes)');
  used = pos;
  return new FastBuffer(ab, start, pos - start);
}

// The JSON-form encoder (a plain growing writer; only the object-shape
// encoder above is the speed baseline).
class Writer {
  constructor() {
    this.buf = Buffer.allocUnsafe(1 << 16);
    this.pos = 0;
  }
  ensure(n) {
    if (this.pos + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.pos + n) size *= 2;
    const next = Buffer.allocUnsafe(size);
    this.buf.copy(next, 0, 0, this.pos);
    this.buf = next;
  }
  u8(v) {
    this.ensure(1);
    this.buf[this.pos++] = v;
  }
  u16(v) {
    this.ensure(2);
    this.buf.writeUInt16LE(v, this.pos);
    this.pos += 2;
  }
  u32(v) {
    this.ensure(4);
    this.buf.writeUInt32LE(v, this.pos);
    this.pos += 4;
  }
  str(s) {
    this.ensure(4 + s.length * 3);
    const n = this.buf.utf8Write(s, this.pos + 4);
    this.buf.writeUInt32LE(n, this.pos);
    this.pos += 4 + n;
  }
  bytes(b) {
    this.ensure(4 + b.length);
    this.buf.writeUInt32LE(b.length, this.pos);
    b.copy(this.buf, this.pos + 4);
    this.pos += 4 + b.length;
  }
  take() {
    const out = Buffer.allocUnsafe(this.pos);
    this.buf.copy(out, 0, 0, this.pos);
    this.pos = 0;
    return out;
  }
}

const writer = new Writer();

function writeJsonForm(w, node, depth) {
  if (depth >= 64) throw new Error('Node depth exceeds maximum (64)');
  w.str(node.tag);
  const keys = Object.keys(node.attrs);
  w.u16(keys.length);
  for (const k of keys) {
    w.str(k);
    w.str(node.attrs[k]);
  }
  const c = node.content;
  switch (c.type) {
    case 'Empty':
      w.u8(0);
      break;
    case 'Text':
      w.u8(1);
      w.str(c.value);
      break;
    case 'Bytes':
      w.u8(2);
      w.bytes(Buffer.from(c.value));
      break;
    case 'Children':
      w.u8(3);
      w.u32(c.value.length);
      for (const ch of c.value) writeJsonForm(w, ch, depth + 1);
      break;
    default:
      throw new Error('unknown content type');
  }
}

function finish(w) {
  const payload = w.take();
  if (payload.length > 4194304) throw new Error('Packet exceeds maximum size (4194304 bytes)');
  return payload;
}

function encodeJsonForm(node) {
  writer.u8(0);
  writer.u8(MARKER);
  writeJsonForm(writer, node, 0);
  return finish(writer);
}

class Reader {
  constructor(buf, pos) {
    this.buf = buf;
    this.pos = pos;
    this.count = 0;
  }
  need(n) {
    if (this.pos + n > this.buf.length) throw new Error('Unexpected EOF in binary node');
  }
  len() {
    this.need(4);
    const n = this.buf.readUInt32LE(this.pos);
    this.pos += 4;
    if (n > 4194304) throw new Error('Unexpected EOF in binary node');
    this.need(n);
    return n;
  }
  str() {
    const n = this.len();
    const s = this.buf.utf8Slice(this.pos, this.pos + n);
    this.pos += n;
    return s;
  }
  bytes() {
    const n = this.len();
    const b = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return b;
  }
}

function readHeader(r, depth) {
  if (depth >= 64) throw new Error('Node depth exceeds maximum (64)');
  if (++r.count > 16384) throw new Error('Node count exceeds maximum (16384)');
  const tag = r.str();
  r.need(2);
  const n = r.buf.readUInt16LE(r.pos);
  r.pos += 2;
  return [tag, n];
}

function readObject(r, depth) {
  const [tag, n] = readHeader(r, depth);
  const attrs = [];
  for (let i = 0; i < n; i++) attrs.push({ k: r.str(), v: r.str() });
  r.need(1);
  const kind = r.buf[r.pos++];
  switch (kind) {
    case 0:
      return { tag, attrs };
    case 1:
      return { tag, attrs, text: r.str() };
    case 2:
      return { tag, attrs, bytes: r.bytes() };
    case 3: {
      r.need(4);
      const count = r.buf.readUInt32LE(r.pos);
      r.pos += 4;
      if (count > 16384) throw new Error('Node count exceeds maximum (16384)');
      const children = [];
      for (let i = 0; i < count; i++) children.push(readObject(r, depth + 1));
      return { tag, attrs, children };
    }
    default:
      throw new Error('Unexpected EOF in binary node');
  }
}

function readJsonForm(r, depth) {
  const [tag, n] = readHeader(r, depth);
  const attrs = {};
  for (let i = 0; i < n; i++) {
    const k = r.str();
    attrs[k] = r.str();
  }
  r.need(1);
  const kind = r.buf[r.pos++];
  switch (kind) {
    case 0:
      return { tag, attrs, content: { type: 'Empty' } };
    case 1:
      return { tag, attrs, content: { type: 'Text', value: r.str() } };
    case 2:
      return { tag, attrs, content: { type: 'Bytes', value: Array.from(r.bytes()) } };
    case 3: {
      r.need(4);
      const count = r.buf.readUInt32LE(r.pos);
      r.pos += 4;
      if (count > 16384) throw new Error('Node count exceeds maximum (16384)');
      const value = [];
      for (let i = 0; i < count; i++) value.push(readJsonForm(r, depth + 1));
      return { tag, attrs, content: { type: 'Children', value } };
    }
    default:
      throw new Error('Unexpected EOF in binary node');
  }
}

function payloadOf(data, inflate) {
  if (data.length === 0) throw new Error('Unexpected EOF in binary node');
  let payload = data.subarray(1);
  if (data[0] & 2) payload = inflate(payload);
  if (payload.length === 0 || payload[0] !== MARKER)
    throw new Error('Unexpected EOF in binary node');
  return payload;
}

const identity = (p) => p;

function decodeObject(data, inflate = identity) {
  return readObject(new Reader(payloadOf(data, inflate), 1), 0);
}

function decodeJsonForm(data, inflate = identity) {
  return readJsonForm(new Reader(payloadOf(data, inflate), 1), 0);
}

module.exports = { encodeObject, encodeJsonForm, decodeObject, decodeJsonForm };
