// Output bytes stay bytes: the emulator decodes UTF-8 itself and keeps its state across chunks.
// It drops malformed sequences silently, though, where a terminal should show U+FFFD. This filter
// replaces each malformed sequence (its maximal invalid subpart) with the bytes of U+FFFD and
// carries an incomplete sequence at a chunk's end over to the next chunk; valid input passes
// through untouched (the same array when nothing needed replacing).

const REPLACEMENT = [0xef, 0xbf, 0xbd];

/** The byte range the second byte of a sequence led by `lead` must fall in, and the sequence length. */
function shape(lead: number): { n: number; lo: number; hi: number } | null {
  if (lead >= 0xc2 && lead <= 0xdf) return { n: 2, lo: 0x80, hi: 0xbf };
  if (lead === 0xe0) return { n: 3, lo: 0xa0, hi: 0xbf };
  if (lead === 0xed) return { n: 3, lo: 0x80, hi: 0x9f };
  if (lead >= 0xe1 && lead <= 0xef) return { n: 3, lo: 0x80, hi: 0xbf };
  if (lead === 0xf0) return { n: 4, lo: 0x90, hi: 0xbf };
  if (lead >= 0xf1 && lead <= 0xf3) return { n: 4, lo: 0x80, hi: 0xbf };
  if (lead === 0xf4) return { n: 4, lo: 0x80, hi: 0x8f };
  return null;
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
    let out: number[] | null = null;
    let copied = 0;
    const flushTo = (end: number) => {
      out ??= [];
      for (let k = copied; k < end; k++) out.push(input[k]);
      copied = end;
    };
    let i = 0;
    const len = input.length;
    while (i < len) {
      const b = input[i];
      if (b < 0x80) {
        i++;
        continue;
      }
      const s = shape(b);
      let bad = s === null ? 1 : 0;
      let j = i + 1;
      if (s) {
        for (let k = 1; k < s.n; k++, j++) {
          if (j >= len) {
            // Incomplete at the end: carried over to the next chunk.
            flushTo(i);
            this.carry = input.slice(i);
            return out === null ? input.subarray(0, i) : Uint8Array.from(out as number[]);
          }
          const c = input[j];
          const ok = k === 1 ? c >= s.lo && c <= s.hi : c >= 0x80 && c <= 0xbf;
          if (!ok) {
            bad = j - i;
            break;
          }
        }
      }
      if (bad === 0) {
        i = j;
        continue;
      }
      flushTo(i);
      out!.push(...REPLACEMENT);
      i += bad;
      copied = i;
    }
    if (out === null) return input;
    flushTo(len);
    return Uint8Array.from(out as number[]);
  }
}
