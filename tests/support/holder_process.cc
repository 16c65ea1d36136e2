#include "holder_process.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "copy_executable.h"

bool HolderProcess::start(const std::string& program, const std::vector<std::string>& args,
                          const SpawnOptions& options) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return startHolder(argv, &child, &ports, &exitStatus, 20000, options);
}

ProgramFolder::ProgramFolder() {
    char pattern[] = "/tmp/portcheck-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr && chmod(pattern, 0755) == 0) path = pattern;
}

namespace {

int removeEntry(const char* path, const struct stat*, int kind, FTW*) {
    return kind == FTW_DP ? rmdir(path) : unlink(path);
}

}  // namespace

ProgramFolder::~ProgramFolder() {
    if (!path.empty()) nftw(path.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
}

std::string ProgramFolder::copyOf(const std::string& source, const std::string& name) {
    if (path.empty()) return "";
    std::string target = path + "/" + name;
    if (access(target.c_str(), X_OK) == 0) return target;
    files.push_back(target);
    return copyExecutable(source, target) ? target : std::string();
}
