#include "layout.h"

#include <algorithm>

namespace vellumar::layout {

namespace {

// ASCII only: a caption's case must not depend on the user's locale.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

std::string MarkedCaption(const MenuEntry& entry) {
  std::string caption(entry.Caption);
  const auto key = std::find_if(caption.begin(), caption.end(),
                                [&](char c) { return Lower(c) == Lower(entry.AccessKey); });
  caption.insert(key, '&');
  return caption;
}

}  // namespace vellumar::layout
