/*
 * Answers spelling questions from several Enchant dictionaries at once, or accepts every word when
 * built without Enchant. The first call to available() loads the dictionaries; check and suggest
 * work on what that call left in dicts_ and load nothing themselves, so it has to come first.
 * present() can answer without loading. A word counts as right as soon as one dictionary accepts
 * it.
 */
#include "platform/spell_checker.h"

#include <glib.h>

#include <algorithm>

#include "base/log.h"

#ifdef TW_HAVE_ENCHANT
#include <enchant.h>
#endif

namespace tarnwick::platform {

// The order of the result is the order of loading, and repeats are dropped. For "ko" and the names
// de_DE.UTF-8, de_DE, de, C it gives en_US, ko_KR, de_DE, de.
std::vector<std::string> dictionary_tags(const std::string& lang, const std::vector<std::string>& names) {
  std::vector<std::string> out{"en_US"};
  auto add = [&](std::string tag) {
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  if (lang == "ko") add("ko_KR");
  for (const auto& n : names) {
    // "de_DE.UTF-8", "de_DE@euro", "C": only plain language tags name dictionaries.
    if (n == "C" || n == "POSIX" || n.find_first_of(".@") != std::string::npos) continue;
    add(n);
  }
  return out;
}

namespace {

#ifdef TW_HAVE_ENCHANT
class EnchantDictionaries : public spell::Dictionaries {
 public:
  explicit EnchantDictionaries(std::string lang) : lang_(std::move(lang)) {}
  ~EnchantDictionaries() override {
    if (!broker_) return;
    // Dictionaries belong to the broker that handed them out, so they go back before it is freed.
    for (auto* d : dicts_) enchant_broker_free_dict(broker_, d);
    enchant_broker_free(broker_);
  }

  bool available() override {
    if (!loaded_) load();
    return !dicts_.empty();
  }

  // Asks a broker of its own whether any of the tags has a dictionary, and lets it go again: the
  // word lists (several MiB each) stay unread until the first check.
  bool present() override {
    if (loaded_) return !dicts_.empty();
    EnchantBroker* broker = enchant_broker_init();
    if (!broker) return false;
    bool found = false;
    for (const auto& tag : tags()) {
      if (enchant_broker_dict_exists(broker, tag.c_str())) {
        found = true;
        break;
      }
    }
    enchant_broker_free(broker);
    return found;
  }

  bool check(std::string_view word) override {
    // Enchant returns 0 for a word it knows; an unknown word and an error both move on to the next
    // dictionary. With none loaded the answer is false.
    for (auto* d : dicts_)
      if (enchant_dict_check(d, word.data(), static_cast<ssize_t>(word.size())) == 0) return true;
    return false;
  }

  std::vector<std::string> suggest(std::string_view word, std::size_t max) override {
    std::vector<std::string> out;
    for (auto* d : dicts_) {
      if (out.size() >= max) break;
      // A dictionary that already accepts the word has nothing to correct and adds no suggestions.
      if (enchant_dict_check(d, word.data(), static_cast<ssize_t>(word.size())) == 0) continue;
      size_t n = 0;
      char** list = enchant_dict_suggest(d, word.data(), static_cast<ssize_t>(word.size()), &n);
      // Earlier dictionaries fill the list first: with max 5 and 3 words in hand, this one adds at
      // most 2, skipping repeats.
      for (size_t i = 0; i < n && out.size() < max; ++i)
        if (list[i] && std::find(out.begin(), out.end(), list[i]) == out.end()) out.emplace_back(list[i]);
      if (list) enchant_dict_free_string_list(d, list);
    }
    return out;
  }

 private:
  void load() {
    // Set before anything can fail, so a failed start is neither retried nor logged again on later
    // calls.
    loaded_ = true;
    broker_ = enchant_broker_init();
    if (!broker_) {
      log::warn("tarnwick_lib::spell", "spell: Enchant could not start; spelling is off");
      return;
    }
    for (const auto& tag : tags()) {
      if (!enchant_broker_dict_exists(broker_, tag.c_str())) continue;
      EnchantDict* d = enchant_broker_request_dict(broker_, tag.c_str());
      if (!d) continue;
      dicts_.push_back(d);
    }
    if (dicts_.empty()) log::warn("tarnwick_lib::spell", "spell: no dictionary found; spelling is off");
  }

  std::vector<std::string> tags() const {
    std::vector<std::string> names;
    for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
    return dictionary_tags(lang_, names);
  }

  std::string lang_;
  bool loaded_ = false;
  EnchantBroker* broker_ = nullptr;
  std::vector<EnchantDict*> dicts_;
};
#endif

// Accepting every word means that none is reported as misspelt.
class NoDictionaries : public spell::Dictionaries {
 public:
  bool available() override { return false; }
  bool check(std::string_view) override { return true; }
  std::vector<std::string> suggest(std::string_view, std::size_t) override { return {}; }
};

}  // namespace

std::shared_ptr<spell::Dictionaries> make_spell_dictionaries(std::string lang) {
#ifdef TW_HAVE_ENCHANT
  return std::make_shared<EnchantDictionaries>(std::move(lang));
#else
  (void)lang;
  return std::make_shared<NoDictionaries>();
#endif
}

}  // namespace tarnwick::platform
