#include "app/run.hpp"
#include "update/http_client.hpp"

int main() {
    // Certificate locations go into the environment before any other
    // thread exists; the facilities read the argument vector themselves.
    telvar::update::ensure_certificate_environment();
    telvar::app::run();
}
