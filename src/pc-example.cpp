// Placeholder object kept for binary compatibility; nothing reads or writes it.
#include "feature_macros.h"

#include "Velqor.h"

int32_t empty_declaration = 0;
