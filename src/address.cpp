// The IPv4 address check and the datagram destination built from it.
#include "internal.h"
#include "platform/platform.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace velqor
{

// Walks the text once, in place: no copy, and no tokenizer state shared with
// the application. Values are range-checked digit by digit, so no field can
// overflow however long it is.
bool parseIPv4(const char *text, uint8_t octets[4])
{
    if (!text) return false;
    int fields = 0;
    const char *p = text;
    for (;;) {
        while (*p == '.')
            p++;
        if (*p == '\0') break;
        unsigned value = 0;
        for (; *p != '\0' && *p != '.'; p++) {
            if (*p < '0' || *p > '9') return false;
            value = value * 10 + (unsigned)(*p - '0');
            if (value > 255) return false;
        }
        if (fields == 4) return false;
        octets[fields++] = (uint8_t)value;
    }
    return fields == 4;
}

// The destination is the four values the check approved, read as decimal.
// Parsing the text again with inet_addr would read "010" as octal 8 and send
// "1..2.3.4" to the broadcast address.
void sendDatagram(int fd, const uint8_t octets[4], uint16_t port, const void *data, size_t len)
{
    sockaddr_in destination;
    platformIPv4Address(&destination, octets, port);
    (void)sendto(fd, data, len, 0, (const sockaddr *)&destination, sizeof destination);
}

} // namespace velqor

extern "C" bool _validIPAddress(const char *text)
{
    uint8_t octets[4];
    return velqor::parseIPv4(text, octets);
}
