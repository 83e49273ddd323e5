/* A .COM program: one segment for code, data and stack, loaded at offset
   100h behind the program segment prefix. The image is the bytes from the
   start-up code to the end of the initialised data; the zeroed data lies
   beyond it and is cleared by the start-up code. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
SECTIONS
{
  . = 0x100;
  .text : { KEEP(*(.startup)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
  __image_end = .;
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) . = ALIGN(4); __bss_end = .; }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gcc_except_table*) *(.debug*) }
  ASSERT(__bss_end < 0xC000, "the program leaves too little of its segment for memory and stack")
}
