/*
 * Forwards one call through a function pointer; the test routine returns 1.
 */
#include "context_call.h"

extern "C" int32_t CallWithContext(CONTEXT_ROUTINE Routine, void *Context)
{
    return Routine(Context);
}

extern "C" int32_t TestContextRoutine(void *)
{
    return 1;
}
