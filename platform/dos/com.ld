/* SPDX-License-Identifier: MIT */
/* com.ld - lay a program out as an MS-DOS .COM file: one 64 KB segment,
 * loaded at offset 0x100 after the program segment prefix.  The file holds
 * code and initialised data; the zeroed data (the receive rings among it),
 * the handler stack and the main stack follow it in memory.
 *
 * The link makes an ELF file, so that unused functions can be dropped
 * (--gc-sections works only there) and the map and symbols can be read;
 * objcopy -O binary then writes the .COM image from 0x100 on. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

dos_stack_size = 8192;

SECTIONS
{
    . = 0x100;
    .text : {
        *(.text.start)
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .data : {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        *(.data .data.*)
    }
    .bss (NOLOAD) : {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    .stack (NOLOAD) : {
        . = . + dos_stack_size;
        dos_stack_top = .;
    }
    /DISCARD/ : {
        *(.comment) *(.note*) *(.eh_frame*) *(.gnu*) *(.debug*)
    }
}

/* Paragraphs from the start of the segment to the top of the stack: the
 * memory the program needs. */
dos_image_paragraphs = (dos_stack_top + 15) / 16;

ASSERT(dos_stack_top <= 0xFFF0, "the program does not fit in one 64 KB segment")
