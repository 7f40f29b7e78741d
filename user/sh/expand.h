// Turns words as they were typed into what a command sees: variables replaced, quotes removed,
// file-name patterns matched.
#pragma once

#include "sh/syntax.h"

// The value of a variable outside quotes is split at white space. A field with a pattern outside
// quotes becomes the paths it matches, if there are any.
word_list expand_words(const word_list& words);

// Nothing is split.
std::string expand_whole(std::string_view word);
