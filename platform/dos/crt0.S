/* SPDX-License-Identifier: MIT */
/* crt0.S - start of the .COM programs, interrupt entry stubs, and the
 * keyboard break and critical error handlers.
 *
 * DOS loads a .COM file at offset 0x100 of a segment whose first 256 bytes
 * are the program segment prefix, with CS = DS = ES = SS and all free memory
 * given to the program.  The start checks for a 386 (the compiled code uses
 * 32-bit registers) and for enough memory for the image, its zeroed data and
 * its stack, sets the stack, zeroes the data, and runs main.
 */
	.code16

	.section .text.start, "ax"
	.globl	_start
_start:
	/* 8086-safe code up to the processor check.  FLAGS bits 12-15 are
	 * stuck at 1 on an 8086/8088 and at 0 on a 286 in real mode. */
	pushf
	pop	%ax
	mov	%ax, %cx
	and	$0x0FFF, %ax
	push	%ax
	popf
	pushf
	pop	%ax
	and	$0xF000, %ax
	cmp	$0xF000, %ax
	je	no_386
	mov	%cx, %ax
	or	$0xF000, %ax
	push	%ax
	popf
	pushf
	pop	%ax
	push	%cx
	popf
	test	$0xF000, %ax
	jz	no_386

	/* The word at PSP:0002 is the segment just past the memory DOS gave. */
	mov	%cs, %ax
	mov	0x0002, %bx
	sub	%ax, %bx
	cmp	$dos_image_paragraphs, %bx
	jb	no_memory

	cli
	mov	%ax, %ss
	movl	$dos_stack_top, %esp
	sti
	cld
	xorl	%ebp, %ebp
	mov	%ax, %cs:dos_program_ds

	mov	$__bss_start, %di
	mov	$__bss_end, %cx
	sub	%di, %cx
	xor	%al, %al
	rep	stosb

	calll	dos_start		/* argc in eax, argv in dos_argv */
	pushl	$dos_argv
	pushl	%eax
	calll	main
	pushl	%eax
	calll	dos_main_returned	/* does not return */

no_386:
	mov	$msg_no_386, %dx
	jmp	early_exit
no_memory:
	mov	$msg_no_memory, %dx
early_exit:
	mov	$0x09, %ah
	int	$0x21
	mov	$0x4C01, %ax
	int	$0x21

msg_no_386:
	.ascii	"This program needs a 386 or later processor.\r\n$"
msg_no_memory:
	.ascii	"Not enough memory to run this program.\r\n$"

/* The program's segment, where an interrupt handler can find it whatever
 * DS holds at the interrupt. */
	.p2align 1
	.globl	dos_program_ds
dos_program_ds:
	.word	0

	.text

/* Entry stub of handler slot n: save every register, load the program's
 * segment into DS and ES, and run the body on the handler stack, then
 * restore and IRET.  The interrupt may come while DOS or the BIOS runs on a
 * stack of its own, so the stub switches to a stack in the program's
 * segment; the body assumes SS = DS, and ESP's upper half zero.  The body may
 * enable interrupts before it returns (the driver's does, after its end of
 * interrupt), so the same line can interrupt the stub again: a nested entry
 * is already on the handler stack and goes on below the outer one there. */
	.macro	isr_stub n
	.globl	dos_isr_stub\n
dos_isr_stub\n:
	pushal
	push	%ds
	push	%es
	push	%fs
	push	%gs
	mov	%cs:dos_program_ds, %ax
	mov	%ax, %ds
	mov	%ax, %es
	mov	%ss, %bx
	movl	%esp, %ecx
	cmpb	$0, dos_isr_depth
	jne	1f
	mov	%ax, %ss
	movl	$dos_isr_stack_top, %esp
1:	incb	dos_isr_depth
	pushl	%ebx
	pushl	%ecx
	cld
	calll	*(dos_isr_body + 4 * \n)
	cli
	popl	%ecx
	popl	%ebx
	decb	dos_isr_depth
	mov	%bx, %ss
	movl	%ecx, %esp
	pop	%gs
	pop	%fs
	pop	%es
	pop	%ds
	popal
	iret
	.endm

	isr_stub 0
	isr_stub 1

/* INT 23h (DOS's Ctrl-C) and INT 1Bh (the BIOS's Ctrl-Break): note the
 * request and go on.  IRET from INT 23h tells DOS to carry on with the
 * interrupted call instead of ending the program. */
	.globl	dos_break_handler
dos_break_handler:
	movb	$1, %cs:dos_break_flag
	iret

/* INT 24h, a critical error (drive not ready, write protect): fail the call
 * (AL = 3) so that the program sees an error result.  DOS's own handler
 * would offer to abort, which ends the program without its orderly close
 * and leaves the serial port's interrupt pointing into freed memory. */
	.globl	dos_critical_handler
dos_critical_handler:
	mov	$3, %al
	iret

	.data
	.globl	dos_break_flag
dos_break_flag:
	.byte	0
dos_isr_depth:
	.byte	0

	.bss
	.p2align 2
dos_isr_stack:
	.skip	1024
dos_isr_stack_top:

	.section .note.GNU-stack, "", @progbits
