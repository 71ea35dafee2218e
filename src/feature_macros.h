// Included first by every unit of the library, before any system header:
// the C library surface it uses is POSIX.1-2008 and nothing more. g++ and
// clang++ define _GNU_SOURCE on their own, which would hide a dependence on
// GNU extensions until a C library without them (the console's) met it.
// Tests that include the internal headers beside C++ ones keep the
// compiler's defaults.
#ifndef VELQOR_FEATURE_MACROS_H
#define VELQOR_FEATURE_MACROS_H

#ifdef VELQOR_BUILDING
#undef _GNU_SOURCE
#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L
#endif
#endif

#endif
