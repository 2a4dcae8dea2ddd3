// QLBASE - base library of the Quillon mail system.
#include "qlbase/pipe/pipemem.h"

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"

QL_DEFINE_CLASS(PIPEMEM, PIPEBUF, M_PIPE, 1, 0)
QL_BIND_CLASS(PIPEMEM);

namespace {
constexpr ULONG kGeometricFrom = 64 * 1024;
}  // namespace

PIPEMEM::PIPEMEM() noexcept { PipeBufUseFastPath(); }

PIPEMEM::~PIPEMEM() {
  pMemWrite.reset();
  ulMemAllocated = ulMemUsed = 0;
  pMemRead = nullptr;
  ulMemReadLength = 0;
}

ULONG PIPEMEM::PipeMemSetReadBuffer(const void* data, ULONG length) noexcept {
  pMemRead = static_cast<const BYTE*>(data);
  ulMemReadLength = length;
  // The window is only ever read through; PIPEBUF keeps one pointer type.
  auto* start = const_cast<BYTE*>(pMemRead);
  return PipeBufSetReadBuffer(start, start != nullptr ? start + length : nullptr);
}

ULONG PIPEMEM::PipeMemGetWriteBuffer(void** block, ULONG* size) noexcept {
  (void)PipeFlush();
  *block = pMemWrite.release();
  *size = ulMemUsed;
  ulMemAllocated = ulMemUsed = 0;
  (void)PipeBufSetWriteBuffer(nullptr, nullptr);
  return 0;
}

ULONG PIPEMEM::PipeMemSetWriteIncrement(ULONG increment) noexcept {
  if (increment == 0) {
    QL_LOG(4, "PipeMemSetWriteIncrement: increment 0 refused, keeping %u", ulMemIncrement);
    return 0;
  }
  ulMemIncrement = increment;
  return 0;
}

ULONG PIPEMEM::PipeInit(const char* /*params*/) noexcept { return 0; }
ULONG PIPEMEM::PipeOpen() noexcept { return 0; }
ULONG PIPEMEM::PipeMake() noexcept { return ERROR_INVALID_FUNCTION; }
ULONG PIPEMEM::PipeConnect() noexcept { return ERROR_INVALID_FUNCTION; }
ULONG PIPEMEM::PipeDisConnect() noexcept { return ERROR_INVALID_FUNCTION; }
ULONG PIPEMEM::PipeClose() noexcept { return PIPEBUF::PipeClose(); }
ULONG PIPEMEM::PipeBufReceiveBuffer() noexcept { return ERROR_HANDLE_EOF; }

ULONG PIPEMEM::PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept {
  // The bytes already lie in the block: the write window is its free tail.
  if (data != nullptr) {
    *done = count;
    ulMemUsed += count;
  } else {
    *done = 0;
  }
  if (ulMemUsed >= ulMemAllocated) {
    // Small blocks grow by the increment; from 64 KiB on, a block at least
    // doubles, so that a long stream is moved a few times and not once per
    // increment.
    ULONG step = ulMemIncrement;
    if (ulMemAllocated >= kGeometricFrom && step < ulMemAllocated) step = ulMemAllocated;
    if (step > 0xFFFFFFFFU - ulMemAllocated && ulMemIncrement <= 0xFFFFFFFFU - ulMemAllocated) {
      step = 0xFFFFFFFFU - ulMemAllocated;  // the last growth a 32-bit size allows
    }
    const ULONG grown = step <= 0xFFFFFFFFU - ulMemAllocated ? ulMemAllocated + step : 0;
    void* bigger = grown != 0 ? MemReallocMem(__FILE__, __LINE__, pMemWrite.get(), grown) : nullptr;
    if (bigger == nullptr) {
      // The bytes stay in the full window, uncommitted, so a later flush
      // commits them once and the length never exceeds the block.
      if (data != nullptr) {
        ulMemUsed -= count;
        *done = 0;
      }
      QL_LOG(5, "PipeBufSendBuffer: could not grow the memory pipe to %u bytes", grown);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    (void)pMemWrite.release();
    pMemWrite.reset(static_cast<BYTE*>(bigger));
    ulMemAllocated = grown;
  }
  return PipeBufSetWriteBuffer(pMemWrite.get() + ulMemUsed, pMemWrite.get() + ulMemAllocated);
}

ULONG PIPEMEM::PipeReadBlock(ULONG /*block*/, ULONG* /*result*/) noexcept {
  return ERROR_INVALID_FUNCTION;
}
ULONG PIPEMEM::PipeReadAnyBlock(ULONG /*block*/, ULONG* /*result*/) noexcept {
  return ERROR_INVALID_FUNCTION;
}
ULONG PIPEMEM::PipeReadNextBlock(ULONG /*block*/, ULONG* /*result*/) noexcept {
  return ERROR_INVALID_FUNCTION;
}
ULONG PIPEMEM::PipeWriteBlock(ULONG /*arg1*/, ULONG /*arg2*/, ULONG /*arg3*/) noexcept {
  return ERROR_INVALID_FUNCTION;
}
