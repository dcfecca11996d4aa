/*
 * Builds one IoError from a system error code, joining the platform's description and kind with
 * the caller's optional context.
 */
#include "transport/os_error.hpp"

#include <string>

namespace qel::ipc {

IoError os_error(int code, std::string_view context) {
    std::string text = os_error_text(code) + " (os error " + std::to_string(code) + ")";
    if (!context.empty())
        text = std::string(context) + ": " + text;
    return IoError(kind_from_os_error(code), std::move(text), code);
}

}  // namespace qel::ipc
