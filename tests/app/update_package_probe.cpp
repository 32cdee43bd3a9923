// The program of a test release: an ELF program the installer accepts as
// an AppImage once the test has put the type-2 magic into its header.
// Started in the installed program's place, it writes down how it was
// started (pid, arguments, standard streams) and then runs the real program
// with an endpoint that offers nothing more. The report path and the
// program come from a trailer the test appends to this file:
//   "\n#telvar-probe-config\n" REPORT "\n" PROGRAM "\n"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string link_of(const char* path) {
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::ostringstream content;
    content << self.rdbuf();
    const std::string text = content.str();
    const std::string marker = "\n#telvar-probe-config\n";
    const std::size_t at = text.rfind(marker);
    if (at == std::string::npos) return 2;
    std::istringstream config(text.substr(at + marker.size()));
    std::string report, program;
    if (!std::getline(config, report) || !std::getline(config, program)) return 2;

    std::ostringstream out;
    out << "pid=" << getpid() << "\n";
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    out << "fd0=" << link_of("/proc/self/fd/0") << "\nfd1=" << link_of("/proc/self/fd/1")
        << "\nfd2=" << link_of("/proc/self/fd/2") << "\nend\n";
    {
        std::ofstream file(report + ".tmp");
        file << out.str();
    }
    if (std::rename((report + ".tmp").c_str(), report.c_str()) != 0) return 3;

    setenv("TELVAR_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:1/nothing", 1);
    std::vector<char*> args{program.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    return 127;
}
