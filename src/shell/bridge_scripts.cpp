/*
 * Produces the bridge script for page start-up by writing the run's invoke key into the embedded
 * source; if that source cannot be obtained, the process ends.
 */
#include <cstdio>

#include "embedded_scripts.hpp"
#include "shell/internal.hpp"

namespace telvar::shell {

std::vector<std::string> bridge_scripts(const std::string& invoke_key) {
    static constexpr std::string_view kPlaceholder = "__TELVAR_INVOKE_KEY__";
    auto source = scripts::embedded("bridge.js");
    if (!source) fatal("telvar: " + source.error());
    std::string script(source.value());
    // The search resumes at the inserted key, so the loop ends only because a hex key cannot
    // contain the placeholder.
    for (auto at = script.find(kPlaceholder); at != std::string::npos; at = script.find(kPlaceholder, at))
        script.replace(at, kPlaceholder.size(), invoke_key);
    return {std::move(script)};
}

}  // namespace telvar::shell
