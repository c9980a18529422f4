// SPDX-License-Identifier: Zlib
// Why the plugin's plain reading refuses an archive that its extended (the
// default) reading opens. The plain reading takes the header at the start
// of the file and the tables as they stand, and unpacks zlib and PKWARE DCL
// alone; real archives lie behind other data (a user-data header, as
// StarCraft II replays; a Warcraft III map header), protect their tables
// with tricks the extended reading undoes, and pack with other methods.
// What applies is found by the tool's own reading of the header and the
// tables in the extended reading (tables.h), and that the extended reading
// opens it by asking the plugin.
#pragma once

#include <string>

namespace mpqhost {

// "the plain reading does not open it: it lies behind a user-data header at
// 0, 1024 bytes into the file; the default reading (without --plain) opens
// it", or an empty text when the extended reading does not open it either.
std::string plain_refusal(const std::string &path);

} // namespace mpqhost
