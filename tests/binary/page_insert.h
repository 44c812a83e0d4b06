/* Force-included (-include) into a build of the routines alone: puts the
 * instruction PAGE_INSERT, assembler text, into PAGE beside the routines,
 * where no path reaches it, as a compiler's padding or the trap it puts after
 * a call that does not return; or into the section PAGE_INSERT_SECTION, a
 * code section of its own. */
#ifndef PAGE_INSERT_SECTION
#define PAGE_INSERT_SECTION "PAGE"
#endif
__asm__(".pushsection " PAGE_INSERT_SECTION ",\"ax\",@progbits\n\t" PAGE_INSERT "\n\t.popsection");
