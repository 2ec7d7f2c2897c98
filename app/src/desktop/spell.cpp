/*
 * Finds misspelt words in paragraphs and suggests replacements, with positions counted in UTF-16
 * units of the prepared text. A check goes from the command handler to `Checker`, which passes
 * over blank paragraphs, then through `prepare` and ICU's word breaker to the dictionaries. One
 * mutex covers the dictionary work and the per-document tags, so checks and suggestions run one at
 * a time, while `offered` answers without it. A document gets its tag on first use and loses it on
 * close.
 */
#include "desktop/spell.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "core/app.h"
#include "core/dispatcher.h"

namespace tarnwick::spell {

namespace {

// `from` and `to` are UTF-16 offsets with `to` exclusive. The ICU string only aliases the units,
// so nothing is copied before the conversion.
std::string utf8_of(const std::u16string& s, std::size_t from, std::size_t to) {
  std::string out;
  icu::UnicodeString(false, s.data() + from, static_cast<int32_t>(to - from)).toUTF8String(out);
  return out;
}

// The word breaker keeps letters joined by a full stop as one word ("e.g", "i.e"), which the
// dictionaries do not list: such a word is spelt right when each of its parts is.
bool dotted_parts_known(std::string_view word, Dictionaries& dicts) {
  if (word.find('.') == std::string_view::npos) return false;
  // For "e.g" the parts are 0 to 1 and 2 to 3; `from` then becomes 4 and the loop ends. Empty
  // parts, as between two full stops, are skipped rather than looked up.
  for (std::size_t from = 0; from <= word.size();) {
    std::size_t dot = word.find('.', from);
    if (dot == std::string_view::npos) dot = word.size();
    if (dot > from && !dicts.check(word.substr(from, dot - from))) return false;
    from = dot + 1;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json Miss::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["from"] = from;
  j["to"] = to;
  return j;
}

// A zero byte becomes a space, one unit for one, so later offsets do not move. Checking and
// suggesting both convert through here, so a range reported by the first names the same characters
// in the second.
std::u16string prepare(std::string_view paragraph) {
  std::string bytes(paragraph);
  for (char& c : bytes)
    if (c == '\0') c = ' ';
  // ICU's conversion writes U+FFFD for every invalid sequence.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(bytes);
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
}

// Steps by whole code points, two units for a surrogate pair. An empty paragraph counts as blank.
bool blank(std::string_view paragraph) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(std::string(paragraph));
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    i += U16_LENGTH(c);
  }
  return true;
}

std::vector<Miss> misses_of(const std::u16string& text, Dictionaries& dicts) {
  std::vector<Miss> out;
  // One word-break iterator per thread: making one costs more than checking a paragraph.
  thread_local std::unique_ptr<icu::BreakIterator> words = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  // The iterator is made once per thread, so if that failed, each later call on this thread also
  // ends here with no misses.
  if (!words) return out;
  icu::UnicodeString u(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
  // The iterator keeps referring to `u`, which itself aliases `text`; both must stay unchanged
  // during the walk. The next call sets its own text before moving.
  words->setText(u);
  int32_t start = words->first();
  // Each boundary ends one segment and starts the next. "a cat" gives 0 to 1, 1 to 2 and 2 to 5,
  // so an unknown "cat" is stored as from 2, to 5.
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
    const int32_t rule = words->getRuleStatus();
    // Letter words only: numbers, punctuation, kana and ideographs are never marked.
    if (rule < UBRK_WORD_LETTER || rule >= UBRK_WORD_LETTER_LIMIT) continue;
    const std::string word = utf8_of(text, std::size_t(start), std::size_t(end));
    if (!dicts.check(word) && !dotted_parts_known(word, dicts)) out.push_back(Miss{std::uint64_t(start), std::uint64_t(end)});
  }
  return out;
}

// The caller must hold `mutex_`. Tags count upwards and are not reused, so a document used again
// after `close` gets a new one.
std::int64_t Checker::tag_locked(std::uint32_t doc) {
  if (!tags_) tags_.emplace();
  auto it = tags_->find(doc);
  if (it != tags_->end()) return it->second;
  const std::int64_t tag = next_tag_++;
  tags_->emplace(doc, tag);
  return tag;
}

// Returns one list per paragraph in the same order, so the caller can match them by index. Blank
// paragraphs, and all of them when no dictionary is usable, get an empty list.
std::vector<std::vector<Miss>> Checker::check(std::uint32_t doc, const std::vector<std::string>& paragraphs) {
  std::lock_guard lock(mutex_);
  (void)tag_locked(doc);
  std::vector<std::vector<Miss>> out;
  out.reserve(paragraphs.size());
  const bool usable = dicts_ && dicts_->available();
  for (const auto& p : paragraphs) {
    if (!usable || blank(p)) {
      out.emplace_back();
      continue;
    }
    out.push_back(misses_of(prepare(p), *dicts_));
  }
  return out;
}

std::vector<std::string> Checker::suggest(std::uint32_t doc, std::string_view paragraph, std::uint64_t from,
                                          std::uint64_t to) {
  std::lock_guard lock(mutex_);
  (void)tag_locked(doc);
  const std::u16string text = prepare(paragraph);
  // Refuses empty, reversed and overlong ranges. It must come before the surrogate tests below,
  // which index `text` at `f` and at `t - 1`.
  if (to <= from || to > text.size()) return {};
  if (!dicts_ || !dicts_->available()) return {};
  // A range that splits a surrogate pair still names whole characters in the text handed on.
  std::size_t f = std::size_t(from), t = std::size_t(to);
  // With "a" followed by an emoji, the units are 0 for the letter and 1 and 2 for the pair: a
  // range of 2 to 3 widens to 1 to 3, and so does 1 to 2.
  if (f > 0 && U16_IS_TRAIL(text[f]) && U16_IS_LEAD(text[f - 1])) --f;
  if (t < text.size() && U16_IS_TRAIL(text[t]) && U16_IS_LEAD(text[t - 1])) ++t;
  auto guesses = dicts_->suggest(utf8_of(text, f, t), 5);
  if (guesses.size() > 5) guesses.resize(5);
  return guesses;
}

void Checker::close(std::uint32_t doc) {
  std::lock_guard lock(mutex_);
  if (tags_) tags_->erase(doc);
}

bool Checker::available() {
  std::lock_guard lock(mutex_);
  const bool ok = dicts_ && dicts_->available();
  // Remembered for `offered`, which prefers this result to the one from `probe`.
  loaded_ = ok ? 1 : 0;
  return ok;
}

void Checker::probe() {
  std::lock_guard lock(mutex_);
  present_ = dicts_ && dicts_->present() ? 1 : 0;
}

// Takes the best knowledge so far: the outcome of `available`, else that of `probe`, else whether
// there is a dictionary object at all. A negative flag means not yet asked.
bool Checker::offered() const {
  if (const int loaded = loaded_.load(); loaded >= 0) return loaded == 1;
  if (const int present = present_.load(); present >= 0) return present == 1;
  return dicts_ != nullptr;
}

std::optional<std::int64_t> Checker::tag_of(std::uint32_t doc) {
  std::lock_guard lock(mutex_);
  if (!tags_) return std::nullopt;
  auto it = tags_->find(doc);
  if (it == tags_->end()) return std::nullopt;
  return it->second;
}

bool available(App& app) {
  auto c = app.states().try_get<Checker>();
  return c && c->available();
}

bool offered(App& app) {
  auto c = app.states().try_get<Checker>();
  return c && c->offered();
}

void register_commands(Dispatcher& d, App&) {
  d.bind("spell_check_paragraphs", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto doc = a.u32("doc");
    auto paragraphs = a.texts("paragraphs");
    auto checker = a.state<Checker>(app, "doc");
    // The arguments are read first and judged together here; `checker` must not be used before
    // this test.
    if (!a.ok()) return a.rejection();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& list : checker->check(doc, paragraphs)) {
      nlohmann::ordered_json l = nlohmann::ordered_json::array();
      for (const auto& m : list) l.push_back(m.to_json());
      out.push_back(std::move(l));
    }
    return shell::Answer::of_value(std::move(out));
  });
  d.bind("spell_suggestions", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto doc = a.u32("doc");
    auto paragraph = a.text("paragraph");
    auto from = a.u64("from");
    auto to = a.u64("to");
    auto checker = a.state<Checker>(app, "doc");
    if (!a.ok()) return a.rejection();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& g : checker->suggest(doc, paragraph, from, to)) out.push_back(std::move(g));
    return shell::Answer::of_value(std::move(out));
  });
  d.bind("spell_close_document", [](App& app, const shell::Invocation& inv) {
    Args a(inv);
    auto doc = a.u32("doc");
    auto checker = a.state<Checker>(app, "doc");
    if (!a.ok()) return a.rejection();
    checker->close(doc);
    return shell::Answer::of_value(nullptr);
  });
}

}  // namespace tarnwick::spell
