// What the running CPU offers beyond the x86-64 baseline (SSE2), asked once
// per process. Code built for more is kept in functions marked
// __attribute__((target(...))) and called only after one of these says yes,
// so one build runs on every x86-64 machine and uses AVX2 or AVX-512 where
// they exist. On other machines every answer is false.
#pragma once

namespace plyfold {

#if defined(__x86_64__) || defined(__i386__)
inline bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
inline bool cpu_has_avx512bw() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has;
}
inline bool cpu_has_sse41() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") != 0;
  }();
  return has;
}
#else
inline bool cpu_has_avx2() { return false; }
inline bool cpu_has_avx512bw() { return false; }
inline bool cpu_has_sse41() { return false; }
#endif

}  // namespace plyfold
