// Output bytes stay bytes: the emulator decodes UTF-8 itself and keeps its state across chunks.
// It drops malformed sequences silently, though, where a terminal should show U+FFFD. This filter
// replaces each malformed sequence (its maximal invalid subpart) with the bytes of U+FFFD and
// carries an incomplete sequence at a chunk's end over to the next chunk. Valid input passes
// through uncopied: the same array, or a view of it without the carried tail. The scan allocates
// nothing per character; only a chunk with something to replace is copied.

const REPLACEMENT = [0xef, 0xbf, 0xbd];

/** By lead byte: the sequence's length (0: never a lead), and the range its second byte must fall in. */
const LENGTH = new Uint8Array(256);
const SECOND_LO = new Uint8Array(256);
const SECOND_HI = new Uint8Array(256);
{
  const set = (from: number, to: number, n: number, lo: number, hi: number) => {
    for (let b = from; b <= to; b++) {
      LENGTH[b] = n;
      SECOND_LO[b] = lo;
      SECOND_HI[b] = hi;
    }
  };
  set(0x00, 0x7f, 1, 0, 0);
  set(0xc2, 0xdf, 2, 0x80, 0xbf);
  set(0xe0, 0xe0, 3, 0xa0, 0xbf);
  set(0xe1, 0xec, 3, 0x80, 0xbf);
  set(0xed, 0xed, 3, 0x80, 0x9f);
  set(0xee, 0xef, 3, 0x80, 0xbf);
  set(0xf0, 0xf0, 4, 0x90, 0xbf);
  set(0xf1, 0xf3, 4, 0x80, 0xbf);
  set(0xf4, 0xf4, 4, 0x80, 0x8f);
}

/**
 * How the sequence at `i` ends: its length when complete and valid, minus the length of its
 * maximal invalid subpart when malformed, or 0 when the input ends before it does.
 */
function sequenceAt(input: Uint8Array, i: number, len: number): number {
  const lead = input[i];
  const n = LENGTH[lead];
  if (n === 0) return -1;
  if (i + 1 >= len) return 0;
  const second = input[i + 1];
  if (second < SECOND_LO[lead] || second > SECOND_HI[lead]) return -1;
  for (let k = 2; k < n; k++) {
    if (i + k >= len) return 0;
    const c = input[i + k];
    if (c < 0x80 || c > 0xbf) return -k;
  }
  return n;
}

export class Utf8Repair {
  private carry: Uint8Array | null = null;

  push(chunk: Uint8Array): Uint8Array {
    let input = chunk;
    if (this.carry) {
      input = new Uint8Array(this.carry.length + chunk.length);
      input.set(this.carry);
      input.set(chunk, this.carry.length);
      this.carry = null;
    }
    const len = input.length;
    let i = 0;
    for (;;) {
      while (i < len && input[i] < 0x80) i++;
      if (i >= len) return input;
      const s = sequenceAt(input, i, len);
      if (s > 0) {
        i += s;
        continue;
      }
      if (s === 0) {
        // Incomplete at the end: carried over to the next chunk; what comes before goes on as a view.
        this.carry = input.slice(i);
        return input.subarray(0, i);
      }
      return this.replacing(input, i);
    }
  }

  /** The rest of `input` from its first malformed sequence at `at`, written into a copy. */
  private replacing(input: Uint8Array, at: number): Uint8Array {
    const len = input.length;
    // Each malformed byte becomes at most three.
    const out = new Uint8Array(at + (len - at) * 3);
    out.set(input.subarray(0, at));
    let o = at;
    let i = at;
    while (i < len) {
      const b = input[i];
      if (b < 0x80) {
        out[o++] = b;
        i++;
        continue;
      }
      const s = sequenceAt(input, i, len);
      if (s > 0) {
        for (let k = 0; k < s; k++) out[o++] = input[i + k];
        i += s;
      } else if (s === 0) {
        this.carry = input.slice(i);
        break;
      } else {
        out[o++] = REPLACEMENT[0];
        out[o++] = REPLACEMENT[1];
        out[o++] = REPLACEMENT[2];
        i += -s;
      }
    }
    return out.subarray(0, o);
  }
}
