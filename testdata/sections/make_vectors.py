#!/usr/bin/env python3
"""Writes vectors.json: the shared cases of the Markdown section engine.

The expected texts below are written out by hand from the section rules; this script only adds the
64-bit FNV-1a hashes (computed here, independently of either engine) and writes the JSON file.
Run it after changing a case:  python3 testdata/sections/make_vectors.py
"""

import json
import os

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def fnv(text: str) -> str:
    h = FNV_OFFSET
    for b in text.encode("utf-8"):
        h ^= b
        h = (h * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


assert fnv("") == "cbf29ce484222325"
assert fnv("a") == "af63dc4c8601ec8c"
assert fnv("abc") == "e71fa2190541574b"


def sec(path, fr, to, level, anchor="same"):
    """One section of the index; anchor "same" means the unescaped path itself."""
    if anchor == "same":
        anchor = "::".join(path)
    return {"path": path, "anchor": anchor, "level": level, "fromLine": fr, "toLine": to}


def read(heading, content, fr=None, to=None, outline=None):
    result = {"content": content, "baseHash": fnv(content)}
    if fr is not None:
        result["range"] = {"fromLine": fr, "toLine": to}
    if outline is not None:
        result["outline"] = outline
    return {"heading": heading, "result": result}


def not_found(heading):
    return {"heading": heading, "error": {"code": "NOT_FOUND", "params": {"heading": heading}}}


def ambiguous(heading, candidates):
    text = json.dumps(candidates, ensure_ascii=False, separators=(",", ":"))
    return {"heading": heading, "error": {"code": "AMBIGUOUS_HEADING", "params": {"candidates": text}}}


def write(heading, operation, content, text, *, base=None, base_of=None, hash_of="section", section_text=None):
    """A successful write. `base_of` is the region text whose hash is sent as baseHash; `hash_of` is
    "section" (hash of `section_text`), "document" (hash of the new text) or None (no hash)."""
    base_hash = fnv(base_of) if base_of is not None else base
    if hash_of == "document":
        new_hash = fnv(text)
    elif hash_of == "section":
        new_hash = fnv(section_text)
    else:
        new_hash = None
    return {"heading": heading, "operation": operation, "content": content, "baseHash": base_hash,
            "result": {"text": text, "baseHash": new_hash}}


def write_err(heading, operation, content, code, params, *, base=None, base_of=None):
    base_hash = fnv(base_of) if base_of is not None else base
    return {"heading": heading, "operation": operation, "content": content, "baseHash": base_hash,
            "error": {"code": code, "params": params}}


def conflict(heading, operation, content, current, *, base):
    return write_err(heading, operation, content, "CONFLICT", {"baseHash": fnv(current), "content": current}, base=base)


def invalid(detail):
    return ("INVALID_ARGS", {"detail": detail})


CASES = []


def case(name, text, *, sections=None, reads=(), writes=(), note=None):
    c = {"name": name}
    if note:
        c["note"] = note
    c["text"] = text
    if sections is not None:
        c["sections"] = sections
    if reads:
        c["reads"] = list(reads)
    if writes:
        c["writes"] = list(writes)
    CASES.append(c)


# ---------------------------------------------------------------- sections and bounds
T = "# A\n## B\ntext\n# C\n"
case("nested sections and their bounds", T,
     sections=[sec(["A"], 1, 3, 1), sec(["A", "B"], 2, 3, 2), sec(["C"], 4, 4, 1)],
     reads=[read("A", "# A\n## B\ntext\n", 1, 3), read("B", "## B\ntext\n", 2, 3), read("A::B", "## B\ntext\n", 2, 3),
            read("C", "# C\n", 4, 4), read(None, T, outline=["A", "A::B", "C"]),
            read("   ", T, outline=["A", "A::B", "C"]), read("  ::A::  ", "# A\n## B\ntext\n", 1, 3)])

case("empty document", "", sections=[],
     reads=[read(None, "", outline=[]), not_found("A")],
     writes=[write(None, "append", "z", "z\n", hash_of="document"),
             write(None, "prepend", "z", "z\n", hash_of="document"),
             write_err("A", "append", "z", "NOT_FOUND", {"heading": "A"})])

case("document without headings", "just text\n", sections=[],
     reads=[read(None, "just text\n", outline=[]), not_found("just text")])

case("heading on the last line without LF", "intro\n# A",
     sections=[sec(["A"], 2, 2, 1)],
     reads=[read("A", "# A", 2, 2)],
     writes=[write("A", "append", "new", "intro\n# A\n\nnew\n", section_text="# A\n\nnew\n")])

case("an empty heading ends sections but has no anchor", "# A\n## \n### B\ntext\n#\nafter\n",
     sections=[sec(["A"], 1, 4, 1), sec(["A", ""], 2, 4, 2, anchor=None), sec(["A", "", "B"], 3, 4, 3),
               sec([""], 5, 6, 1, anchor=None)],
     reads=[read("A::::B", "### B\ntext\n", 3, 4), read(None, "# A\n## \n### B\ntext\n#\nafter\n", outline=["A", "A::::B"])])

# ---------------------------------------------------------------- front matter
case("front matter with a key line", "---\ntitle: x\n---\n# A",
     sections=[sec(["A"], 4, 4, 1)], reads=[read("A", "# A", 4, 4)])
case("front matter hides a comment line that looks like a heading", "---\n# x\n---\n# A\n",
     sections=[sec(["A"], 4, 4, 1)], reads=[not_found("x")])
case("unclosed front matter is no front matter", "---\n# x\nno close\n",
     sections=[sec(["x"], 2, 3, 1)])
case("a list item on line two is no front matter", "---\n- item\n---\n# A\n",
     sections=[sec(["A"], 4, 4, 1)])
case("an indented list item on line two is no front matter either", "---\n  - x: y\n# H\n---\n# A\n",
     note="line two is judged after its leading spaces and tabs are removed",
     sections=[sec(["H"], 3, 4, 1), sec(["A"], 5, 5, 1)])
case("empty front matter", "---\n---\n# A\n", sections=[sec(["A"], 3, 3, 1)])
case("only the first colon of line two counts", "---\na:b: c\n# H\n---\n",
     sections=[sec(["H"], 3, 4, 1)])
case("a key without a value opens front matter", "---\nkey:\n# H\n---\n# A\n",
     sections=[sec(["A"], 5, 5, 1)])
case("four dashes open no front matter", "----\ntitle: x\n# H\n---\n",
     sections=[sec(["H"], 3, 4, 1)])
case("a blank second line opens no front matter", "---\n \t\n# H\n---\n",
     sections=[sec(["H"], 3, 4, 1)])
case("prepend to a document with front matter", "---\ntitle: x\n---\n\nBody\n# A\n",
     sections=[sec(["A"], 6, 6, 1)],
     writes=[write(None, "prepend", "new", "---\ntitle: x\n---\n\nnew\n\nBody\n# A\n", hash_of="document"),
             write(None, "append", "new", "---\ntitle: x\n---\n\nBody\n# A\n\nnew\n", hash_of="document")])
case("prepend to front matter followed directly by text", "---\ntitle: x\n---\nBody\n", sections=[],
     writes=[write(None, "prepend", "new", "---\ntitle: x\n---\n\nnew\n\nBody\n", hash_of="document")])

# ---------------------------------------------------------------- fences
case("a backtick fence hides headings until a long enough backtick line",
     "```js\n# not\n``\n~~~\n# still not\n```\n# A\n", sections=[sec(["A"], 7, 7, 1)])
case("an unclosed fence hides every later heading", "# Top\n```\n# hidden\n",
     sections=[sec(["Top"], 1, 3, 1)], reads=[not_found("hidden")])
case("a backtick line with a backtick after the run opens nothing", "``` a`b\n# H\n",
     sections=[sec(["H"], 2, 2, 1)])
case("a tilde fence may carry backticks and closes only on a run as long", "~~~~ `x`\n# x\n~~~\n# y\n~~~~  \n# z\n",
     sections=[sec(["z"], 6, 6, 1)])
case("fence indentation", "    ```\n# A\n   ```\n# hidden\n   ```\t\n# B\n",
     note="four spaces open no fence; three do; the closing line may be indented by three and end in spaces or tabs",
     sections=[sec(["A"], 2, 5, 1), sec(["B"], 6, 6, 1)])
case("a closing line with text after the run does not close", "```\n``` x\n# hidden\n```\n# A\n",
     sections=[sec(["A"], 5, 5, 1)])

# ---------------------------------------------------------------- heading lines and texts
case("lines that are not headings", "#tag\n####### seven\n\t# tab\n    # four\n   # three\n",
     sections=[sec(["three"], 5, 5, 1)])
case("closing sequences and heading texts", "## Title ##\n## C#\n## #\n#\n# Title#\n#\tTab\t#\n###### Six ###   \n",
     sections=[sec(["Title"], 1, 1, 2), sec(["C#"], 2, 2, 2), sec(["#"], 3, 3, 2), sec([""], 4, 4, 1, anchor=None),
               sec(["Title#"], 5, 5, 1), sec(["Tab"], 6, 7, 1), sec(["Tab", "Six"], 7, 7, 6)],
     reads=[read("C#", "## C#\n", 2, 2), read("Title#", "# Title#\n", 5, 5), read("#", "## #\n", 3, 3)])
case("a tab inside a heading text is kept", "# a\tb\ntext\n# a\tb\n",
     sections=[sec(["a\tb"], 1, 2, 1, anchor="a\tb#1"), sec(["a\tb"], 3, 3, 1, anchor="a\tb#2")],
     reads=[ambiguous("a\tb", ["a\tb#1", "a\tb#2"]), read("a\tb#2", "# a\tb\n", 3, 3)])
case("quotes and backslashes in heading texts", '# Say "hi"\n# Say "hi"\n# C:\\dir\n',
     sections=[sec(['Say "hi"'], 1, 1, 1, anchor='Say "hi"#1'), sec(['Say "hi"'], 2, 2, 1, anchor='Say "hi"#2'),
               sec(["C:\\dir"], 3, 3, 1)],
     reads=[ambiguous('Say "hi"', ['Say "hi"#1', 'Say "hi"#2']), read("c:\\DIR", "# C:\\dir\n", 3, 3)])
case("a CR inside a line stays part of it", "# A\r\nbody\r\n",
     note="the engines work on LF-only text; a stray CR is trailing white space of the heading",
     sections=[sec(["A"], 1, 2, 1)], reads=[read("A", "# A\r\nbody\r\n", 1, 2)])
case("a lone CR does not end a line", "a\r# B\nbody\n",
     note="only LF ends a line: the heading marker after the CR is text of the paragraph's first line",
     sections=[], reads=[read(None, "a\r# B\nbody\n", outline=[]), not_found("B")])
case("a lone CR inside a section stays in it", "# A\nx\r# C\ny\n# B\n",
     sections=[sec(["A"], 1, 3, 1), sec(["B"], 4, 4, 1)],
     reads=[read("A", "# A\nx\r# C\ny\n", 1, 3)],
     writes=[write("A", "append", "z", "# A\nx\r# C\ny\n\nz\n\n# B\n", section_text="# A\nx\r# C\ny\n\nz\n\n"),
             write("A", "replace", "w", "# A\n\nw\n\n# B\n", base_of="# A\nx\r# C\ny\n", section_text="# A\n\nw\n\n")])
case("a lone CR inside a heading line belongs to its text", "# A\rB\nbody\n",
     sections=[sec(["A\rB"], 1, 2, 1)], reads=[read("A\rB", "# A\rB\nbody\n", 1, 2), not_found("B")])

# ---------------------------------------------------------------- duplicates, ordinals, case
G = "# Guide\n## Setup\none\n## Setup\ntwo\n"
case("duplicate headings under one parent", G,
     sections=[sec(["Guide"], 1, 5, 1), sec(["Guide", "Setup"], 2, 3, 2, anchor="Guide::Setup#1"),
               sec(["Guide", "Setup"], 4, 5, 2, anchor="Guide::Setup#2")],
     reads=[read("Setup#2", "## Setup\ntwo\n", 4, 5), read("Guide::Setup#1", "## Setup\none\n", 2, 3),
            read("guide::setup#1", "## Setup\none\n", 2, 3),
            ambiguous("setup", ["Guide::Setup#1", "Guide::Setup#2"]),
            ambiguous("Setup", ["Guide::Setup#1", "Guide::Setup#2"]),
            not_found("Setup#3"), not_found("Setup#0"), not_found("Setup#99999999999999999999999"),
            read(None, G, outline=["Guide", "Guide::Setup#1", "Guide::Setup#2"])],
     writes=[write("Setup#2", "append", "three", "# Guide\n## Setup\none\n## Setup\ntwo\n\nthree\n",
                   section_text="## Setup\ntwo\n\nthree\n")])
R = "# Guide\n## Setup\n# Reference\n## Setup\n"
case("equal leaves under different parents", R,
     sections=[sec(["Guide"], 1, 2, 1), sec(["Guide", "Setup"], 2, 2, 2), sec(["Reference"], 3, 4, 1),
               sec(["Reference", "Setup"], 4, 4, 2)],
     reads=[ambiguous("Setup", ["Guide::Setup", "Reference::Setup"]), read("reference::setup", "## Setup\n", 4, 4)])
case("case twins: an exact match hides the case-insensitive ones", "# Setup\n# setup\n",
     sections=[sec(["Setup"], 1, 1, 1), sec(["setup"], 2, 2, 1)],
     reads=[read("setup", "# setup\n", 2, 2), read("Setup", "# Setup\n", 1, 1),
            ambiguous("SETUP", ["Setup", "setup"])])
case("an ordinal on a unique heading is part of the text", "# Notes\n# Version#2\n",
     sections=[sec(["Notes"], 1, 1, 1), sec(["Version#2"], 2, 2, 1)],
     reads=[not_found("Notes#1"), read("Version#2", "# Version#2\n", 2, 2), read("version#2", "# Version#2\n", 2, 2)])
case("an ordinal picks among equal headings", "# Version\n# Version\n",
     sections=[sec(["Version"], 1, 1, 1, anchor="Version#1"), sec(["Version"], 2, 2, 1, anchor="Version#2")],
     reads=[read("Version#2", "# Version\n", 2, 2), not_found("Version #2"), not_found("Version\\#2")])
case("a heading that looks like an ordinal beside its base", "# Q3\n# Q3\n# Q3#2\n",
     note="the base Q3 matches two sections, so the ordinal is used and the literal heading Q3#2 needs escaping",
     sections=[sec(["Q3"], 1, 1, 1, anchor="Q3#1"), sec(["Q3"], 2, 2, 1, anchor="Q3#2"),
               sec(["Q3#2"], 3, 3, 1, anchor="Q3\\#2")],
     reads=[read("Q3#2", "# Q3\n", 2, 2), read("Q3\\#2", "# Q3#2\n", 3, 3)])
case("blank before the number or an escaped hash is no ordinal", "# Step #2\n# C#2\n",
     sections=[sec(["Step #2"], 1, 1, 1), sec(["C#2"], 2, 2, 1)],
     reads=[read("Step #2", "# Step #2\n", 1, 1), read("C\\#2", "# C#2\n", 2, 2), read("C#2", "# C#2\n", 2, 2)])
case("a double backslash before the hash leaves it an ordinal", "# a\\\n# a\\\n",
     sections=[sec(["a\\"], 1, 1, 1, anchor="a\\\\#1"), sec(["a\\"], 2, 2, 1, anchor="a\\\\#2")],
     reads=[read("a\\\\#2", "# a\\\n", 2, 2)])

# ---------------------------------------------------------------- escaping in paths
case("a heading holding two colons", "# a::b\n# a:::b\n# :x\n# y:\n",
     sections=[sec(["a::b"], 1, 1, 1, anchor="a\\::b"), sec(["a:::b"], 2, 2, 1, anchor="a\\:\\::b"),
               sec([":x"], 3, 3, 1), sec(["y:"], 4, 4, 1)],
     reads=[read("a\\::b", "# a::b\n", 1, 1), not_found("a::b"), read("a\\:\\::b", "# a:::b\n", 2, 2),
            read(":x", "# :x\n", 3, 3), read("y:", "# y:\n", 4, 4)])
case("an empty segment in the middle of a query", "# A\n## \n### B\n# B\n",
     sections=[sec(["A"], 1, 3, 1), sec(["A", ""], 2, 3, 2, anchor=None), sec(["A", "", "B"], 3, 3, 3),
               sec(["B"], 4, 4, 1, anchor="B#2")],
     reads=[read("A::::B", "### B\n", 3, 3), ambiguous("B", ["A::::B", "B#2"])],
     note="the top-level B shares the leaf with A::::B, so its plain path is ambiguous and it gets an ordinal")

# ---------------------------------------------------------------- Unicode white space and case
case("U+00A0 around a heading text is trimmed", "# X\u00a0\n", sections=[sec(["X"], 1, 1, 1)],
     reads=[read("X", "# X\u00a0\n", 1, 1), read("\u00a0X\u00a0", "# X\u00a0\n", 1, 1)])
case("U+0085 is white space", "# X\u0085\n",
     note="JavaScript's trim() keeps U+0085; the engines trim the Unicode White_Space property",
     sections=[sec(["X"], 1, 1, 1)], reads=[read("X", "# X\u0085\n", 1, 1), read("\u0085X\u0085", "# X\u0085\n", 1, 1)])
case("U+FEFF is not white space", "# X\ufeff\n",
     note="JavaScript's trim() removes U+FEFF; the engines keep it",
     sections=[sec(["X\ufeff"], 1, 1, 1)],
     reads=[not_found("X"), not_found("\ufeffX"), read("X\ufeff", "# X\ufeff\n", 1, 1)])
case("U+3000 and U+2028 are white space", "# \u3000目次\u2028\n", sections=[sec(["目次"], 1, 1, 1)])
case("blank lines made of Unicode white space", "# A\n\u0085\nbody\n\u00a0\n# B\n",
     sections=[sec(["A"], 1, 4, 1), sec(["B"], 5, 5, 1)],
     writes=[write("A", "prepend", "new", "# A\n\u0085\n\nnew\n\nbody\n\u00a0\n# B\n",
                   section_text="# A\n\u0085\n\nnew\n\nbody\n\u00a0\n"),
             write("A", "append", "new", "# A\n\u0085\nbody\n\nnew\n\n\u00a0\n# B\n",
                   section_text="# A\n\u0085\nbody\n\nnew\n\n\u00a0\n")])
case("a line holding only U+FEFF is not blank", "# A\nbody\n\ufeff\n# B\n",
     sections=[sec(["A"], 1, 3, 1), sec(["B"], 4, 4, 1)],
     writes=[write("A", "append", "new", "# A\nbody\n\ufeff\n\nnew\n\n# B\n",
                   section_text="# A\nbody\n\ufeff\n\nnew\n\n")])
case("Final_Sigma in full lower-casing", "# ΟΔΟΣ\n# Σ\n",
     sections=[sec(["ΟΔΟΣ"], 1, 1, 1), sec(["Σ"], 2, 2, 1)],
     reads=[read("οδος", "# ΟΔΟΣ\n", 1, 1), not_found("οδοσ"), read("σ", "# Σ\n", 2, 2)],
     note="ΟΔΟΣ lower-cases to οδος with a final sigma (U+03C2); a lone Σ to σ (U+03C3)")
case("dotted capital I lower-cases to i and a combining dot", "# İstanbul\n",
     sections=[sec(["İstanbul"], 1, 1, 1)],
     reads=[read("i\u0307stanbul", "# İstanbul\n", 1, 1), read("İSTANBUL", "# İstanbul\n", 1, 1), not_found("istanbul")])

# ---------------------------------------------------------------- writes
W = "# A\nfoo\n\n# B\n"
case("append, prepend and replace in a section", W,
     sections=[sec(["A"], 1, 3, 1), sec(["B"], 4, 4, 1)],
     writes=[write("A", "append", "bar", "# A\nfoo\n\nbar\n\n# B\n", section_text="# A\nfoo\n\nbar\n\n"),
             write("A", "prepend", "bar", "# A\n\nbar\n\nfoo\n\n# B\n", section_text="# A\n\nbar\n\nfoo\n\n"),
             write("A", "replace", "bar", "# A\n\nbar\n\n# B\n", base_of="# A\nfoo\n\n", section_text="# A\n\nbar\n\n"),
             write("A", "replace", "", "# A\n# B\n", base_of="# A\nfoo\n\n", section_text="# A\n"),
             write("A", "replace", "\n\n", "# A\n# B\n", base_of="# A\nfoo\n\n", section_text="# A\n"),
             write("A", "append", "\r\n\r\nx\r\ny\r\n\n", "# A\nfoo\n\nx\ny\n\n# B\n", section_text="# A\nfoo\n\nx\ny\n\n"),
             write("A", "append", "  x \t", "# A\nfoo\n\n  x \t\n\n# B\n", section_text="# A\nfoo\n\n  x \t\n\n"),
             write("A", "prepend", "bar", "# A\n\nbar\n\nfoo\n\n# B\n", base_of="# A\nfoo\n\n",
                   section_text="# A\n\nbar\n\nfoo\n\n"),
             write("A", "prepend", "bar", "# A\n\nbar\n\nfoo\n\n# B\n", base="",
                   section_text="# A\n\nbar\n\nfoo\n\n"),
             conflict("A", "prepend", "bar", "# A\nfoo\n\n", base="0000000000000000"),
             conflict("A", "prepend", "bar", "# A\nfoo\n\n", base=fnv("# A\nfoo\n\n").upper()),
             write_err("A", "append", "\n\n", *invalid("content is empty")),
             write_err("A", "Append", "bar", *invalid("unknown operation: Append")),
             write_err("A", "delete", "", *invalid("unknown operation: delete")),
             write_err(None, "replace", "bar", *invalid("document-level replace is not allowed"), base_of=W),
             write_err("A", "replace", "bar", *invalid("replace requires baseHash")),
             write_err("A", "replace", "bar", *invalid("replace requires baseHash"), base=""),
             write_err("Missing", "replace", "bar", "NOT_FOUND", {"heading": "Missing"}),
             write_err("Missing", "append", "\n", *invalid("content is empty")),
             write(None, "append", "end", "# A\nfoo\n\n# B\n\nend\n", hash_of="document"),
             write(None, "prepend", "start", "start\n\n# A\nfoo\n\n# B\n", hash_of="document")])
X = "# A\nalpha\n# B\nbeta\n"
case("writes next to a following heading", X,
     sections=[sec(["A"], 1, 2, 1), sec(["B"], 3, 4, 1)],
     writes=[write("A", "append", "new", "# A\nalpha\n\nnew\n\n# B\nbeta\n", section_text="# A\nalpha\n\nnew\n\n"),
             write("A", "prepend", "new", "# A\n\nnew\n\nalpha\n# B\nbeta\n", section_text="# A\n\nnew\n\nalpha\n"),
             write("A", "replace", "new", "# A\n\nnew\n\n# B\nbeta\n", base_of="# A\nalpha\n", section_text="# A\n\nnew\n\n"),
             write("A", "replace", "", "# A\n# B\nbeta\n", base_of="# A\nalpha\n", section_text="# A\n"),
             write("B", "append", "new", "# A\nalpha\n# B\nbeta\n\nnew\n", section_text="# B\nbeta\n\nnew\n")])
case("whole-document append to text without final LF", "x", sections=[],
     writes=[write(None, "append", "z", "x\n\nz\n", hash_of="document"),
             write(None, "prepend", "z", "z\n\nx", hash_of="document")])
case("append after trailing blank lines keeps them", "# A\nfoo\n\n\n# B\n",
     sections=[sec(["A"], 1, 4, 1), sec(["B"], 5, 5, 1)],
     writes=[write("A", "append", "bar", "# A\nfoo\n\nbar\n\n\n# B\n", section_text="# A\nfoo\n\nbar\n\n\n")])
case("a section body includes its subsections", "# A\nintro\n## A1\nx\n# B\n",
     sections=[sec(["A"], 1, 4, 1), sec(["A", "A1"], 3, 4, 2), sec(["B"], 5, 5, 1)],
     writes=[write("A", "append", "y", "# A\nintro\n## A1\nx\n\ny\n\n# B\n", section_text="# A\nintro\n## A1\nx\n\ny\n\n"),
             write("A", "replace", "y", "# A\n\ny\n\n# B\n", base_of="# A\nintro\n## A1\nx\n", section_text="# A\n\ny\n\n"),
             write("A", "prepend", "y", "# A\n\ny\n\nintro\n## A1\nx\n# B\n", section_text="# A\n\ny\n\nintro\n## A1\nx\n")])
case("prepend into an empty body lands before the subheading", "# A\n## A1\nx\n",
     sections=[sec(["A"], 1, 3, 1), sec(["A", "A1"], 2, 3, 2)],
     writes=[write("A", "prepend", "y", "# A\n\ny\n\n## A1\nx\n", section_text="# A\n\ny\n\n## A1\nx\n")])
case("a replacement that repeats the heading leaves it ambiguous", "# A\nold\n# B\n",
     sections=[sec(["A"], 1, 2, 1), sec(["B"], 3, 3, 1)],
     writes=[write("A", "replace", "# A\nmore", "# A\n\n# A\nmore\n\n# B\n", base_of="# A\nold\n", hash_of=None)])
case("a write through an ordinal", "# A\none\n# A\ntwo\n",
     sections=[sec(["A"], 1, 2, 1, anchor="A#1"), sec(["A"], 3, 4, 1, anchor="A#2")],
     writes=[write("A#1", "replace", "x", "# A\n\nx\n\n# A\ntwo\n", base_of="# A\none\n", section_text="# A\n\nx\n\n")])


def main():
    out = {
        "format": 1,
        "about": "Shared cases of the Markdown section engine; see README.md in this folder.",
        "cases": CASES,
    }
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "vectors.json"), "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=True, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
