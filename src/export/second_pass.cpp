// The pool half of the second pass, the same for every record type (which it
// reaches through BlockRowsBase::format).
#include "export/second_pass.hpp"

#include <atomic>
#include <mutex>

#include <oneapi/tbb/parallel_pipeline.h>

#include "runtime/pool.hpp"

namespace vexoacq::export_::csv::detail {

// Explicit instantiations of format_rows for SegmentRows, one for each value of its bool
// parameter, so that other files can link to them.
template bool format_rows<false, SegmentRows>(const EventLayout&, std::size_t, std::size_t, SegmentRows&);
template bool format_rows<true, SegmentRows>(const EventLayout&, std::size_t, std::size_t, SegmentRows&);

namespace {

// Batches handed out to the pipeline's tokens; stored for reuse so that their
// text buffers keep their capacity.
class BatchPool {
public:
    // Hands back a Batch that was given back earlier, or else allocates a new one owned by all_.
    // The count allocated therefore stays within the number of batches in flight at once, which
    // the pipeline's token count bounds.
    Batch* take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            all_.push_back(std::make_unique<Batch>());
            return all_.back().get();
        }
        Batch* b = free_.back();
        free_.pop_back();
        return b;
    }
    // The Batch is not cleared here: the next take hands it out with its old contents and its
    // capacity.
    void give(Batch* b) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(b);
    }

private:
    std::mutex mutex_;
    // Owns every Batch, whether free or in use; free_ only points into it. Every Batch is freed
    // when the pool goes, so the pool must outlive the pipeline, which it does as a local of
    // write_rows.
    std::vector<std::unique_ptr<Batch>> all_;
    std::vector<Batch*> free_;
};

}  // namespace

// Plans, formats and emits batches of rows until plan runs out, emit fails or rows.stopping() is
// true, then returns rows.finish(). Both paths emit in plan order.
Result<void, ExportError> write_rows(BlockRowsBase& rows, tbb::task_arena& arena, std::size_t threads,
                                     const BlockExecution& execution) {
    // A block of little text is formatted faster than the pool wakes up.
    if (threads == 1 || (rows.text_total() < kPoolBlockText && !execution.force_pool)) {
        // The serial path reuses one Batch for every step. A failed emit ends the loop, and finish
        // reports the outcome.
        Batch b;
        while (!rows.stopping() && rows.plan(b)) {
            rows.format(b);
            if (!rows.emit(b)) break;
        }
        return rows.finish();
    }
    BatchPool batches;
    // Set only by a failed emit. rows.stopping() is checked on its own in the first stage.
    std::atomic<bool> stop{false};
    runtime::pool::execute(arena, [&] {
        tbb::parallel_pipeline(
            threads * kBatchesPerThread,
            tbb::make_filter<void, Batch*>(tbb::filter_mode::serial_in_order,
                                           [&](tbb::flow_control& fc) -> Batch* {
                                               if (stop.load(std::memory_order_acquire) || rows.stopping()) {
                                                   fc.stop();
                                                   return nullptr;
                                               }
                                               Batch* b = batches.take();
                                               if (!rows.plan(*b)) {
                                                   // Plan has no more rows, so the unused Batch goes
                                                   // back to the pool before the pipeline stops.
                                                   batches.give(b);
                                                   fc.stop();
                                                   return nullptr;
                                               }
                                               return b;
                                           }) &
                tbb::make_filter<Batch*, Batch*>(tbb::filter_mode::parallel,
                                                 [&](Batch* b) {
                                                     // After a failed emit, batches still in flight skip
                                                     // formatting and are only handed on to be returned.
                                                     if (!stop.load(std::memory_order_acquire)) rows.format(*b);
                                                     return b;
                                                 }) &
                tbb::make_filter<Batch*, void>(tbb::filter_mode::serial_in_order, [&](Batch* b) {
                    if (!stop.load(std::memory_order_acquire) && !rows.emit(*b))
                        stop.store(true, std::memory_order_release);
                    // Each Batch returns to the pool whether or not it was emitted, so later plan
                    // calls reuse its buffers.
                    batches.give(b);
                }));
    });
    // Runs only after the pipeline has ended and every Batch has been given back.
    return rows.finish();
}

}  // namespace vexoacq::export_::csv::detail
