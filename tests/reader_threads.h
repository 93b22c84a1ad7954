// The port's reader threads alive in this process, counted by the name the
// reader gives its thread (a sanitizer's own threads come and go).
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace zm4::test {

inline int ReaderThreads() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "zm4 reader") ++n;
        }
        closedir(dir);
    }
    return n;
}

}  // namespace zm4::test
