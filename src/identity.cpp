// Identification records, kept in the binary for whoever inspects it.
#include "internal.h"

#ifndef VELQOR_VERSION_TEXT
#define VELQOR_VERSION_TEXT "0.0.0"
#endif

extern "C" {
__attribute__((used)) extern const char VERSION[] = VELQOR_VERSION_TEXT;
__attribute__((used)) extern const char LICENSE[] = "MIT";
__attribute__((used)) extern const char URL[] = "https://velqor.example/";
}
