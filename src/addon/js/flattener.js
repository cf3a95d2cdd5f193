// Evaluates to a function of the primordials (primordials.js) returning
// flatten(value, L0, batch, B).
(function flattener(prims) {
  'use strict';
  const { isArray, isView, U32, setU32, taLen } = prims;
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
    let cap = taLen(L0);
    let S = '';
    let p = 1;
    let nb = 0;
    function room(k) {
      if (p + k > cap) {
        let n = cap * 2;
        while (n < p + k) n *= 2;
        const bigger = new U32(n);
        setU32(bigger, L);
        L = bigger;
        cap = n;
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
  return flatten;
});
