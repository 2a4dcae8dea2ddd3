// QLBASE - base library of the Quillon mail system.
//
// Per-thread message queues and the window handles that name them: the
// transport between a session's callers and its worker thread, and the way
// notifications reach a window. A thread creates at most one queue; any
// thread posts to it without waiting, and only the owning thread takes
// messages out, in the order they were posted (for two posters, the order in
// which their posts reached the queue). A message is a 32-bit number and two
// pointer-sized parameters.
//
// Handles are 32-bit values that are never 0 and are not given out again
// soon after their queue or window is gone: a post to a handle whose queue
// was destroyed (or whose thread ended) is refused with
// ERROR_INVALID_HANDLE, never delivered elsewhere and never written into
// freed memory. A window handle names the queue of the thread that created
// the window; posting to it posts to that queue, with the window handle in
// the message.
//
// Messages still queued when a queue goes away, and those a bounded queue
// drops to make room (MsgQueueSetLimit), are handed to the queue's drop
// routine, if it has one, so that parameters that own memory can be freed;
// a queue without one hands each message posted with a drop routine of its
// own (MsgQueuePostWithDrop) to that. The rest are lost (those of a queue
// that goes away counted in a log line).
//
// Failures are logged at severity 5, except time-outs, which are an answer
// rather than a failure. Every function is safe from any thread.
#ifndef QLBASE_PLATFORM_MSGQUEUE_H_
#define QLBASE_PLATFORM_MSGQUEUE_H_

#include <cstdint>

#include "qlbase/core/qltypes.h"

using HMQ = ULONG;              // a message queue; 0 none
using HWND = ULONG;             // a window; 0 none
using MPARAM = std::uintptr_t;  // a message parameter: a pointer or a number

struct QMSG {
  HWND hwnd;   // the window posted to; 0 for a post to the queue itself
  ULONG msg;   // the message number
  MPARAM mp1;  // first parameter
  MPARAM mp2;  // second parameter
};

// Called once for each message a destroyed queue still held, on the thread
// that destroys it, before the destroy returns.
using MSGDROPFN = void (*)(const QMSG* message, void* context);

inline constexpr ULONG MSGQUEUE_WAIT_FOREVER = 0xFFFFFFFFU;  // time-out of MsgQueueGet
inline constexpr ULONG MSGQUEUE_MAX_QUEUES = 65535;  // queues (and windows) alive at one time

// Creates the calling thread's queue. ERROR_INVALID_FUNCTION if the thread
// has one already (*hmq then receives it), ERROR_NOT_ENOUGH_MEMORY when no
// handle or memory is left. The queue is destroyed when the thread ends, if
// it has not been destroyed before.
QLBASE_EXPORT ULONG MsgQueueCreate(HMQ* hmq, MSGDROPFN drop, void* context) noexcept;
// Destroys a queue from any thread: later posts are refused, a thread
// waiting in MsgQueueGet returns ERROR_INVALID_HANDLE, and the messages left
// go to the drop routine. ERROR_INVALID_HANDLE for a queue that is gone.
QLBASE_EXPORT ULONG MsgQueueDestroy(HMQ hmq) noexcept;
// The calling thread's queue, or 0.
QLBASE_EXPORT HMQ MsgQueueQueryCurrent() noexcept;
// Appends a message and returns at once. ERROR_INVALID_HANDLE if the queue
// is gone, ERROR_NOT_ENOUGH_MEMORY if the message could not be stored.
QLBASE_EXPORT ULONG MsgQueuePost(HMQ hmq, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept;
// The same for a message whose parameters own memory: should the queue go
// away with the message still in it and no drop routine of the queue's,
// drop(message, NULL) is called for it. A message taken out is the
// taker's, whatever routine it came with.
QLBASE_EXPORT ULONG MsgQueuePostWithDrop(HMQ hmq, ULONG msg, MPARAM mp1, MPARAM mp2,
                                         MSGDROPFN drop) noexcept;
// Takes the oldest message, waiting up to timeout milliseconds (0: do not
// wait; MSGQUEUE_WAIT_FOREVER). Only the owning thread may take messages:
// ERROR_ACCESS_DENIED for any other. ERROR_TIMEOUT when none came,
// ERROR_INVALID_HANDLE when the queue is or goes away; *message is zeroed on
// every failure.
QLBASE_EXPORT ULONG MsgQueueGet(HMQ hmq, QMSG* message, ULONG timeout) noexcept;
// Messages waiting in the queue; 0 for a queue that is gone.
QLBASE_EXPORT ULONG MsgQueueQueryCount(HMQ hmq) noexcept;
// Bounds the messages of number msg waiting in the queue, for a kind that
// may come faster than the owner takes it: a post that finds limit of them
// waiting takes the oldest of them out, so that the newest stay, and hands
// it to the drop routine on the posting thread before the post returns
// (without a drop routine it is lost). Messages of other numbers are never
// dropped. One bound per queue; limit 0 removes it. ERROR_INVALID_HANDLE
// for a queue that is gone.
QLBASE_EXPORT ULONG MsgQueueSetLimit(HMQ hmq, ULONG msg, ULONG limit) noexcept;

// A window handle of the calling thread's queue. ERROR_INVALID_HANDLE when
// the thread has no queue.
QLBASE_EXPORT ULONG MsgWindowCreate(HWND* hwnd) noexcept;
// ERROR_INVALID_HANDLE for a window that is gone.
QLBASE_EXPORT ULONG MsgWindowDestroy(HWND hwnd) noexcept;
// The queue of the window, or 0 when the window is gone.
QLBASE_EXPORT HMQ MsgWindowQueryQueue(HWND hwnd) noexcept;
// Posts to the queue of the window. ERROR_INVALID_HANDLE when the window or
// its queue is gone.
QLBASE_EXPORT ULONG MsgWindowPost(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept;

#endif  // QLBASE_PLATFORM_MSGQUEUE_H_
