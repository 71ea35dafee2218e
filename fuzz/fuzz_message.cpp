// Arbitrary bytes as a message through "%s" and as the source file name, to
// the Print and File sinks. The file must receive exactly the reference
// rendering of the line.
#include "Velqor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1); // the Print sink's output goes nowhere
    close(null);
    return 0;
}

static const char *const names[7] = {"None ", "Fatal", "Error", "Warn ", "Info ", "Debug", "Trace"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const bool decorate = data[0] & 1;
    const uint32_t level = (uint32_t)(data[0] >> 1) % 8;
    const int32_t line = (int32_t)data[1] * 1000 - 100000;
    std::string rest((const char *)data + 2, size - 2);
    const size_t split = rest.find('\0');
    const std::string file = rest.substr(0, split);
    const std::string message = split == std::string::npos ? "" : rest.substr(split + 1);

    _logPrint(level, LOG_SINK_PRINT, decorate, file.c_str(), line, "%s", message.c_str());

    char *text = nullptr;
    size_t len = 0;
    g_LogFilePointer = open_memstream(&text, &len);
    _logPrint(level, LOG_SINK_FILE, decorate, file.c_str(), line, "%s", message.c_str());
    _logPrint(level, LOG_SINK_FILE, decorate, message.c_str(), line, "%s", file.c_str());
    fclose(g_LogFilePointer);
    g_LogFilePointer = nullptr;

    std::string expected;
    auto reference = [&](const std::string &where, const std::string &what) {
        const std::string shown = what.substr(0, what.find('\0'));
        if (shown.empty() || level > 6) return; // empty, or above the File sink's level
        if (!decorate) {
            expected += shown;
            return;
        }
        std::string buf(where.size() + shown.size() + 64, '\0');
        int n = snprintf(buf.data(), buf.size(), "%s[%-5s] %s:%d: %s%s\n", "",
                         names[level <= 6 ? level : 0], where.c_str(), line, shown.c_str(), "");
        expected.append(buf.data(), (size_t)n);
    };
    reference(file, message);
    reference(message, file);
    if (std::string(text, len) != expected) abort();
    free(text);
    return 0;
}
