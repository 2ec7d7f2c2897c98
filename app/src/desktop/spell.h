#pragma once
// Spell checking for the page's editor. The page sends whole paragraphs; misspelt words come back
// as ranges in UTF-16 code units of the paragraph as sent. The words are found with ICU's word
// breaks on the UTF-16 text; only letter words are checked (Han and kana words are never marked);
// a word is right when any loaded dictionary accepts it. The dictionaries sit behind `Dictionaries`
// (Enchant on Linux, platform/spell_checker).
//
// `CHECKER` is one mutex around an optional map from the page's document number to a tag (a value
// of a counter): a document gets its tag at its first check or suggestion call and loses it at
// `spell_close_document`. Every command holds the lock for its whole body, so the dictionaries are
// never called from two threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick {
class App;
class Dispatcher;
}  // namespace tarnwick

namespace tarnwick::spell {

// The system's dictionaries. Called only under the checker's lock.
class Dictionaries {
 public:
  virtual ~Dictionaries() = default;
  // Loads the dictionaries when not yet done; whether at least one is there.
  virtual bool available() = 0;
  // Whether there is a dictionary to load, found out without loading it where that is cheaper.
  virtual bool present() { return available(); }
  // Whether any dictionary accepts the word (UTF-8).
  virtual bool check(std::string_view word) = 0;
  // Up to `max` replacements, in the dictionaries' order.
  virtual std::vector<std::string> suggest(std::string_view word, std::size_t max) = 0;
};

// How the platform makes its dictionaries for the native side's language code; a managed state.
struct DictionarySource {
  std::function<std::shared_ptr<Dictionaries>(std::string lang)> make;
};

struct Miss {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  nlohmann::ordered_json to_json() const;  // {"from", "to"}
  bool operator==(const Miss&) const = default;
};

// The managed spell checker: the dictionaries and the document table behind one lock.
class Checker {
 public:
  explicit Checker(std::shared_ptr<Dictionaries> dictionaries) : dicts_(std::move(dictionaries)) {}

  std::vector<std::vector<Miss>> check(std::uint32_t doc, const std::vector<std::string>& paragraphs);
  std::vector<std::string> suggest(std::uint32_t doc, std::string_view paragraph, std::uint64_t from, std::uint64_t to);
  void close(std::uint32_t doc);

  // Whether a dictionary loaded (loads them on first use).
  bool available();
  // Finds out whether there are dictionaries to load without loading them (see `offered`).
  void probe();
  // Without waiting: whether a dictionary loaded; before any load has ended, whether there are
  // dictionaries to load (while that is not known yet: whether there is a platform checker). A load
  // that then fails leaves checks answering no misses.
  bool offered() const;
  // The document's tag, nothing when it has none (for tests).
  std::optional<std::int64_t> tag_of(std::uint32_t doc);

 private:
  std::int64_t tag_locked(std::uint32_t doc);
  std::mutex mutex_;  // CHECKER
  std::shared_ptr<Dictionaries> dicts_;
  std::atomic<int> loaded_{-1};  // -1 until a load has ended, then whether it found a dictionary
  std::atomic<int> present_{-1};  // -1 until a probe has ended, then whether it found a dictionary
  std::optional<std::map<std::uint32_t, std::int64_t>> tags_;
  std::int64_t next_tag_ = 1;
};

// The paragraph as the checker reads it: every NUL byte a space (one UTF-16 unit each, so offsets
// stay those of the page's text), invalid UTF-8 as U+FFFD.
std::u16string prepare(std::string_view paragraph);
// Whether the paragraph is empty or only Unicode white space.
bool blank(std::string_view paragraph);
// The misses of one prepared paragraph.
std::vector<Miss> misses_of(const std::u16string& text, Dictionaries& dicts);

// Whether spell checking works in this process (a dictionary loaded); false without a checker.
bool available(App& app);
// The same without waiting for a load that is still running (`Checker::offered`).
bool offered(App& app);

// Binds `spell_check_paragraphs`, `spell_suggestions` and `spell_close_document`.
void register_commands(Dispatcher& d, App& app);

}  // namespace tarnwick::spell
