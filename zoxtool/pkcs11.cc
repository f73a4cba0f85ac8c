#include "zoxtool/pkcs11.h"

namespace zoxtool {

std::string uri_without_pin(const std::string& uri, std::optional<std::string>* pin) {
    const size_t q = uri.find('?');
    if (q == std::string::npos)
        return uri;
    std::string query, out = uri.substr(0, q);
    size_t at = q + 1;
    while (at <= uri.size()) {
        size_t end = uri.find_first_of("&", at);
        if (end == std::string::npos)
            end = uri.size();
        const std::string attr = uri.substr(at, end - at);
        if (attr.rfind("pin-value=", 0) == 0)
            *pin = attr.substr(10);
        else if (!attr.empty())
            query += (query.empty() ? "" : "&") + attr;
        at = end + 1;
    }
    return query.empty() ? out : out + "?" + query;
}

}  // namespace zoxtool
