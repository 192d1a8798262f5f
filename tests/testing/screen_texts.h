// The texts a window shows, read from its page, and those among them that are message keys
// instead of translated text: shared by the suites that walk the views in both languages.
#pragma once
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/running_app.h"

namespace tessmark::screen_texts {

inline Json in_page(RunningApp& app, const std::string& script) { return app.eval("main", script)["ok"]; }

inline std::set<std::string> message_keys() {
  std::ifstream in(source_dir() + "/frontend/src/i18n/message-keys.txt");
  std::set<std::string> keys;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) keys.insert(line);
  return keys;
}

// Texts on screen: visible text nodes and the placeholder, label and title of visible elements
// (not the icon names the component library puts on its icons).
inline constexpr const char* kScreenTexts = R"(
  const shown = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const texts = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    if (text && shown(node.parentElement)) texts.add(text);
  }
  for (const el of document.querySelectorAll('[placeholder], [aria-label], [title]')) {
    if (!shown(el) || el.closest('.anticon')) continue;
    for (const name of ['placeholder', 'aria-label', 'title']) {
      const value = (el.getAttribute(name) || '').trim();
      if (value) texts.add(value);
    }
  }
  return [...texts];
)";

// The texts on screen that are a message key itself: a text the tables do not hold.
inline std::vector<std::string> raw_keys(const Json& texts, const std::set<std::string>& keys) {
  std::vector<std::string> found;
  for (const auto& item : texts) {
    const std::string text = item.get<std::string>();
    if (keys.contains(text)) found.push_back(text);
  }
  return found;
}

}  // namespace tessmark::screen_texts
