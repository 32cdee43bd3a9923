// Glob patterns compiled once: '*' matches any run of characters including
// '/', '?' any one character; the match covers the whole text, case-sensitive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace telvar::net {

class Glob {
public:
    explicit Glob(std::string_view pattern);
    Glob(const Glob& other);
    Glob& operator=(const Glob& other);
    Glob(Glob&&) noexcept;
    Glob& operator=(Glob&&) noexcept;
    ~Glob();

    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    struct Spec;
    std::string pattern_;
    std::unique_ptr<Spec> spec_;
};

}  // namespace telvar::net
