// Hooks for -finstrument-functions, so that the console built without the
// kernel attributes links: every instrumented routine then calls out of its
// section, as the kernel code check must notice.
extern "C" {
void __cyg_profile_func_enter(void *, void *) {}
void __cyg_profile_func_exit(void *, void *) {}
}
