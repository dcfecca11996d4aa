/*
 * Writes a duration as text in the largest unit that fits, by integer arithmetic alone, so no
 * digit is rounded away.
 */
#include "human_duration.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace qel::pumpdeadline {

std::string human_duration(std::chrono::nanoseconds duration) {
    const std::int64_t count = duration.count();
    if (count < 0)
        return "-" + human_duration(-duration);
    const std::uint64_t ns = static_cast<std::uint64_t>(count);
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* suffix;
    };
    // Largest first, since the loop stops at the first unit that fits.
    static constexpr Unit units[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
    for (const Unit& unit : units) {
        if (ns < unit.size)
            continue;
        // Padding keeps the leading zeros: 1'050'000 ns leaves 50'000, padded to "050000" and
        // trimmed to "05", giving "1.05ms".
        std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        if (fraction.empty())
            return fmt::format("{}{}", ns / unit.size, unit.suffix);
        return fmt::format("{}.{}{}", ns / unit.size, fraction, unit.suffix);
    }
    // Reached below 1'000 ns, zero included ("0ns").
    return fmt::format("{}ns", ns);
}

}  // namespace qel::pumpdeadline
