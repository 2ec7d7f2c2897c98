#pragma once
// What a path opens as, and whether a home folder lists it, decided by the one opens-as table
// (opens_as.json, compiled into the program). Nothing here looks at the disk: a folder named
// "shots.png" classifies as an image, so callers that care test for a folder first.
//
// Paths are raw bytes (not necessarily UTF-8). The extension of a path is found like this:
//  - the file name is the last component; trailing "/" and trailing "." components are ignored
//    ("notes/a.md/" and "notes/a.md/." both name "a.md"); a path ending in "..", the root and the
//    empty path have no file name;
//  - the extension is the text after the last "." of the name, unless nothing precedes that dot
//    (".md", ".gitignore" have none); "notes." has the empty extension, "..md" has "md";
//  - an extension that is not valid UTF-8 counts as none; otherwise ASCII letters A-Z are
//    lower-cased (nothing else) and the result is compared byte for byte with the table.
//
// Any thread may call listed/opens_as. The table is parsed once, at the first call; concurrent
// first callers wait for that one parse. A broken table is a defect of the build: the first call
// prints what failed to stderr and aborts the process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "twick/fallible.h"

namespace twick {

enum class OpensAs { Document, Image };

// Image when the extension is in the "image" list, else Document (also without an extension).
OpensAs opens_as(std::string_view path_bytes);
// True when the extension is in the "document" or the "image" list.
bool listed(std::string_view path_bytes);

// The extension of a path by the rule above, lower-cased; nullopt when the path has none or when
// it is not valid UTF-8. An empty string for a name ending in "." ("notes.").
std::optional<std::string> path_extension(std::string_view path_bytes);

// The parsed table: two lists of lower-cased extensions, each in file order.
struct OpensAsTable {
  std::vector<std::string> document;
  std::vector<std::string> image;
};

// The array under `key` of a parsed table object, each entry lower-cased (ASCII only). A missing
// key reads as null. Fails with "opens_as.json has a `<key>` array" when the value is not an array
// and with "extensions are strings" when an entry is not a string. Failure code: "OPENS_AS_TABLE".
Fallible<std::vector<std::string>> column(const nlohmann::json& table, std::string_view key);

// Parses a table text. Fails with "opens_as.json is valid JSON: <the JSON reader's error>" or with
// column's messages. Used once for the compiled-in table; tests give it broken texts.
Fallible<OpensAsTable> parse_opens_as_table(std::string_view text);

// parse_opens_as_table, but a failure prints its message to stderr and aborts the process: what
// the first use of a broken compiled-in table does.
OpensAsTable parse_opens_as_table_or_abort(std::string_view text);

// The compiled-in table, parsed on first use (aborting the process when it is broken).
const OpensAsTable& opens_as_table();
// How many times this process has parsed the compiled-in table: 0 before the first use, then 1.
int opens_as_table_parse_count();

// "document" / "image": the names the web interface uses for the two values.
std::string_view opens_as_name(OpensAs kind);

}  // namespace twick
