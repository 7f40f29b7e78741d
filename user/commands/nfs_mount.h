// The network file system's part of mount.
#pragma once

#include <string_view>

#include "abi/types.h"

// `options` are those that mount itself did not take.
void mount_nfs(const char* source, const char* directory, u32 flags, std::string_view options);
