/* Velqor demo: logs through the Print and Kernel sinks. */
#include "Velqor.h"

int main(void)
{
    printf("== Print sink (standard output) ==\n");
    logInfo(LOG_SINK_PRINT, "hello from %s, %d sinks", "Velqor", 4);
    logRaw(LOG_LEVEL_INFO, LOG_SINK_PRINT, "an undecorated message, newline included\n");
    fflush(stdout);

    fprintf(stderr, "== Kernel sink (standard error on this host) ==\n");
    logWarn(LOG_SINK_KERNEL, "the kernel channel takes %s text", "coloured");
    logRaw(LOG_LEVEL_INFO, LOG_SINK_KERNEL, "undecorated on the kernel channel\n");
    return 0;
}
