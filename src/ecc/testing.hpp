// Fault injection for the C++ tests of the ECC check; nothing else includes
// this header.
#pragma once

#include <functional>

#include <oneapi/tbb/task_arena.h>

namespace vexoacq::ecc::check::testing {

// The call that hands a helper to an arena: tbb::task_arena::enqueue unless
// replaced.  A replacement may throw, as oneTBB's enqueue does when it fails
// to start a worker thread after it has queued the task.  Returns the
// previous one; nullptr restores enqueue.
using EnqueueFn = void (*)(tbb::task_arena& arena, std::function<void()> helper);
EnqueueFn set_enqueue_for_tests(EnqueueFn fn) noexcept;

}  // namespace vexoacq::ecc::check::testing
