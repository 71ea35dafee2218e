// A process that logs and then dies: what its log file and its redirected
// standard output keep. A Warn or more severe line reaches the file before
// the call returns, with everything logged before it.
#include "support.h"

#include "Velqor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

enum class Death { segfault, abort };

struct Crash {
    int32_t sink;  // LOG_SINK_FILE, or LOG_SINK_PRINT with standard output to a file
    int infoLines; // Info lines before the last one
    uint32_t last; // the last line's level; LOG_LEVEL_INFO for the control
    Death death;
    bool hexLast = false; // the last request a hex dump of hexData
};

const char hexData[] = "0123456789abcdef";
const char hexRow[] =
    "00000000: 30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef";

std::string lineFor(int32_t sink, uint32_t level, int n, bool hex = false)
{
    static const char *const names[] = {"", "Fatal", "Error", "Warn ", "Info "};
    static const char *const colours[] = {"", "\033[35m", "\033[31m", "\033[33m", "\033[32m"};
    const bool file = sink == LOG_SINK_FILE;
    char buf[160];
    if (hex)
        snprintf(buf, sizeof buf, "%s[%s] crash.c:%d: \n%s%s\n", file ? "" : colours[level],
                 names[level], 10 + n, hexRow, file ? "" : "\033[0m");
    else
        snprintf(buf, sizeof buf, "%s[%s] crash.c:%d: line %d%s\n", file ? "" : colours[level],
                 names[level], 10 + n, n, file ? "" : "\033[0m");
    return buf;
}

// Runs the case in a child that dies without exiting; answers what the file
// received and what the whole log would have been.
std::pair<std::string, std::string> crashed(const Crash &c, const std::string &path)
{
    std::string expected;
    for (int i = 0; i < c.infoLines; i++)
        expected += lineFor(c.sink, LOG_LEVEL_INFO, i);
    expected += lineFor(c.sink, c.last, c.infoLines, c.hexLast);

    fflush(nullptr); // nothing of ours may be pending in the child's copy
    const pid_t pid = fork();
    if (pid == 0) {
        if (c.sink == LOG_SINK_FILE) {
            if (!logFileOpen(path.c_str())) _exit(3);
        } else {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) != 1) _exit(3);
            setvbuf(stdout, nullptr, _IOFBF, 0); // as a redirected standard output is
        }
        for (int i = 0; i < c.infoLines; i++)
            _logPrint(LOG_LEVEL_INFO, c.sink, true, "crash.c", 10 + i, "line %d", i);
        if (c.hexLast)
            _logPrintHex(c.last, c.sink, true, "crash.c", 10 + c.infoLines, hexData, 16);
        else
            _logPrint(c.last, c.sink, true, "crash.c", 10 + c.infoLines, "line %d", c.infoLines);
        if (c.death == Death::abort) abort();
        signal(SIGSEGV, SIG_DFL); // a sanitizer's handler would exit instead
        raise(SIGSEGV);
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_FALSE(WIFEXITED(status)) << "exit " << WEXITSTATUS(status);
    return {readFile(path), expected};
}

TEST(Crash, ASevereLastLineKeepsItAndEverythingBefore)
{
    for (int32_t sink : {LOG_SINK_FILE, LOG_SINK_PRINT})
        for (int n : {5, 100, 1000})
            for (uint32_t last : {LOG_LEVEL_WARN, LOG_LEVEL_ERROR})
                for (Death death : {Death::segfault, Death::abort})
                    for (bool hex : {false, true}) {
                        TempDir dir;
                        const auto [got, expected] =
                            crashed({sink, n, last, death, hex}, dir.path("crash.log"));
                        EXPECT_EQ(got, expected)
                            << "sink " << sink << ", " << n << " lines, level " << last
                            << ", abort " << (death == Death::abort) << ", hex " << hex;
                    }
}

// The documented limit: without a severe line, a crash loses what the
// stream still buffered, never more, and what it keeps is exact.
TEST(Crash, InfoLinesOnlyLoseAtMostTheStreamBuffer)
{
    for (int32_t sink : {LOG_SINK_FILE, LOG_SINK_PRINT})
        for (int n : {5, 100, 1000}) {
            TempDir dir;
            const std::string path = dir.path("crash.log");
            const auto [got, expected] = crashed({sink, n, LOG_LEVEL_INFO, Death::abort}, path);
            struct stat st {
            };
            stat(path.c_str(), &st);
            const size_t buffer = (size_t)std::max<long>(BUFSIZ, (long)st.st_blksize);
            EXPECT_EQ(got, expected.substr(0, got.size())) << sink << " " << n;
            EXPECT_LE(expected.size() - got.size(), buffer) << sink << " " << n;
        }
}

} // namespace
