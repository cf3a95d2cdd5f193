// Evaluates to a function of the primordials (primordials.js) returning
// [encode, exportEncoder].
(function encoder(prims) {
  'use strict';
  const { call, subarray, set, allocUnsafe, isArray, isView, defineProperty } = prims;
  // One node object straight to wire bytes (flags byte, marker, root), read
  // exactly as flatten reads it: same properties, same order, once each,
  // and the same values make it return null. The bytes are those of the
  // native encoder: UTF-8 with lone surrogates as U+FFFD, attributes sorted
  // by their UTF-8 key bytes with the last of each key kept. The codec
  // checks happen in the native encoder's order: depth, node count and
  // attribute count at the first node (in pre-order) that breaks them, the
  // total size at the end; after the first failure the rest is only read.
  // Returns a Buffer of the bytes when compress is false, a view of the
  // bytes (valid until the next call) otherwise, or a failure number
  // (1 depth, 2 node count, 3 size). A call made from a getter while one
  // runs writes into its own memory.
  //
  // The bytes are written straight into an arena: an ArrayBuffer of SLAB
  // bytes from which each result takes the next part, as a Buffer viewing
  // it, so a result costs no copy and no allocation of its own. A part is
  // handed out once and never written again (the arena only moves on; a
  // full one is left to the results that view it and a fresh one begun),
  // and the part of a call that returned nothing is reused by the next.
  const U8 = Uint8Array;
  const charCodeAt = call.bind(String.prototype.charCodeAt);
  const TA = Object.getPrototypeOf(U8.prototype);
  const getter = (o, k) => call.bind(Object.getOwnPropertyDescriptor(o, k).get);
  const taTag = getter(TA, Symbol.toStringTag);
  const taBuffer = getter(TA, 'buffer');
  const taOffset = getter(TA, 'byteOffset');
  const taLength = getter(TA, 'byteLength');
  const dvBuffer = getter(DataView.prototype, 'buffer');
  const dvOffset = getter(DataView.prototype, 'byteOffset');
  const dvLength = getter(DataView.prototype, 'byteLength');
  const slice = call.bind(U8.prototype.slice);
  const sort = call.bind(Array.prototype.sort);
  const MAX = 4194304;
  // Strings of at least LONG code units are written by Buffer's UTF-8
  // writer, shorter ones by the loop in str (measured crossover in this
  // export: 32 to 48 units).
  const utf8Write = call.bind(Buffer.prototype.utf8Write);
  const LONG = 40;
  // Buffers over part of an ArrayBuffer, made without Buffer.from's checks:
  // the runtime's own Buffer class, as Buffer's species names it, when it
  // makes real Buffers; else a copy into Buffer.allocUnsafe.
  const FastBuffer = (() => {
    try {
      const F = Buffer[Symbol.species];
      const probe = new F(new ArrayBuffer(8), 2, 4);
      if (
        Buffer.isBuffer(probe) &&
        Object.getPrototypeOf(probe) === Buffer.prototype &&
        taLength(probe) === 4 &&
        taOffset(probe) === 2
      )
        return F;
    } catch {}
    return null;
  })();
  const view =
    FastBuffer !== null
      ? (ab, at, n) => new FastBuffer(ab, at, n)
      : (ab, at, n) => {
          const b = allocUnsafe(n);
          set(b, new U8(ab, at, n));
          return b;
        };
  const SLAB = 1 << 16;
  let WAB = new ArrayBuffer(SLAB);
  let W = new U8(WAB);
  let Wcap = SLAB; // W's length, kept here (see taLen in primordials.js)
  let used = 0; // end of the last part handed out
  let start = 0; // this call's part begins here
  let pos = 0;
  let count = 0;
  let fail = 0;
  let busy = false;
  // Where each attribute of the node being written begins (from this
  // call's start), and the order sortAttrs puts them in.
  const I32 = Int32Array;
  const SMALL_SORT = 32;
  // PK holds each key's first bytes (see node).
  let OFF = new I32(64);
  let PK = new I32(64);
  let OFFcap = 64;
  const P = new I32(SMALL_SORT);
  let SC = new U8(1024);
  let Scap = 1024;
  // Room for k more bytes: a fresh arena, with this call's bytes so far
  // moved to its start.
  function room(k) {
    if (pos + k <= Wcap) return;
    const have = pos - start;
    let n = SLAB;
    while (n < have + k) n *= 2;
    const ab = new ArrayBuffer(n);
    const w = new U8(ab);
    if (have > 0) set(w, subarray(W, start, pos));
    WAB = ab;
    W = w;
    Wcap = n;
    used = 0;
    start = 0;
    pos = have;
  }
  function u32(at, v) {
    W[at] = v & 255;
    W[at + 1] = (v >>> 8) & 255;
    W[at + 2] = (v >>> 16) & 255;
    W[at + 3] = v >>> 24;
  }
  // Writes s as a length and its UTF-8 bytes; returns the byte length
  // (equal to s.length exactly when s is ASCII).
  function str(s) {
    const n = s.length;
    if (pos + 4 + 3 * n > Wcap) room(4 + 3 * n);
    const w = W;
    const at = pos;
    let q = at + 4;
    if (n >= LONG) {
      // One native call beats the loop here; it writes the same bytes
      // (lone surrogates as U+FFFD) into the room made above.
      q += utf8Write(w, s, q);
    } else {
      let i = 0;
      for (; i < n; i++) {
        const c = charCodeAt(s, i);
        if (c >= 0x80) break;
        w[q++] = c;
      }
      if (i < n) q = wide(w, s, i, n, q);
    }
    const len = q - at - 4;
    w[at] = len & 255;
    w[at + 1] = (len >>> 8) & 255;
    w[at + 2] = (len >>> 16) & 255;
    w[at + 3] = len >>> 24;
    pos = q;
    return len;
  }
  // The rest of s from unit i on, not all ASCII: returns the end.
  function wide(w, s, i, n, q) {
    for (; i < n; i++) {
      let c = charCodeAt(s, i);
      if (c < 0x80) {
        w[q++] = c;
      } else if (c < 0x800) {
        w[q++] = 0xc0 | (c >> 6);
        w[q++] = 0x80 | (c & 63);
      } else {
        if (c >= 0xd800 && c < 0xe000) {
          const d = i + 1 < n ? charCodeAt(s, i + 1) : 0;
          if (c < 0xdc00 && d >= 0xdc00 && d < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
            i++;
            w[q++] = 0xf0 | (c >> 18);
            w[q++] = 0x80 | ((c >> 12) & 63);
            w[q++] = 0x80 | ((c >> 6) & 63);
            w[q++] = 0x80 | (c & 63);
            continue;
          }
          c = 0xfffd;
        }
        w[q++] = 0xe0 | (c >> 12);
        w[q++] = 0x80 | ((c >> 6) & 63);
        w[q++] = 0x80 | (c & 63);
      }
    }
    return q;
  }
  function len32(at) {
    return (W[at] | (W[at + 1] << 8) | (W[at + 2] << 16) | (W[at + 3] << 24)) >>> 0;
  }
  // Byte order of the keys at a and b (each a length and its bytes).
  function cmpKeys(a, b) {
    const la = len32(a),
      lb = len32(b);
    const n = la < lb ? la : lb;
    for (let i = 0; i < n; i++) {
      const d = W[a + 4 + i] - W[b + 4 + i];
      if (d !== 0) return d;
    }
    return la - lb;
  }
  // Rewrites the na attributes written from `from` (each begins at its OFF
  // entry, from this call's start) in key byte order, the last of each key
  // kept; returns how many remain. Up to SMALL_SORT of them are put in
  // order by an insertion sort of their indices, which is stable (equal
  // keys keep their given order) and allocates nothing but one copy of the
  // bytes; more take sortAttrBytes.
  function sortAttrs(from, na) {
    if (na > SMALL_SORT) return sortAttrBytes(from, na);
    const p = P;
    const s = start;
    for (let i = 0; i < na; i++) p[i] = i;
    for (let i = 1; i < na; i++) {
      const x = p[i];
      let j = i - 1;
      const kx = PK[x];
      while (
        j >= 0 &&
        (PK[p[j]] > kx || (PK[p[j]] === kx && cmpKeys(s + OFF[p[j]], s + OFF[x]) > 0))
      ) {
        p[j + 1] = p[j];
        j--;
      }
      p[j + 1] = x;
    }
    // Of equal keys the later one wins: the others are marked (-1 - index)
    // while the keys are still where OFF says.
    for (let i = 0; i + 1 < na; i++) {
      if (PK[p[i]] === PK[p[i + 1]] && cmpKeys(s + OFF[p[i]], s + OFF[p[i + 1]]) === 0)
        p[i] = -1 - p[i];
    }
    // The records are copied aside (into scratch kept for this), then
    // back in order, byte by byte: they are short.
    const n = pos - from;
    if (n > Scap) {
      while (Scap < n) Scap *= 2;
      SC = new U8(Scap);
    }
    const w = W,
      sc = SC;
    for (let t = 0; t < n; t++) sc[t] = w[from + t];
    const end = pos - s;
    let out = from;
    let kept = 0;
    for (let i = 0; i < na; i++) {
      const x = p[i];
      if (x < 0) continue;
      const b = (x + 1 < na ? s + OFF[x + 1] : s + end) - from;
      for (let t = s + OFF[x] - from; t < b; t++) w[out++] = sc[t];
      kept++;
    }
    pos = out;
    return kept;
  }
  function sortAttrBytes(from, na) {
    const old = slice(W, from, pos);
    const recs = [];
    let q = from;
    for (let i = 0; i < na; i++) {
      const start = q;
      q += 4 + len32(q);
      const vat = q;
      q += 4 + len32(q);
      recs[i] = [start, vat, q, i];
    }
    sort(recs, (x, y) => cmpKeys(x[0], y[0]) || x[3] - y[3]);
    const keep = [];
    for (let i = 0; i < na; i++)
      keep[i] = i + 1 === na || cmpKeys(recs[i][0], recs[i + 1][0]) !== 0;
    let out = from;
    let kept = 0;
    for (let i = 0; i < na; i++) {
      if (!keep[i]) continue;
      const r = recs[i];
      set(W, subarray(old, r[0] - from, r[2] - from), out);
      out += r[2] - r[0];
      kept++;
    }
    pos = out;
    return kept;
  }
  // How many distinct UTF-8 keys (used once the size is past the limit and
  // nothing is written any more).
  function distinctKeys(keys) {
    const seen = new Set();
    for (let i = 0; i < keys.length; i++) seen.add(Buffer.from(keys[i]).toString('latin1'));
    return seen.size;
  }
  // The raw bytes of any view, as a Uint8Array, or null when there are none.
  function rawBytes(b) {
    const tag = taTag(b);
    if (tag === undefined) {
      let n = 0;
      try {
        n = dvLength(b); // throws once its buffer is detached
      } catch {
        n = 0;
      }
      return n === 0 ? null : new U8(dvBuffer(b), dvOffset(b), n);
    }
    if (tag === 'Uint8Array') return taLength(b) === 0 ? null : b;
    const n = taLength(b);
    return n === 0 ? null : new U8(taBuffer(b), taOffset(b), n);
  }
  // Reads node x at depth d and, with `emit`, writes it (see nodeAny for
  // the rest). The common case, a node written in full, takes this short
  // path, small enough for the compiler to inline the string writer.
  function node(x, d, emit) {
    if (typeof x !== 'object' || x === null) return false;
    const tag = x.tag;
    if (typeof tag !== 'string') return false;
    const attrs = x.attrs;
    if (!isArray(attrs)) return false;
    const na = attrs.length;
    if (!emit || count >= 16384 || pos - start > MAX + 1) return nodeAny(x, d, emit, attrs, na);
    count++;
    str(tag);
    if (pos + 2 > Wcap) room(2);
    // Where the attributes begin, from this call's start (the arena may
    // move while they are written).
    const rel = (pos += 2) - start;
    if (na > OFFcap) {
      OFFcap = na * 2;
      OFF = new I32(OFFcap);
      PK = new I32(OFFcap);
    }
    let sorted = true;
    let pk0 = 0;
    for (let i = 0; i < na; i++) {
      const a = attrs[i];
      if (typeof a !== 'object' || a === null) return false;
      const k = a.k;
      if (typeof k !== 'string') return false;
      const v = a.v;
      if (typeof v !== 'string') return false;
      const at = pos - start;
      OFF[i] = at;
      const kl = str(k);
      // The key's first three bytes (zeros past its end) order any two
      // keys they differ for; only equal ones need all their bytes.
      const w = W,
        q = start + at + 4;
      const pk =
        kl >= 3
          ? (w[q] << 16) | (w[q + 1] << 8) | w[q + 2]
          : kl === 2
            ? (w[q] << 16) | (w[q + 1] << 8)
            : kl === 1
              ? w[q] << 16
              : 0;
      PK[i] = pk;
      if (
        i > 0 &&
        sorted &&
        (pk < pk0 || (pk === pk0 && cmpKeys(start + OFF[i - 1], start + at) >= 0))
      )
        sorted = false;
      pk0 = pk;
      str(v);
    }
    const unique = sorted ? na : sortAttrs(start + rel, na);
    if (unique > 65535) {
      fail = 3;
      return readContent(x, d, false);
    }
    W[start + rel - 2] = unique & 255;
    W[start + rel - 1] = unique >>> 8;
    const text = x.text;
    if (text !== undefined && typeof text !== 'string') return false;
    const bytes = x.bytes;
    if (bytes !== undefined && !isView(bytes)) return false;
    const children = x.children;
    if (children !== undefined && !isArray(children)) return false;
    const room0 = pos - start <= MAX + 1;
    if (text !== undefined) {
      if (room0) {
        if (pos + 1 > Wcap) room(1);
        W[pos++] = 1;
        str(text);
      }
      return children === undefined || skim(children, d);
    }
    if (bytes !== undefined) {
      if (room0) writeBytes(bytes);
      return children === undefined || skim(children, d);
    }
    if (children === undefined) {
      if (room0) {
        if (pos + 1 > Wcap) room(1);
        W[pos++] = 0;
      }
      return true;
    }
    const nc = children.length;
    if (d + 1 >= 64) {
      if (nc > 0) fail = 1;
      else if (room0) writeCount(0);
      return true;
    }
    if (room0) writeCount(nc);
    for (let i = 0; i < nc; i++) {
      if (!node(children[i], d + 1, fail === 0)) return false;
    }
    return true;
  }
  // Children that lost to a text or bytes content: read, not written.
  function skim(children, d) {
    const nc = children.length;
    if (d + 1 >= 64) return true;
    for (let i = 0; i < nc; i++) if (!node(children[i], d + 1, false)) return false;
    return true;
  }
  function writeCount(nc) {
    if (pos + 5 > Wcap) room(5);
    W[pos] = 3;
    u32(pos + 1, nc);
    pos += 5;
  }
  function writeBytes(bytes) {
    const raw = taTag(bytes) === 'Uint8Array' ? bytes : rawBytes(bytes);
    const n = raw === null ? 0 : taLength(raw);
    if (pos + 5 + n > Wcap) room(5 + n);
    W[pos] = 2;
    u32(pos + 1, n);
    if (n > 0) set(W, raw, pos + 5);
    pos += 5 + n;
  }
  // A node read without being written: after a failure (emit false), or
  // past the size limit (emit true), where the depth, node count and
  // attribute count limits still count but nothing more is written.
  // `attrs` and its length `na` are those node read (each property is read
  // once, as the flattener reads it).
  function nodeAny(x, d, emit, attrs, na) {
    if (emit && ++count > 16384) {
      fail = 2;
      emit = false;
    }
    const keys = emit && na > 65535 ? [] : null;
    for (let i = 0; i < na; i++) {
      const a = attrs[i];
      if (typeof a !== 'object' || a === null) return false;
      const k = a.k;
      if (typeof k !== 'string') return false;
      const v = a.v;
      if (typeof v !== 'string') return false;
      if (keys !== null) keys[i] = k;
    }
    if (keys !== null && distinctKeys(keys) > 65535) {
      fail = 3;
      emit = false;
    }
    return readContent(x, d, emit);
  }
  // The content properties of a node that is not written: read and
  // checked, and its children read (with `emit`, counted).
  function readContent(x, d, emit) {
    const text = x.text;
    if (text !== undefined && typeof text !== 'string') return false;
    const bytes = x.bytes;
    if (bytes !== undefined && !isView(bytes)) return false;
    const children = x.children;
    if (children !== undefined && !isArray(children)) return false;
    if (text !== undefined || bytes !== undefined) emit = false;
    if (children === undefined) return true;
    const nc = children.length;
    if (d + 1 >= 64) {
      if (emit && nc > 0) fail = 1;
      return true;
    }
    for (let i = 0; i < nc; i++) {
      if (!node(children[i], d + 1, emit && fail === 0)) return false;
    }
    return true;
  }
  // The outermost call's work: the bytes in this call's part of the arena.
  // `busy` marks the reading, during which a getter may call the codec
  // again (see nested).
  function encodeRoot(value, compress) {
    start = (used + 7) & ~7; // 8-aligned, as pooled Buffers are
    pos = start;
    count = 0;
    fail = 0;
    if (pos + 2 > Wcap) room(2);
    W[pos] = 0;
    W[pos + 1] = 0x56;
    pos += 2;
    busy = true;
    let ok;
    try {
      ok = node(value, 0, true);
    } finally {
      busy = false;
    }
    if (!ok) return null;
    if (fail === 0 && pos - start - 1 > MAX) fail = 3;
    if (fail !== 0) return fail;
    if (compress !== false) return subarray(W, start, pos);
    if (Wcap > SLAB) {
      // A grown arena is not kept alive by its one result: that gets a copy
      // of its own, and the next call begins a fresh arena.
      const out = allocUnsafe(pos - start);
      set(out, subarray(W, start, pos));
      used = Wcap;
      return out;
    }
    used = pos;
    return view(WAB, start, pos - start);
  }
  function encode(value, compress) {
    return busy ? nested(value, compress) : encodeRoot(value, compress);
  }
  // A call from a getter while another runs: its own arena and scratch, the
  // outer call's state put back afterwards.
  function nested(value, compress) {
    const saved = [WAB, W, Wcap, used, start, pos, count, fail, OFF, OFFcap, PK];
    WAB = new ArrayBuffer(256);
    W = new U8(WAB);
    Wcap = 256;
    used = 0;
    OFF = new I32(64);
    PK = new I32(64);
    OFFcap = 64;
    try {
      // The nested arena is not reused, so a view (compress) stays valid.
      return encodeRoot(value, compress);
    } finally {
      busy = true; // the outer call is still reading
      WAB = saved[0];
      W = saved[1];
      Wcap = saved[2];
      used = saved[3];
      start = saved[4];
      pos = saved[5];
      count = saved[6];
      fail = saved[7];
      OFF = saved[8];
      OFFcap = saved[9];
      PK = saved[10];
    }
  }
  // The codecEncodeDirect export: small nodes without compression are
  // encoded here, in the caller's own JavaScript, and returned as Buffers
  // over the arena; everything else goes to the native export (`native`,
  // which runs this same encoder or the native one and compresses).
  // `rest(node, route)` encodes without compression natively: route 0
  // reads a node this encoder declined the per-property way (which gives
  // the exact conversion error), route 1 reads it through the flattener
  // for the native encoder, the faster one from a few KB on (measured
  // crossover ~1.5 KB of payload). The size of the previous result picks
  // the route. `fail(code)` throws the codec error of a failure number.
  const FLAT_MIN = 2048;
  function exportEncoder(native, rest, fail) {
    let last = 0;
    function codecEncodeDirect(node, compress) {
      if (compress !== false || busy) return native(node, compress);
      if (last >= FLAT_MIN) {
        const out = rest(node, 1);
        last = taLength(out) - 1;
        return out;
      }
      const r = encodeRoot(node, false);
      if (typeof r === 'object') {
        if (r === null) return rest(node, 0);
        last = pos - start - 1;
        return r;
      }
      return fail(r);
    }
    defineProperty(codecEncodeDirect, 'length', { __proto__: null, value: 0 });
    return codecEncodeDirect;
  }
  return [encode, exportEncoder];
});
