#include "core/daemon/client_token.hpp"

namespace dovrel::daemon {

bool client_token_matches(const std::optional<std::string>& configured, const json::value* params) {
    if (!configured || !params) return false;
    const auto* given = json::find(*params, client_token_member);
    if (!given || !given->is_string()) return false;
    const auto& s = given->get_string();
    if (s.size() != configured->size()) return false;
    // Constant time over equal lengths: no early exit on the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(s[i]) ^
                                                 static_cast<unsigned char>((*configured)[i]));
    }
    return diff == 0;
}

bool method_needs_client_token(std::string_view method) {
    return method != "core.hello" && method != "rpc.ping" && method != "backend.protocol" &&
           method != "terminal.protocol";
}

void strip_client_token(json::value* params) {
    if (!params) return;
    if (auto* o = params->if_object()) o->erase(client_token_member);
}

}  // namespace dovrel::daemon
