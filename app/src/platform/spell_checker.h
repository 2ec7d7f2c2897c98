#pragma once
// The system's dictionaries through Enchant 2: en_US, the dictionary of the native side's language
// (Korean: ko_KR) and those of the user's languages (`g_get_language_names`). Chinese and Japanese
// have no dictionary here, and their words are never checked. Loaded on first use.

#include <memory>
#include <string>
#include <vector>

#include "desktop/spell.h"

namespace tarnwick::platform {

// `lang` is the native side's language code ("en", "zh", "ja", "ko").
std::shared_ptr<spell::Dictionaries> make_spell_dictionaries(std::string lang);

// The Enchant language tags tried, in order, for a language code and the user's language names.
std::vector<std::string> dictionary_tags(const std::string& lang, const std::vector<std::string>& language_names);

}  // namespace tarnwick::platform
