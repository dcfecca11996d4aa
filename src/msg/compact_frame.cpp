/*
 * Picks at run time how the text of a data frame is scanned. A table holds the scans built in, a
 * CPU check says how many from its front may run, and both the published list and the default scan
 * rest on that count. The frame check strips the head, then wants the closing bytes where the scan
 * stopped.
 */
#include "msg/compact_frame.hpp"

namespace qel::ipc {

namespace {

using detail::LiteralScan;

#ifdef QEL_LITERAL_X86
// Slowest first: without AVX2 the count is 2, so literal_prefix takes SCANS[1], Vector.
constexpr LiteralScan SCANS[] = {LiteralScan::Scalar, LiteralScan::Vector, LiteralScan::Avx2};

// How many of SCANS this CPU runs; asked once.
std::size_t scan_count() {
    static const std::size_t count = __builtin_cpu_supports("avx2") ? 3 : 2;
    return count;
}
#elif defined(QEL_LITERAL_VECTOR)
constexpr LiteralScan SCANS[] = {LiteralScan::Scalar, LiteralScan::Vector};

std::size_t scan_count() {
    return 2;
}
#else
constexpr LiteralScan SCANS[] = {LiteralScan::Scalar};

std::size_t scan_count() {
    return 1;
}
#endif

}  // namespace

std::string_view detail::literal_scan_name(LiteralScan scan) {
    switch (scan) {
        case LiteralScan::Scalar:
            return "scalar";
        case LiteralScan::Vector:
            return "vector";
        case LiteralScan::Avx2:
            return "avx2";
    }
    return "unknown";
}

std::span<const LiteralScan> detail::literal_scans() {
    return std::span(SCANS).first(scan_count());
}

std::size_t detail::literal_prefix(LiteralScan scan, std::string_view text) {
    switch (scan) {
#ifdef QEL_LITERAL_X86
        case LiteralScan::Avx2:
            return compact::literal_prefix_avx2(text);
#endif
#ifdef QEL_LITERAL_VECTOR
        case LiteralScan::Vector:
            return compact::literal_prefix_vector(text);
#endif
        // Also takes a scan whose case is compiled out: same answer, one byte at a time.
        default:
            return compact::literal_prefix_scalar(text);
    }
}

bool detail::is_literal_data_frame(LiteralScan scan, std::string_view body) {
    compact::Chunk chunk;
    // take_head must run first, as it moves body on to the text: QUJD"}} then gives 4, leaving "}}
    // to match.
    return compact::take_head(body, chunk) &&
           compact::closes_literal(body, literal_prefix(scan, body));
}

std::size_t compact::literal_prefix(std::string_view text) noexcept {
    return detail::literal_prefix(SCANS[scan_count() - 1], text);
}

bool is_literal_data_frame(std::string_view body) {
    return compact::is_literal_data_frame(body);
}

}  // namespace qel::ipc
