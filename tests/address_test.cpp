// The IPv4 check, seen through logSocketOpen, and where datagrams really go.
#include "support.h"

#include "Velqor.h"

#include <cstring>

namespace
{

using Address = VelqorTest;

struct AddressCase {
    const char *text;
    bool accepted;
};

// Accepted shapes; the refused ones are shared with the bad-input table.
const AddressCase addressCases[] = {
    {"192.168.0.10", true},    {"0.0.0.0", true},
    {"255.255.255.255", true}, {"000.000.000.000", true},
    {"0255.1.1.1", true},      {"00000000000000000000255.1.1.1", true},
    {"1..2.3.4", true},        {".1.2.3.4", true},
    {"1.2.3.4.", true},        {"...1...2...3...4...", true},
    {"010.0.0.1", true},       {"09.1.1.1", true},
};

// Port 0 keeps every accepted address from ever being sent to.
TEST_F(Address, CheckAcceptsExactlyTheDottedDecimalTexts)
{
    for (const char *text : refusedAddresses)
        EXPECT_FALSE(logSocketOpen(text, 0)) << '"' << text << '"';
    for (const AddressCase &c : addressCases) {
        EXPECT_EQ(logSocketOpen(c.text, 0), c.accepted) << '"' << c.text << '"';
        if (c.accepted) {
            EXPECT_EQ(logSocketGetIpAddress(), c.text);
        }
        EXPECT_TRUE(logSocketClose());
    }
    EXPECT_FALSE(logSocketOpen(nullptr, 0));
    EXPECT_FALSE(logSocketIsOpen());
}

// A zero-padded or dot-skipping text goes to the address the check read as
// decimal; "127.0.0.010" must not become octal 127.0.0.8.
TEST_F(Address, DatagramsGoToTheDecimalValuesTheCheckApproved)
{
    UdpReceiver ten("127.0.0.10");
    UdpReceiver eight("127.0.0.8", ten.port());
    UdpReceiver one("127.0.0.1");
    struct {
        const char *text;
        UdpReceiver *expected;
    } cases[] = {
        {"127.0.0.010", &ten}, {"127.000.000.010", &ten}, {"127.000.000.001", &one},
        {"127..0.0.1", &one},  {".127.0.0.1.", &one},     {"0127.0.0.0001", &one},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(logSocketOpen(c.text, c.expected->port())) << c.text;
        _logPrint(4, LOG_SINK_SOCKET, false, "f.c", 1, "to %s", c.text);
        auto got = c.expected->receive();
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, std::string("to ") + c.text);
    }
    EXPECT_TRUE(eight.drainSent().empty());
    EXPECT_TRUE(one.drainSent().empty());
    EXPECT_TRUE(ten.drainSent().empty());
}

TEST_F(Address, BinaryDumpsUseTheSameDestination)
{
    UdpReceiver ten("127.0.0.10");
    _logPrintBin(1, LOG_SINK_SOCKET, "127.000.000.010", ten.port(), "abc", 3);
    auto got = ten.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "abc");
}

// The application's own strtok sequence survives every kind of check.
TEST_F(Address, ApplicationTokenizingGoesOnWhereItWas)
{
    UdpReceiver receiver;
    char words[] = "alpha beta gamma delta";
    ASSERT_STREQ(strtok(words, " "), "alpha");

    static const char address[] = "127.0.0.1";
    ASSERT_TRUE(logSocketOpen(address, receiver.port()));
    EXPECT_STREQ(strtok(nullptr, " "), "beta");
    _logPrint(4, LOG_SINK_SOCKET, true, "f.c", 1, "one");
    _logPrintBin(4, LOG_SINK_SOCKET, "127.0.0.1", receiver.port(), "two", 3);
    _logPrintHex(4, LOG_SINK_SOCKET, false, "f.c", 1, "three", 5);
    EXPECT_FALSE(logSocketOpen("1.2.3", 1));
    EXPECT_STREQ(strtok(nullptr, " "), "gamma");
    EXPECT_STREQ(strtok(nullptr, " "), "delta");
    EXPECT_EQ(receiver.drainSent().size(), 3u);
}

} // namespace
