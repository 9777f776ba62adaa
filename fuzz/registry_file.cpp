// Feeds arbitrary bytes to the registry file parser. Whatever parses must survive a round
// trip: written out and parsed again it gives the same content, and writing that gives the
// very same text. Any other input must be refused with a problem, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const registry::ParseResult first = registry::ParseRegistryText(bytes);
    if (first.problem) {
        if (first.problem->what.empty()) {
            std::fprintf(stderr, "problem without a description\n");
            std::abort();
        }
        return 0;
    }
    const std::string text = registry::FormatRegistryText(first.tree);
    const registry::ParseResult second = registry::ParseRegistryText(text);
    if (second.problem) {
        std::fprintf(stderr, "written text does not parse: line %zu: %s\n%s\n", second.problem->line,
                     second.problem->what.c_str(), text.c_str());
        std::abort();
    }
    if (!registry::SameContent(first.tree, second.tree)) {
        std::fprintf(stderr, "content changed in a round trip:\n%s\n", text.c_str());
        std::abort();
    }
    if (registry::FormatRegistryText(second.tree) != text) {
        std::fprintf(stderr, "writing is not stable:\n%s\n", text.c_str());
        std::abort();
    }
    return 0;
}
