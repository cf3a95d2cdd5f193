'use strict';
// A pure-JavaScript encoder and decoder of the binary node wire format: the
// baseline a host would otherwise use. Nodes come in the object shape
// ({tag, attrs: [{k, v}], text | bytes | children}) or in the JSON form
// ({tag, attrs: {k: v}, content: {type, value}}). It checks the format's
// structure but, to stay a lean baseline, does not validate UTF-8.

const MARKER = 0x56;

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

// Attributes in key order with unique keys; the common already-sorted case
// costs one pass. (UTF-16 order equals byte order for the ASCII keys of
// real traffic.)
function sortedAttrs(attrs) {
  let sorted = true;
  for (let i = 1; i < attrs.length; i++) {
    if (!(attrs[i - 1].k < attrs[i].k)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return attrs.map((a) => [a.k, a.v]);
  const m = new Map();
  for (const a of attrs) m.set(a.k, a.v);
  return [...m.entries()].sort((a, b) => (a[0] < b[0] ? -1 : 1));
}

function writeObject(w, node, depth) {
  if (depth >= 64) throw new Error('Node depth exceeds maximum (64)');
  w.str(node.tag);
  const attrs = sortedAttrs(node.attrs);
  w.u16(attrs.length);
  for (const [k, v] of attrs) {
    w.str(k);
    w.str(v);
  }
  if (node.text !== undefined) {
    w.u8(1);
    w.str(node.text);
  } else if (node.bytes !== undefined) {
    w.u8(2);
    w.bytes(node.bytes);
  } else if (node.children !== undefined) {
    w.u8(3);
    w.u32(node.children.length);
    for (const c of node.children) writeObject(w, c, depth + 1);
  } else {
    w.u8(0);
  }
}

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

function encodeObject(node) {
  writer.u8(0);
  writer.u8(MARKER);
  writeObject(writer, node, 0);
  return finish(writer);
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
  if (payload.length === 0 || payload[0] !== MARKER) throw new Error('Unexpected EOF in binary node');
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
