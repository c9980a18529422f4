// The plugin's own text utilities: a small formatter with a fixed set of
// conversions, bounded copy and append, and info-string lookup. None of them
// allocates or keeps state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

int Vex_vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int Vex_snprintf(char *buffer, size_t size, const char *format, ...);
void Vex_strlcpy(char *destination, const char *source, int size);
void Vex_strlcat(char *destination, const char *source, int size);
char *Plug_Info_ValueForKey(const char *info, const char *key, char *out, size_t outsize);
