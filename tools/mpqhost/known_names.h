// SPDX-License-Identifier: Zlib
// Names that many archives hold, tried on every archive so that one without
// a list file (most game maps) still shows its main files. A name the
// archive lacks costs one lookup and is never reported.
#pragma once

namespace mpqhost {

// The format's own files: counted as named, never listed as files.
inline const char *const special_names[] = {
    "(listfile)", "(attributes)", "(signature)", "(user data)", "(patch_metadata)",
};

// The standard files of the common games' maps and campaigns.
inline const char *const known_names[] = {
    // StarCraft and Brood War maps: the scenario, where the map editor puts
    // it and where some older maps keep it.
    "staredit\\scenario.chk",
    "scenario.chk",
    // Warcraft II: Battle.net Edition.
    "war2map.pud",
    // Warcraft III maps and campaigns.
    "war3map.j",
    "scripts\\war3map.j",
    "war3map.lua",
    "war3map.w3i",
    "war3map.w3e",
    "war3map.wpm",
    "war3map.doo",
    "war3mapUnits.doo",
    "war3map.w3r",
    "war3map.w3c",
    "war3map.w3s",
    "war3map.mmp",
    "war3map.shd",
    "war3map.wct",
    "war3map.wtg",
    "war3map.wts",
    "war3map.imp",
    "war3map.w3u",
    "war3map.w3t",
    "war3map.w3b",
    "war3map.w3d",
    "war3map.w3a",
    "war3map.w3h",
    "war3map.w3q",
    "war3mapMap.blp",
    "war3mapMap.tga",
    "war3mapPreview.tga",
    "war3mapMisc.txt",
    "war3mapSkin.txt",
    "war3mapExtra.txt",
    "war3campaign.w3f",
    "war3campaign.imp",
    "war3campaign.wts",
    "war3campaign.w3u",
    "war3campaign.w3t",
    "war3campaign.w3a",
    "war3campaign.w3b",
    "war3campaign.w3d",
    "war3campaign.w3h",
    "war3campaign.w3q",
    // StarCraft II maps.
    "DocumentHeader",
    "DocumentInfo",
    "MapInfo",
    "Minimap.tga",
    "PreviewImage.tga",
    "ComponentList.SC2Components",
    "Objects",
    "Regions",
    "Triggers",
    "t3Terrain.xml",
    "t3HeightMap",
    "t3CellFlags",
    "t3SyncCliffLevel",
    "t3SyncHeightMap",
    "t3SyncTextureInfo",
    "t3TextureMasks",
    "t3VertCol",
    "t3FluffDoodad",
    "enUS.SC2Data\\LocalizedData\\GameStrings.txt",
    // Diablo and Hellfire save and data archives.
    "hero",
    "game",
};

} // namespace mpqhost
