// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/thread.h"

#include <unistd.h>

#include <atomic>

namespace {
std::atomic<ULONG> g_nextOrdinal{1};
thread_local ULONG t_ordinal = 0;
}  // namespace

ULONG ThreadQueryOrdinal() noexcept {
  if (t_ordinal == 0) t_ordinal = g_nextOrdinal.fetch_add(1, std::memory_order_relaxed);
  return t_ordinal;
}

ULONG ProcessQueryId() noexcept { return static_cast<ULONG>(getpid()); }
