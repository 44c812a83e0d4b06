// The context-call routine and the routine the test console passes to it.
#ifndef CONTEXT_CALL_H
#define CONTEXT_CALL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*CONTEXT_ROUTINE)(void *Context);

// Calls Routine once with Context as its only argument and returns its
// result unchanged.
int32_t CallWithContext(CONTEXT_ROUTINE Routine, void *Context);

// A context routine that ignores its context and returns 1.
int32_t TestContextRoutine(void *Context);

#ifdef __cplusplus
}
#endif

#endif // CONTEXT_CALL_H
