// The ext2 file system, which everything else reaches through the file layer.
#pragma once

int register_ext2_fs();
