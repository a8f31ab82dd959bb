// Prints the Core API contract this build publishes, so that anyone can hash
// and validate it:
//
//   dovrel-contract-export bundle    the contract bundle, exactly the bytes
//                                    whose SHA-256 is the schemaHash
//   dovrel-contract-export policy    the policy manifest, exactly the bytes
//                                    whose SHA-256 is the policyRevision
//   dovrel-contract-export hashes    protocolVersion, schemaHash and
//                                    policyRevision, one per line
//
// The bundle and the manifest are written without a trailing newline.

#include "core/core_api/export.hpp"
#include "core/core_api/registry.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage = "usage: dovrel-contract-export bundle|policy|hashes\n";

bool write_all(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dovrel::core_api;
    if (argc != 2) {
        std::fputs(usage.data(), stderr);
        return 2;
    }
    std::string_view what = argv[1];
    if (what != "bundle" && what != "policy" && what != "hashes") {
        std::fputs(usage.data(), stderr);
        return 2;
    }
    auto registry = build_core_registry(nullptr);
    if (!registry) {
        std::fprintf(stderr, "Error: the compiled workspace registry must be internally complete: %s\n",
                     registry.error().message().c_str());
        return 1;
    }
    auto manifest = export_application_manifest(*registry);
    if (!manifest) {
        std::fprintf(stderr, "Error: the compiled application manifest must serialize: %s\n",
                     manifest.error().message.c_str());
        return 1;
    }
    bool written = false;
    if (what == "bundle") {
        written = write_all(manifest->bundle_text);
    } else if (what == "policy") {
        written = write_all(manifest->policy_text);
    } else {
        written = write_all("protocolVersion " + manifest->protocolVersion + "\nschemaHash " + manifest->schemaHash +
                            "\npolicyRevision " + manifest->policyRevision + "\n");
    }
    if (!written) {
        std::perror("Error: cannot write to standard output");
        return 1;
    }
    return 0;
}
