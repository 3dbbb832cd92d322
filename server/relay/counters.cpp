/*
 * Adds each refusal to the total for its reason, and each commit to two cumulative histograms and
 * their running sums.
 */
#include "relay/counters.h"

namespace relay_server {

void RelayCounters::Refused(Refusal why, quint64 n)
{
    switch (why) {
    case Refusal::OverLimit:
        overLimit += n;
        break;
    case Refusal::NotANumber:
        notANumber += n;
        break;
    case Refusal::StoreFailed:
        storeFailed += n;
        break;
    }
}

// The listener calls this before it looks at the error, so failed batches count too.
void RelayCounters::Committed(std::chrono::nanoseconds took, qsizetype requests)
{
    // No early exit: 7 requests raise the buckets from 10 to 500, while 501 raise none and show
    // only in the totals.
    for (size_t i = 0; i < kBatchBuckets.size(); ++i) {
        if (requests <= kBatchBuckets[i])
            ++batchBuckets[i];
    }
    batchRequests += quint64(requests);
    const double seconds = std::chrono::duration<double>(took).count();
    for (size_t i = 0; i < kCommitBuckets.size(); ++i) {
        if (seconds <= kCommitBuckets[i])
            ++commitBuckets[i];
    }
    ++commits;
    commitSeconds += seconds;
}

} // namespace relay_server
