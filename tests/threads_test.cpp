// Log requests from many threads at once, to every sink, messages and hex
// dumps mixed: each text arrives whole, and a dump's rows stay together.
// Built with ThreadSanitizer in CI (preset tsan), where any race fails it.
#include "support.h"

#include "Velqor.h"

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

namespace
{

using Threads = VelqorTest;

const int threadCount = 8, perThread = 150;
// 66 bytes: five rows, the last one short.
const char dumpBytes[] = "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRST";

void logFromThread(int t)
{
    for (int i = 0; i < perThread; i++) {
        for (int32_t sink : {LOG_SINK_PRINT, LOG_SINK_KERNEL, LOG_SINK_SOCKET, LOG_SINK_FILE}) {
            _logPrint(LOG_LEVEL_INFO, sink, true, "t.c", t, "thread %d message %d of %s", t, i,
                      "a line long enough to be written in more than one piece, if it could be");
            if (i % 10 == 0)
                _logPrintHex(LOG_LEVEL_DEBUG, sink, true, "h.c", t, dumpBytes,
                             sizeof dumpBytes - 1);
        }
    }
}

// Checks one sink's text: every line a whole message or part of a whole
// dump, each dump's five rows right after its own head line.
void expectWhole(const std::string &text, bool coloured, const char *sink)
{
    const std::string on = coloured ? "\033\\[3[26]m" : "", off = coloured ? "\033\\[0m" : "";
    const std::regex message(on +
                             R"(\[Info \] t\.c:(\d): thread \1 message (\d+) of a line long )"
                             R"(enough to be written in more than one piece, if it could be)" +
                             off);
    const std::regex head(on + R"(\[Debug\] h\.c:(\d): )");
    std::istringstream lines(text);
    int messages = 0, dumps = 0;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, message)) {
            messages++;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, head)) << sink << ": " << line;
        for (int row = 0; row < 5; row++) {
            std::string rowLine;
            ASSERT_TRUE(std::getline(lines, rowLine)) << sink;
            char offset[16];
            snprintf(offset, sizeof offset, "%08X: ", row * 16);
            ASSERT_EQ(rowLine.rfind(offset, 0), 0u)
                << sink << ": a dump's row " << row << " is " << rowLine;
        }
        dumps++;
    }
    EXPECT_EQ(messages, (threadCount + 1) * perThread) << sink;
    EXPECT_EQ(dumps, (threadCount + 1) * perThread / 10) << sink;
}

TEST_F(Threads, EveryTextArrivesWholeFromEveryThread)
{
    const Delivered d = deliveredBy([] {
        // Alone, the first thread's lines go straight into the streams'
        // buffers; once the others start, every line takes a locked write
        // into the same buffers.
        logFromThread(threadCount);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; t++)
            threads.emplace_back(logFromThread, t);
        for (std::thread &t : threads)
            t.join();
    });
    expectWhole(d.print, true, "Print");
    expectWhole(d.kernel, true, "Kernel");
    expectWhole(d.file, false, "File");
    std::string datagrams;
    for (const std::string &g : d.datagrams) {
        ASSERT_FALSE(g.empty());
        ASSERT_EQ(g.back(), '\n') << g; // each datagram one whole text
        datagrams += g;
    }
    expectWhole(datagrams, true, "Socket");
}

} // namespace
