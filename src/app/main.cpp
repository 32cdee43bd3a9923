#include "app/run.hpp"

int main() {
    // The facilities read the argument vector themselves.
    telvar::app::run();
}
