// QLBASE - base library of the Quillon mail system.
//
// The processor's hint for a spinning wait, so that spin locks build on any
// machine the library is compiled for. Internal: not installed.
#ifndef QLBASE_PLATFORM_CPU_H_
#define QLBASE_PLATFORM_CPU_H_

// Tells the processor the thread is spinning: it saves power and gives a
// sibling hardware thread the core. Nothing on a machine without such a hint.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

#endif  // QLBASE_PLATFORM_CPU_H_
