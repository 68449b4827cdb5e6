#pragma once

// The system calls of the keeper program, made directly: the keeper links no C library. A static
// C library's start (its thread storage, its relocations, its tunables) faulted in some twenty
// pages for every keeper, and a page fault is the dearest thing a start does; this program's
// start touches its stack and little else. The C library's headers give names and layouts only
// (constants, siginfo_t, dirent64); nothing of the library is called.

#include <sys/syscall.h>
#include <sys/types.h>

#include <cstddef>

namespace nrv::keeper {

#if defined(__x86_64__)

inline long system_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result = 0;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

// clone() with the flags given, as vfork: the child runs on the caller's stack, below the
// caller's frame and its red zone, calls `run(argument)` there and never returns into this
// frame. Only a caller that is held until the child's exec or end (CLONE_VFORK) may lend its
// stack so. A stack of its own would be a page more for every start, and a page touched for the
// first time is the dearest thing a start does. The parent gets the child's id or -errno.
inline constexpr long kRedZone = 128;

inline long clone_running(unsigned long flags, void (*run)(void*), void* argument) {
  register long r10 __asm__("r10") = 0;
  register long r8 __asm__("r8") = 0;
  long result = 0;
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "sub %[skip], %%rsp\n\t"
      "and $-16, %%rsp\n\t"
      "mov %[argument], %%rdi\n\t"
      "call *%[run]\n\t"
      "hlt\n"
      "1:"
      : "=a"(result)
      : "a"(SYS_clone), "D"(flags), "S"(0L), "d"(0), "r"(r10),
        "r"(r8), [run] "r"(run), [argument] "r"(argument), [skip] "i"(2 * kRedZone)
      : "rcx", "r11", "memory");
  return result;
}

#elif defined(__aarch64__)

inline long system_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}

inline long clone_running(unsigned long flags, void (*run)(void*), void* argument) {
  register long x8 __asm__("x8") = SYS_clone;
  register long x0 __asm__("x0") = static_cast<long>(flags);
  register long x1 __asm__("x1") = 0;  // the caller's stack
  register long x2 __asm__("x2") = 0;
  register long x3 __asm__("x3") = 0;
  register long x4 __asm__("x4") = 0;
  __asm__ volatile(
      "svc 0\n\t"
      "cbnz x0, 1f\n\t"
      "mov x9, sp\n\t"
      "sub x9, x9, #256\n\t"
      "and x9, x9, #-16\n\t"
      "mov sp, x9\n\t"
      "mov x0, %[argument]\n\t"
      "blr %[run]\n\t"
      "brk #0\n"
      "1:"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), [run] "r"(run), [argument] "r"(argument)
      : "x9", "x30", "memory");
  return x0;
}

#else
#error "the keeper program makes its system calls itself: add this architecture's way"
#endif

// A failed call answers -errno.
inline bool failed(long result) { return result < 0 && result > -4096; }

// An argument as the register that carries it.
template <class T>
long word(T value) {
  return static_cast<long>(value);
}
template <class T>
long word(T* value) {
  return reinterpret_cast<long>(value);
}
inline long word(decltype(nullptr)) { return 0; }

template <class... Args>
long call(long number, Args... args) {
  return system_call(number, word(args)...);
}

// The kernel's sigset: 64 signals in one word.
using SignalSet = unsigned long;
inline constexpr SignalSet kEverySignal = ~0UL;
inline constexpr SignalSet signal_bit(int sig) { return 1UL << (sig - 1); }
// The two real-time signals the GNU C library keeps for its own threads.
inline constexpr int kLibraryCancelSignal = 32;
inline constexpr int kLibrarySetIdSignal = 33;

// The kernel's struct sigaction (a handler of SIG_DFL needs no restorer).
struct KernelSigaction {
  unsigned long handler = 0;
  unsigned long flags = 0;
  unsigned long restorer = 0;
  SignalSet mask = 0;
};

}  // namespace nrv::keeper
