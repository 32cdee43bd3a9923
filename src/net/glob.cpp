#include "net/glob.hpp"

#include <glib.h>

namespace telvar::net {

// GPatternSpec implements exactly the '*'/'?' whole-text rule; it is
// immutable once built, so matching from several threads is safe.
struct Glob::Spec {
    explicit Spec(const std::string& pattern) : spec(g_pattern_spec_new(pattern.c_str())) {}
    ~Spec() { g_pattern_spec_free(spec); }
    Spec(const Spec&) = delete;
    Spec& operator=(const Spec&) = delete;
    GPatternSpec* spec;
};

Glob::Glob(std::string_view pattern) : pattern_(pattern), spec_(std::make_unique<Spec>(pattern_)) {}
Glob::Glob(const Glob& other) : pattern_(other.pattern_), spec_(std::make_unique<Spec>(pattern_)) {}
Glob& Glob::operator=(const Glob& other) {
    if (this != &other) {
        pattern_ = other.pattern_;
        spec_ = std::make_unique<Spec>(pattern_);
    }
    return *this;
}
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

bool Glob::matches(std::string_view text) const {
    // Embedded NULs cannot match a C-string pattern; treat them as no match.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    return g_pattern_spec_match(spec_->spec, copy.size(), copy.c_str(), nullptr) != FALSE;
}

}  // namespace telvar::net
