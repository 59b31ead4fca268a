// The few routines that the compiler calls on its own in an IA32 firmware
// image: block memory operations for structure copies and clears, and the
// 64-bit arithmetic helpers of the Microsoft x86 ABI. Nothing else may be
// linked into a firmware image, so they are provided here.
//
// The memory routines carry no_builtin so that the optimiser does not turn
// their loops back into calls to themselves.

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Referenced by objects that use floating point.
int _fltused = 0;

__attribute__((no_builtin)) void *memcpy(void *Destination, const void *Source, size_t Length) {
  uint8_t *D = static_cast<uint8_t *>(Destination);
  const uint8_t *S = static_cast<const uint8_t *>(Source);
  if ((((uintptr_t)D | (uintptr_t)S) & 3) == 0) {
    for (; Length >= 4; Length -= 4, D += 4, S += 4) *reinterpret_cast<uint32_t *>(D) = *reinterpret_cast<const uint32_t *>(S);
  }
  while (Length-- != 0) *D++ = *S++;
  return Destination;
}

__attribute__((no_builtin)) void *memmove(void *Destination, const void *Source, size_t Length) {
  uint8_t *D = static_cast<uint8_t *>(Destination);
  const uint8_t *S = static_cast<const uint8_t *>(Source);
  if (D == S || Length == 0) return Destination;
  if (S < D && S + Length > D) {
    while (Length-- != 0) D[Length] = S[Length];
    return Destination;
  }
  while (Length-- != 0) *D++ = *S++;
  return Destination;
}

__attribute__((no_builtin)) void *memset(void *Buffer, int Value, size_t Length) {
  uint8_t *B = static_cast<uint8_t *>(Buffer);
  uint8_t V = (uint8_t)Value;
  if (((uintptr_t)B & 3) == 0) {
    uint32_t W = V * 0x01010101u;
    for (; Length >= 4; Length -= 4, B += 4) *reinterpret_cast<uint32_t *>(B) = W;
  }
  while (Length-- != 0) *B++ = V;
  return Buffer;
}

__attribute__((no_builtin)) int memcmp(const void *Buffer1, const void *Buffer2, size_t Length) {
  const uint8_t *A = static_cast<const uint8_t *>(Buffer1);
  const uint8_t *B = static_cast<const uint8_t *>(Buffer2);
  for (size_t I = 0; I < Length; I++) {
    if (A[I] != B[I]) return (int)A[I] - (int)B[I];
  }
  return 0;
}

// ---- 64-bit division ----------------------------------------------------------
//
// Shift-and-subtract on the normalised divisor, with the native 32-bit divide
// when both operands fit. Written so that it needs no 64-bit division itself.

static uint64_t UnsignedDivide(uint64_t Dividend, uint64_t Divisor, uint64_t *Remainder) {
  if (Divisor == 0) __builtin_trap();
  if ((Dividend >> 32) == 0 && (Divisor >> 32) == 0) {
    uint32_t N = (uint32_t)Dividend, D = (uint32_t)Divisor;
    *Remainder = N % D;
    return N / D;
  }
  if (Dividend < Divisor) {
    *Remainder = Dividend;
    return 0;
  }
  int Shift = __builtin_clzll(Divisor) - __builtin_clzll(Dividend);
  Divisor <<= Shift;
  uint64_t Quotient = 0;
  for (int I = 0; I <= Shift; I++) {
    Quotient <<= 1;
    if (Dividend >= Divisor) {
      Dividend -= Divisor;
      Quotient |= 1;
    }
    Divisor >>= 1;
  }
  *Remainder = Dividend;
  return Quotient;
}

static uint64_t Magnitude(int64_t Value) { return Value < 0 ? 0 - (uint64_t)Value : (uint64_t)Value; }

uint64_t FwRtUnsignedDivide(uint64_t Dividend, uint64_t Divisor) {
  uint64_t Remainder;
  return UnsignedDivide(Dividend, Divisor, &Remainder);
}

uint64_t FwRtUnsignedRemainder(uint64_t Dividend, uint64_t Divisor) {
  uint64_t Remainder;
  UnsignedDivide(Dividend, Divisor, &Remainder);
  return Remainder;
}

// Truncates towards zero; the remainder takes the sign of the dividend.
int64_t FwRtSignedDivide(int64_t Dividend, int64_t Divisor) {
  uint64_t Remainder;
  uint64_t Quotient = UnsignedDivide(Magnitude(Dividend), Magnitude(Divisor), &Remainder);
  return ((Dividend < 0) != (Divisor < 0)) ? (int64_t)(0 - Quotient) : (int64_t)Quotient;
}

int64_t FwRtSignedRemainder(int64_t Dividend, int64_t Divisor) {
  uint64_t Remainder;
  UnsignedDivide(Magnitude(Dividend), Magnitude(Divisor), &Remainder);
  return Dividend < 0 ? (int64_t)(0 - Remainder) : (int64_t)Remainder;
}

// The compiler expands 64-bit multiplication inline on IA32, so this does not
// call back into _allmul.
uint64_t FwRtMultiply(uint64_t A, uint64_t B) { return A * B; }

}  // extern "C"

// The helpers proper, with the Microsoft ABI: the two 64-bit operands on the
// stack, popped by the callee, the result in EDX:EAX. The shifts take their
// operand in EDX:EAX and the count in CL. Each stack helper copies its four
// argument words into a plain C call.
#if defined(__i386__)
#define FW_RT_STACK_HELPER(Name, Target) \
  ".globl " Name "\n"                    \
  Name ":\n"                             \
  "  pushl 16(%esp)\n"                   \
  "  pushl 16(%esp)\n"                   \
  "  pushl 16(%esp)\n"                   \
  "  pushl 16(%esp)\n"                   \
  "  calll " Target "\n"                 \
  "  addl $16, %esp\n"                   \
  "  retl $16\n"

asm(".text\n"
    FW_RT_STACK_HELPER("__aulldiv", "_FwRtUnsignedDivide")
    FW_RT_STACK_HELPER("__aullrem", "_FwRtUnsignedRemainder")
    FW_RT_STACK_HELPER("__alldiv", "_FwRtSignedDivide")
    FW_RT_STACK_HELPER("__allrem", "_FwRtSignedRemainder")
    FW_RT_STACK_HELPER("__allmul", "_FwRtMultiply")
    // EDX:EAX << CL
    ".globl __allshl\n"
    "__allshl:\n"
    "  cmpb $64, %cl\n"
    "  jae 2f\n"
    "  cmpb $32, %cl\n"
    "  jae 1f\n"
    "  shldl %cl, %eax, %edx\n"
    "  shll %cl, %eax\n"
    "  retl\n"
    "1:\n"
    "  movl %eax, %edx\n"
    "  xorl %eax, %eax\n"
    "  andb $31, %cl\n"
    "  shll %cl, %edx\n"
    "  retl\n"
    "2:\n"
    "  xorl %eax, %eax\n"
    "  xorl %edx, %edx\n"
    "  retl\n"
    // EDX:EAX >> CL, unsigned
    ".globl __aullshr\n"
    "__aullshr:\n"
    "  cmpb $64, %cl\n"
    "  jae 2f\n"
    "  cmpb $32, %cl\n"
    "  jae 1f\n"
    "  shrdl %cl, %edx, %eax\n"
    "  shrl %cl, %edx\n"
    "  retl\n"
    "1:\n"
    "  movl %edx, %eax\n"
    "  xorl %edx, %edx\n"
    "  andb $31, %cl\n"
    "  shrl %cl, %eax\n"
    "  retl\n"
    "2:\n"
    "  xorl %eax, %eax\n"
    "  xorl %edx, %edx\n"
    "  retl\n"
    // EDX:EAX >> CL, signed
    ".globl __allshr\n"
    "__allshr:\n"
    "  cmpb $64, %cl\n"
    "  jae 2f\n"
    "  cmpb $32, %cl\n"
    "  jae 1f\n"
    "  shrdl %cl, %edx, %eax\n"
    "  sarl %cl, %edx\n"
    "  retl\n"
    "1:\n"
    "  movl %edx, %eax\n"
    "  sarl $31, %edx\n"
    "  andb $31, %cl\n"
    "  sarl %cl, %eax\n"
    "  retl\n"
    "2:\n"
    "  sarl $31, %edx\n"
    "  movl %edx, %eax\n"
    "  retl\n");
#endif
