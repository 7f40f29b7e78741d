// File-name patterns: "*", "?" and "[...]" in any part of a path.
#pragma once

#include "sh/syntax.h"

// The paths that match, in sorted order; none if nothing matches or the text has no pattern. A
// backslash makes the character after it an ordinary one.
word_list matching_paths(std::string_view pattern);
