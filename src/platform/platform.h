// The platform-bound layer: the only code that differs between the console
// build and a host build. Everything else in the library is shared.
#ifndef VELQOR_PLATFORM_H
#define VELQOR_PLATFORM_H

#include "../feature_macros.h"

#include <stdint.h>

struct sockaddr_in;

// The kernel debug text output behind the Kernel sink. On the console this is
// the kernel library's own function; a host build supplies a stand-in.
extern "C" int sceKernelDebugOutText(int channel, const char *text);

namespace velqor
{

// Fills *out with the IPv4 socket address of a.b.c.d:port (port in host
// order), every byte it does not name zeroed.
void platformIPv4Address(sockaddr_in *out, const uint8_t octets[4], uint16_t port);

} // namespace velqor

#endif
