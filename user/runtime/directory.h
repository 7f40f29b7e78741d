#pragma once

#include <expected>
#include <string>
#include <vector>

// The names in a directory, "." and ".." too, in its own order; or the negative error number.
std::expected<std::vector<std::string>, int> list_directory(const char* path);
