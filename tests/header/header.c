/* The public header under strict C99 and C++11 (compiled as both). */
#include "Velqor.h"

int velqorHeaderCheck(void);
int velqorHeaderCheck(void)
{
    logInfo(LOG_SINK_PRINT, "%d %s", 1, "x");
    logRaw(LOG_LEVEL_TRACE, LOG_SINK_FILE, "%u", 2u);
    logHex(LOG_LEVEL_DEBUG, LOG_SINK_KERNEL, "ab", 2);
    logBinFile(LOG_LEVEL_ERROR, "dump.bin", "ab", 2);
    logBinSocket(LOG_LEVEL_FATAL, "127.0.0.1", 9023, "ab", 2);
    return (int)logGetLogLevel() + LOG_SINK_SOCKET;
}
