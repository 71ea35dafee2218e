// Opening, closing and naming the File sink.
#include "support.h"

#include "Velqor.h"

namespace
{

using FileSink = VelqorTest;

TEST_F(FileSink, NameIsEmptyBeforeOpenAndAfterEveryClose)
{
    TempDir dir;
    const std::string path = dir.path("a.log");
    EXPECT_STREQ(logFileGetFilename(), "");
    EXPECT_TRUE(logFileClose());
    EXPECT_STREQ(logFileGetFilename(), "");
    ASSERT_TRUE(logFileOpen(path.c_str()));
    EXPECT_EQ(logFileGetFilename(), path.c_str()) << "the caller's pointer, not a copy";
    EXPECT_NE(g_LogFilePointer, nullptr);
    EXPECT_TRUE(logFileClose());
    EXPECT_EQ(g_LogFilePointer, nullptr);
    EXPECT_STREQ(logFileGetFilename(), "");
}

TEST_F(FileSink, SecondOpenIsRefusedAndTextsStayWithTheFirst)
{
    TempDir dir;
    const std::string first = dir.path("first.log"), second = dir.path("second.log");
    ASSERT_TRUE(logFileOpen(first.c_str()));
    FILE *stream = g_LogFilePointer;
    EXPECT_FALSE(logFileOpen(second.c_str()));
    EXPECT_EQ(g_LogFilePointer, stream);
    EXPECT_EQ(logFileGetFilename(), first.c_str());
    _logPrint(4, LOG_SINK_FILE, false, "f.c", 1, "kept");
    EXPECT_TRUE(logFileClose());
    EXPECT_EQ(readFile(first), "kept");
    EXPECT_FALSE(fileExists(second));
}

TEST_F(FileSink, RefusedOpensLeaveTheSinkClosed)
{
    TempDir dir;
    const std::string missingDir = dir.path("no/such/dir.log");
    const std::string aDirectory = dir.path("");
    for (const char *path : {(const char *)nullptr, missingDir.c_str(), aDirectory.c_str()}) {
        EXPECT_FALSE(logFileOpen(path));
        EXPECT_EQ(g_LogFilePointer, nullptr);
        EXPECT_STREQ(logFileGetFilename(), "");
    }
}

TEST_F(FileSink, OpeningAppendsToWhatIsThere)
{
    TempDir dir;
    const std::string path = dir.path("old.log");
    writeFile(path, "earlier\n");
    ASSERT_TRUE(logFileOpen(path.c_str()));
    _logPrint(4, LOG_SINK_FILE, true, "f.c", 1, "later");
    EXPECT_TRUE(logFileClose());
    ASSERT_TRUE(logFileOpen(path.c_str()));
    _logPrint(4, LOG_SINK_FILE, false, "f.c", 1, "last");
    EXPECT_TRUE(logFileClose());
    EXPECT_EQ(readFile(path), "earlier\n[Info ] f.c:1: later\nlast");
}

// A full disk loses the buffered text at close; that is reported, and the
// sink is closed all the same.
TEST_F(FileSink, CloseReportsLostText)
{
    ASSERT_TRUE(logFileOpen("/dev/full"));
    _logPrint(4, LOG_SINK_FILE, false, "f.c", 1, "never written");
    EXPECT_FALSE(logFileClose());
    EXPECT_EQ(g_LogFilePointer, nullptr);
    EXPECT_STREQ(logFileGetFilename(), "");
    EXPECT_TRUE(logFileClose());
}

} // namespace
