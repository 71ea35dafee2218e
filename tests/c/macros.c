/*
 * The shorthand macros: a refused request evaluates nothing but its level
 * and sink, level and sink are evaluated exactly once either way, and each
 * macro is one statement. Built as C99 and as C++11; built again with
 * VELQOR_MAX_LEVEL=LOG_LEVEL_WARN, where Info and below compile to nothing.
 *
 *   velqor-macros [DIR]     (DIR for the temporary files, default /tmp)
 */
#include "Velqor.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int failures, evaluated, levels, sinks;

static int arg(void)
{
    return ++evaluated;
}
static uint32_t level(uint32_t v)
{
    levels++;
    return v;
}
static int32_t sink(int32_t v)
{
    sinks++;
    return v;
}

static void expect(int ok, const char *what, int line)
{
    if (ok) return;
    failures++;
    printf("FAILED line %d: %s\n", line, what);
}
#define EXPECT(cond) expect((cond), #cond, __LINE__)

/* Resets the counters, runs stmt, and checks what it evaluated. */
#define COUNTS(stmt, wantArgs, wantLevels, wantSinks)                                              \
    do {                                                                                           \
        evaluated = levels = sinks = 0;                                                            \
        stmt;                                                                                      \
        EXPECT(evaluated == (wantArgs) && levels == (wantLevels) && sinks == (wantSinks));         \
    } while (0)

static size_t fileSize(const char *path)
{
    long n;
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    fseek(f, 0, SEEK_END);
    n = ftell(f);
    fclose(f);
    return n < 0 ? 0 : (size_t)n;
}

int main(int argc, char **argv)
{
    static const char bytes[] = "0123456789abcdef";
    char path[256], dump[256];
    size_t before;
#ifdef VELQOR_MAX_LEVEL
    const int above = 0; /* Info and below compiled out */
#else
    const int above = 1;
#endif
    /* Named by process: the C, C++ and floor builds run at once. */
    snprintf(path, sizeof path, "%s/velqor-macros-%ld.log", argc > 1 ? argv[1] : "/tmp",
             (long)getpid());
    snprintf(dump, sizeof dump, "%s/velqor-macros-%ld.bin", argc > 1 ? argv[1] : "/tmp",
             (long)getpid());
    remove(path);
    remove(dump);
    EXPECT(logFileOpen(path));
    logFileSetLogLevel(LOG_LEVEL_INFO);
    logSocketSetLogLevel(LOG_LEVEL_DEBUG);

    /* Admitted: every argument once. */
    COUNTS(logError(sink(LOG_SINK_FILE), "%d", arg()), 1, 0, 1);
    COUNTS(logInfo(sink(LOG_SINK_FILE), "%d %d", arg(), arg()), 2 * above, 0, above);
    COUNTS(logRaw(level(LOG_LEVEL_WARN), sink(LOG_SINK_FILE), "%d\n", arg()), 1, 1, 1);
    COUNTS(logHex(level(LOG_LEVEL_INFO), sink(LOG_SINK_FILE), bytes + 0 * arg(), 16), above, 1,
           above);
    /* Refused by the sink's level, the master level, or the sink number. */
    before = fileSize(path);
    COUNTS(logDebug(sink(LOG_SINK_FILE), "%d", arg()), 0, 0, above);
    COUNTS(logTrace(LOG_SINK_FILE, "%d", arg()), 0, 0, 0);
    COUNTS(logRaw(level(9), sink(LOG_SINK_FILE), "%d", arg()), 0, 1, above);
    COUNTS(logRaw(level(LOG_LEVEL_ERROR), sink(4), "%d", arg()), 0, 1, 1);
    COUNTS(logRaw(level(LOG_LEVEL_ERROR), sink(-1), "%d", arg()), 0, 1, 1);
    COUNTS(logHex(level(LOG_LEVEL_DEBUG), sink(LOG_SINK_FILE), bytes + arg(), 16), 0, 1, above);
    COUNTS(logBinFile(level(LOG_LEVEL_DEBUG), dump + 0 * arg(), bytes, 16), 0, 1, 0);
    COUNTS(logBinSocket(level(LOG_LEVEL_TRACE), "127.0.0.1", 9, bytes + arg(), 16), 0, 1, 0);
    logSetLogLevel(LOG_LEVEL_WARN); /* below the Print level: every sink silent */
    COUNTS(logFatal(sink(LOG_SINK_FILE), "%d", arg()), 0, 0, 1);
    COUNTS(logBinFile(level(LOG_LEVEL_FATAL), dump + 0 * arg(), bytes, 16), 0, 1, 0);
    logSetLogLevel(7);
    EXPECT(fileSize(path) == before);
    EXPECT(fileSize(dump) == 0);
    COUNTS(logBinFile(level(LOG_LEVEL_ERROR), dump + 0 * arg(), bytes, 16), 1, 1, 0);
    EXPECT(fileSize(dump) == 16);

    /* One statement each, inside if ... else without braces. */
    if (evaluated)
        logWarn(LOG_SINK_FILE, "then %d", 1);
    else
        logWarn(LOG_SINK_FILE, "else %d", 2);
    if (!evaluated)
        logHex(LOG_LEVEL_WARN, LOG_SINK_FILE, bytes, 1);
    else
        logRaw(LOG_LEVEL_WARN, LOG_SINK_FILE, "else\n");

    EXPECT(logFileClose());
    remove(path);
    remove(dump);
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
