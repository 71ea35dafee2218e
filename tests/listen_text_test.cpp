// velqor-listen's text handling, case by case.
#include "text.h"

#include <gtest/gtest.h>

namespace
{

TEST(ListenText, EscapeSequencesAreRemovedWholeTerminatedOrNot)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"\033[32mgreen\033[0m", "green"},
        {"a\033]0;title\ab", "ab"},
        {"a\033]8;;http://x\033\\link", "alink"},
        {"a\033P1$r\033\\b", "ab"},
        {"a\033[2Jb\033[10;20Hc", "abc"},
        {"a\033cb\033(Bc", "abc"},
        {"unterminated \033]0;title", "unterminated "},
        {"lone \033", "lone "},
        {"tail\033[", "tail"},
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vqlisten::withoutEscapes(c.in), c.out) << c.in;
}

TEST(ListenText, ColoursPassOnlyWhenAsked)
{
    const std::string line = "\033[1;32m[Info ]\033[0m x";
    EXPECT_EQ(vqlisten::forTerminal(line, true), line);
    EXPECT_EQ(vqlisten::forTerminal(line, false), "[Info ] x");
    EXPECT_EQ(vqlisten::forTerminal("\033[31;2Jx", true), "\\x1b[31;2Jx");
    EXPECT_EQ(vqlisten::forTerminal("\xf0\x9f\x99\x82 \xed\xa0\x80 \xf4\x90\x80\x80", false),
              "\xf0\x9f\x99\x82 \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80");
}

TEST(ListenText, DecoratedLines)
{
    const struct {
        const char *text;
        bool found;
        const char *level, *file;
        long line;
        const char *message;
    } cases[] = {
        {"[Info ] main.c:42: hello\n", true, "Info", "main.c", 42, "hello"},
        {"[None ] a:b.c:-3: x:5: y", true, "None", "a:b.c", -3, "x:5: y"},
        {"[Debug] h.c:1: \n00000000: 41\n", true, "Debug", "h.c", 1, "\n00000000: 41"},
        {"[Trace] :0: m", true, "Trace", "", 0, "m"},
        {"[Info] main.c:42: five columns", false, "", "", 0, ""},
        {"[Oops ] main.c:42: unknown tag", false, "", "", 0, ""},
        {"[Info ] main.c: no line", false, "", "", 0, ""},
        {"plain text", false, "", "", 0, ""},
    };
    for (const auto &c : cases) {
        const vqlisten::Decorated d = vqlisten::parseDecorated(c.text);
        EXPECT_EQ(d.found, c.found) << c.text;
        if (!d.found) continue;
        EXPECT_EQ(d.level, c.level);
        EXPECT_EQ(d.file, c.file);
        EXPECT_EQ(d.line, c.line);
        EXPECT_EQ(d.message, c.message);
    }
}

TEST(ListenText, JsonStringsAreAlwaysValid)
{
    EXPECT_EQ(vqlisten::jsonString("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
    EXPECT_EQ(vqlisten::jsonString(std::string("\0\x01\x1b\x7f", 4)),
              R"("\u0000\u0001\u001b\u007f")");
    EXPECT_EQ(vqlisten::jsonString("\xff \xc2\x85 \xe2\x82\xac"),
              "\"\xEF\xBF\xBD \\u0085 \xe2\x82\xac\"");
}

} // namespace
