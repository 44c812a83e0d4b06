/* Force-included (-include) into a build of the routines alone: puts the
 * instruction PAGE_INSERT, assembler text, into the section
 * PAGE_INSERT_SECTION, a code section beside PAGE. */
__asm__(".pushsection " PAGE_INSERT_SECTION ",\"ax\",@progbits\n\t" PAGE_INSERT "\n\t.popsection");
