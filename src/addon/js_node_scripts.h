// The JavaScript source of the object builder and the node flattener,
// compiled once per environment (see js_node_flat.cc).
#pragma once

namespace addon {

// Turns a flat decode into node objects. Each Bytes content gets a Buffer of
// its own (from the runtime's pool when small), copied from the scratch
// bytes, so no result keeps another alive. Creating objects and properties
// through Node-API takes the runtime's generic path for every property (a
// map transition each time); object literals in compiled JavaScript take
// its fastest one, so the objects are made here, in one call per result,
// from the strings, numbers and bytes the native decoder prepared. The
// helpers it uses are captured when it is compiled, so later changes to
// the built-in prototypes do not reach it.
inline constexpr const char* kBuilderSource = R"JS((function () {
  'use strict';
  const call = Function.prototype.call;
  const substring = call.bind(String.prototype.substring);
  const subarray = call.bind(Uint8Array.prototype.subarray);
  const set = call.bind(Uint8Array.prototype.set);
  const allocUnsafe = Buffer.allocUnsafe;
  const isArray = Array.isArray;
  const isView = ArrayBuffer.isView;
  const U32 = Uint32Array;
  const setU32 = call.bind(Uint32Array.prototype.set);
  function build(S, L, B, roots, asArray) {
    let p = 0;
    let o = 0;
    function node() {
      let n = L[p++];
      const tag = substring(S, o, (o += n));
      const na = L[p++];
      const attrs = [];
      for (let i = 0; i < na; i++) {
        const kl = L[p++];
        const vl = L[p++];
        const k = substring(S, o, (o += kl));
        const v = substring(S, o, (o += vl));
        attrs[i] = { k, v };
      }
      switch (L[p++]) {
        case 0:
          return { tag, attrs };
        case 1:
          n = L[p++];
          return { tag, attrs, text: substring(S, o, (o += n)) };
        case 2: {
          const off = L[p++];
          n = L[p++];
          const bytes = allocUnsafe(n);
          set(bytes, subarray(B, off, off + n));
          return { tag, attrs, bytes };
        }
        default: {
          n = L[p++];
          const children = [];
          for (let i = 0; i < n; i++) children[i] = node();
          return { tag, attrs, children };
        }
      }
    }
    if (!asArray) return node();
    const out = [];
    for (let i = 0; i < roots; i++) out[i] = node();
    return out;
  }
  // The reverse: reads node objects in the native reader's property order
  // (tag, attrs with k and v, text, bytes, children), concatenating the
  // strings into S and writing their lengths and the structure into L:
  //   tag length, attribute count, (k length, v length)..., then kind 0
  //   (empty), 1 + text length, 2 + index into B, 3 + child count and the
  //   children, or 4 (children below the depth limit, left unread).
  // Losing content properties are read and checked but not recorded.
  // Bytes views go into the array B. Anything the native reader would
  // refuse or treat specially makes it return null, and the native reader
  // then reads the value itself.
  function flatten(value, L0, batch, B) {
    let L = L0;
    let S = '';
    let p = 1;
    let nb = 0;
    function room(k) {
      if (p + k > L.length) {
        let n = L.length * 2;
        while (n < p + k) n *= 2;
        const bigger = new U32(n);
        setU32(bigger, L);
        L = bigger;
      }
    }
    function node(x, d, emit) {
      if (typeof x !== 'object' || x === null) return false;
      const tag = x.tag;
      if (typeof tag !== 'string') return false;
      const attrs = x.attrs;
      if (!isArray(attrs)) return false;
      const na = attrs.length;
      if (emit) {
        room(4 + 2 * na);
        S += tag;
        L[p++] = tag.length;
        L[p++] = na;
      }
      for (let i = 0; i < na; i++) {
        const a = attrs[i];
        if (typeof a !== 'object' || a === null) return false;
        const k = a.k;
        if (typeof k !== 'string') return false;
        const v = a.v;
        if (typeof v !== 'string') return false;
        if (emit) {
          S += k;
          S += v;
          L[p++] = k.length;
          L[p++] = v.length;
        }
      }
      const text = x.text;
      if (text !== undefined && typeof text !== 'string') return false;
      const bytes = x.bytes;
      if (bytes !== undefined && !isView(bytes)) return false;
      const children = x.children;
      if (children !== undefined && !isArray(children)) return false;
      if (text !== undefined) {
        if (emit) {
          S += text;
          L[p++] = 1;
          L[p++] = text.length;
        }
        emit = false;
      } else if (bytes !== undefined) {
        if (emit) {
          L[p++] = 2;
          L[p++] = nb;
          B[nb++] = bytes;
        }
        emit = false;
      }
      if (children === undefined) {
        if (emit) L[p++] = 0;
        return true;
      }
      const nc = children.length;
      if (d + 1 >= 64) {
        if (emit) L[p++] = nc > 0 ? 4 : 3;
        if (emit && nc === 0) L[p++] = 0;
        return true;
      }
      if (emit) {
        L[p++] = 3;
        L[p++] = nc;
      }
      for (let i = 0; i < nc; i++) if (!node(children[i], d + 1, emit)) return false;
      return true;
    }
    if (batch) {
      if (!isArray(value)) return null;
      const n = value.length;
      for (let i = 0; i < n; i++) if (!node(value[i], 0, true)) return null;
      L[0] = n;
    } else {
      if (!node(value, 0, true)) return null;
      L[0] = 1;
    }
    // The string alone when the given shape array sufficed.
    return L === L0 ? S : [S, L];
  }
  return [build, flatten];
})())JS";

}  // namespace addon
