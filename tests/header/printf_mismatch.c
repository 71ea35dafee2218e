/* A call whose argument does not match its format: must not compile. */
#include "Velqor.h"

void velqorMismatch(void);
void velqorMismatch(void)
{
#ifdef VELQOR_MISMATCH
    logInfo(LOG_SINK_PRINT, "count %d", "not a number");
#else
    logInfo(LOG_SINK_PRINT, "count %d", 3);
#endif
}
