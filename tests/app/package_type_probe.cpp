// Prints the package kind this very file was marked with.
#include <cstdio>

#include "app/package_type.hpp"

int main() {
    const auto name = telvar::update::package_type_name(telvar::app::package_type());
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
}
