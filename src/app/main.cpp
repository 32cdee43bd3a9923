#include "app/run.hpp"
#include "shell/renderer.hpp"
#include "update/http_client.hpp"

int main() {
    // Certificate locations and the renderer choice go into the environment
    // before any other thread exists; the facilities read the argument
    // vector themselves.
    telvar::update::ensure_certificate_environment();
    telvar::shell::choose_renderer_environment();
    telvar::app::run();
}
