// The pool half of the first pass, the same for every record type (which it
// reaches through BatchDecoder).
#include "export/first_pass.hpp"

#include <atomic>
#include <memory>

#include <oneapi/tbb/parallel_pipeline.h>

#include "runtime/pool.hpp"

namespace vexoacq::export_::csv::detail {

// Appends to `events`, in block order, the events decoded from block[next..]. `next` is a copy, so
// the caller never learns how far fetching got. The call ends early when stop_now(execution) turns
// true or a batch carries a fault.
void first_pass_on_pool(const acquisition::Acquisition& acq, std::span<const std::size_t> block, std::size_t next,
                        std::vector<FirstPassEvent>& events, tbb::task_arena& arena, std::size_t threads,
                        const BlockExecution& execution, const BatchDecoder& decoder) {
    // Fetches in block order; decoding and correcting on any thread; the
    // results, and a fault in its place, taken in block order.
    std::exception_ptr fault;
    // Only the last stage sets this, when a batch carries a fault. The first two stages read it so
    // they stop fetching and skip decoding batches still in flight.
    std::atomic<bool> stop{false};
    runtime::pool::execute(arena, [&] {
        tbb::parallel_pipeline(
            threads * kFetchBatchesPerThread,
            tbb::make_filter<void, std::shared_ptr<FetchBatch>>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& fc) -> std::shared_ptr<FetchBatch> {
                    if (next == block.size() || stop.load(std::memory_order_acquire) || stop_now(execution)) {
                        fc.stop();
                        return nullptr;
                    }
                    auto b = std::make_shared<FetchBatch>();
                    std::size_t bytes = 0;
                    // A batch ends at the end of the block, at kFetchBatchEvents events, or once
                    // its raw bytes reach kFetchBatchBytes. Its last event may carry it past that
                    // byte limit.
                    while (next < block.size() && bytes < kFetchBatchBytes && b->raw.size() < kFetchBatchEvents) {
                        auto fetched = acq.get(block[next++]);
                        // An index the store cannot fetch is skipped: it gets no event and no
                        // error.
                        if (!fetched) continue;
                        bytes += fetched->size();
                        b->raw.push_back(std::move(*fetched));
                    }
                    return b;
                }) &
                tbb::make_filter<std::shared_ptr<FetchBatch>, std::shared_ptr<FetchBatch>>(
                    tbb::filter_mode::parallel,
                    [&](std::shared_ptr<FetchBatch> b) {
                        // After a fault, batches already fetched pass through undecoded and are
                        // dropped by the last stage.
                        if (stop.load(std::memory_order_acquire)) return b;
                        decoder.decode(*b);
                        return b;
                    }) &
                tbb::make_filter<std::shared_ptr<FetchBatch>, void>(
                    tbb::filter_mode::serial_in_order, [&](std::shared_ptr<FetchBatch> b) {
                        // stop_now is checked again so that no events are appended once the
                        // execution asks to stop, even from batches already decoded.
                        if (stop.load(std::memory_order_acquire) || stop_now(execution)) return;
                        try {
                            for (auto& e : b->events)
                                if (e) events.push_back(std::move(*e));
                        } catch (...) {
                            // A failure while moving events out, such as an allocation failure,
                            // becomes this batch's fault, just like one set by the decoder.
                            b->fault = std::current_exception();
                        }
                        if (b->fault) {
                            // Only the first faulting batch in block order gets here, because
                            // every later batch returns at the stop check above.
                            fault = b->fault;
                            stop.store(true, std::memory_order_release);
                        }
                    }));
    });
    // Rethrown on the calling thread after the pipeline has ended. Events appended before the
    // fault stay in `events`.
    if (fault) std::rethrow_exception(fault);
}

}  // namespace vexoacq::export_::csv::detail
