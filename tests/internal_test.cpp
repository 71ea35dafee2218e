// Internal pieces that the interface cannot show on its own: the values the
// address check reads, and where a hex dump becomes too large.
#include "internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netinet/in.h>

#include "platform/platform.h"

namespace
{

struct ParseCase {
    const char *text;
    uint8_t a, b, c, d;
};

// Decimal, whatever the zeros: never octal, never the all-ones failure value.
TEST(AddressValues, FieldsAreReadAsDecimal)
{
    const ParseCase cases[] = {
        {"010.0.0.1", 10, 0, 0, 1},        {"1..2.3.4", 1, 2, 3, 4},
        {"127.000.000.001", 127, 0, 0, 1}, {"192.168.000.010", 192, 168, 0, 10},
        {"0255.1.1.1", 255, 1, 1, 1},      {"09.1.1.1", 9, 1, 1, 1},
        {".1.2.3.4.", 1, 2, 3, 4},         {"255.255.255.255", 255, 255, 255, 255},
    };
    for (const ParseCase &c : cases) {
        uint8_t got[4] = {};
        ASSERT_TRUE(velqor::parseIPv4(c.text, got)) << c.text;
        const uint8_t want[4] = {c.a, c.b, c.c, c.d};
        EXPECT_EQ(memcmp(got, want, 4), 0) << c.text;
    }
}

TEST(AddressValues, DestinationLayout)
{
    const uint8_t octets[4] = {10, 0, 0, 1};
    sockaddr_in out;
    memset(&out, 0xAA, sizeof out);
    velqor::platformIPv4Address(&out, octets, 9023);
    EXPECT_EQ(sizeof out, 16u);
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(out.sin_port, htons(9023));
    EXPECT_EQ(out.sin_addr.s_addr, inet_addr("10.0.0.1"));
    for (unsigned char byte : out.sin_zero)
        EXPECT_EQ(byte, 0);
}

// The dump's buffer is the data plus 61 bytes a row plus 2: the largest dump
// whose buffer stays a signed 32-bit size has 446230367 bytes.
TEST(HexDumpSize, LargestDumpIsBoundedBySigned32Bits)
{
    EXPECT_EQ(velqor::hexRowsLength(1), 61);
    EXPECT_EQ(velqor::hexRowsLength(16), 76);
    EXPECT_EQ(velqor::hexRowsLength(17), 76 + 1 + 61);
    EXPECT_EQ(velqor::hexRowsLength(446230367), INT_MAX - 3);
    EXPECT_EQ(velqor::hexRowsLength(446230368), -1);
    EXPECT_EQ(velqor::hexRowsLength(INT_MAX), -1);
    EXPECT_EQ(velqor::hexRowsLength(0), -1);
    EXPECT_EQ(velqor::hexRowsLength(-1), -1);
    EXPECT_EQ(velqor::hexRowsLength(INT_MIN), -1);
}

} // namespace
