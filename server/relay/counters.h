// What the relay counts as it takes clients and requests; the metrics room renders them.
#pragma once

// Plain integers in the loop's thread; nothing else touches them.

#include <QtGlobal>
#include <array>
#include <chrono>

namespace relay_server {

// Why a request was not counted.
enum class Refusal { OverLimit, NotANumber, StoreFailed };

// The store's commit latency as a histogram, Prometheus style: cumulative
// counts of commits that took at most each bound.
inline constexpr std::array<double, 8> kCommitBuckets { 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.05, 0.25, 1.0 };
// Requests a commit held, the same way: what a commit costs is shared by
// these, so their mean tells an operator what each request's share is.
inline constexpr std::array<int, 9> kBatchBuckets { 1, 2, 5, 10, 20, 50, 100, 200, 500 };

struct RelayCounters {
    quint64 accepted = 0;
    quint64 journalled = 0; // of accepted: kept in the journal while the store could not commit
    quint64 overLimit = 0;
    quint64 notANumber = 0;
    quint64 storeFailed = 0;
    quint64 connectionsRefused = 0; // closed at once: caps, networks not allowed
    quint64 idleClosed = 0; // idle, closed at the cap to let a new client in
    int openConnections = 0;
    std::array<quint64, kCommitBuckets.size()> commitBuckets {};
    quint64 commits = 0;
    double commitSeconds = 0;
    std::array<quint64, kBatchBuckets.size()> batchBuckets {};
    quint64 batchRequests = 0; // in all commits

    void Refused(Refusal why, quint64 n = 1);
    void Committed(std::chrono::nanoseconds took, qsizetype requests);
};

} // namespace relay_server
