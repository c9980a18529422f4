// SPDX-License-Identifier: Zlib
// How an archive tells names apart: its name hash takes the letters a to z
// as A to Z and '/' as '\', and no other byte is changed, so two names are
// one archive file exactly when these forms are equal.
#pragma once

#include <string>

inline std::string archive_key(const std::string &name) {
    std::string k = name;
    for (char &c : k) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c == '/') c = '\\';
    }
    return k;
}
