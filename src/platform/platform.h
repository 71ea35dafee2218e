// The platform-bound layer: the only code that differs between the console
// build and a host build. Everything else in the library is shared.
#ifndef VELQOR_PLATFORM_H
#define VELQOR_PLATFORM_H

#include "../feature_macros.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct sockaddr_in;

// The kernel debug text output behind the Kernel sink. On the console this is
// the kernel library's own function; a host build supplies a stand-in.
extern "C" int sceKernelDebugOutText(int channel, const char *text);

namespace velqor
{

// Fills *out with the IPv4 socket address of a.b.c.d:port (port in host
// order), every byte it does not name zeroed.
void platformIPv4Address(sockaddr_in *out, const uint8_t octets[4], uint16_t port);

// The free room at the end of stream's buffer, where a text may be written in
// place and then taken in by streamCommit, as the C library's own putc does;
// *size is 0 when writes must go through the stream's functions (no buffer
// yet, line or no buffering, or another thread that could be writing too).
char *streamRoom(FILE *stream, size_t *size);
// Takes the bytes written at streamRoom's answer, up to end, into the stream.
void streamCommit(FILE *stream, char *end);

} // namespace velqor

#endif
